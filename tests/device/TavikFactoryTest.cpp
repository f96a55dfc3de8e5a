// The factory against a scripted control application in a separate process: requests without a control
// application, device creation from types and list texts, the passes, retries and IP fallback of
// CreateAndConnect, refused hardware identifications, the shared debug mode, and many threads at once.
#include "DeviceTestSupport.h"
#include "FakeControl.h"
#include "NewTavikAPI/TavikFactory.h"
#include "NewTavikAPI/TavikScanner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <thread>

namespace kel {
namespace test {
namespace {

using namespace kel::api;
using Clock = std::chrono::steady_clock;

// Empty parts are dropped, so "" gives no identifications at all rather than one empty one, and
// "X(a),X" gives "X(a)" and "X" in that order. Tests rely on this to start a control application
// that lists or accepts nothing.
std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> parts;
    std::istringstream stream(text);
    for (std::string part; std::getline(stream, part, ',');)
        if (!part.empty()) parts.push_back(part);
    return parts;
}

// args: listed identifications, accepted identifications (comma-separated).
KEL_TEST_ROLE(control) {
    // The list of identifications is required, as at() throws without it; a missing second
    // argument means that no connect is accepted.
    FakeControl control(Split(args.at(0)), Split(args.size() > 1 ? args[1] : ""));
    if (!control.Serve()) return 2;
    FakeControl::Print("serving");
    // This thread only keeps the process alive. pause() returns after a handled signal, hence the
    // loop.
    for (;;) pause();
}

// Runs the control role in its own process. The constructor returns only after "serving" was
// printed, so a test's first request cannot arrive before the application answers.
class Control {
public:
    Control(const std::string& listed, const std::string& accepted) : peer_("control", {listed, accepted}) {
        // EXPECT, because ASSERT returns from the function and cannot be used in a constructor; a
        // test goes on after a failed start and fails at its own checks.
        EXPECT_TRUE(peer_.WaitForOutput("serving", 20s));
    }
    std::string Output() { return peer_.Output(); }

private:
    PeerProcess peer_;
};

using FactoryTest = DeviceApiTest;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST_F(FactoryTest, WithoutControlRequestsFailCleanlyAndTheNextRequestAfterItStartsSucceeds) {
    TavikFactory factory;
    const auto start = Clock::now();
    EXPECT_TRUE(factory.GetDeviceList().empty());
    EXPECT_EQ(factory.GetTavikControlVersion(), "");
    EXPECT_FALSE(factory.isTavikControlRunning());
    EXPECT_FALSE(factory.MinimizeTavikControl());
    // Creation needs a control application too: the same call yields a device in the next test,
    // where one runs.
    EXPECT_FALSE(factory.Create(TavikDeviceType::TavikScanner));
    EXPECT_FALSE(factory.CreateAndConnect("HW1", TavikTimeout(TavikTimeout::ZeroTimeout)));
    // The limit covers the six requests above together; ZeroTimeout keeps CreateAndConnect from
    // adding retries to it.
    EXPECT_LT(SecondsSince(start), 10.0) << "each failed opening is quick, far below the command timeouts";
    EXPECT_EQ(factory.GetAPIVersion(), "1.1.4");

    // The factory that just failed is used on, so a failure it remembered would show up as an
    // empty list here.
    Control control("HW1", "HW1");
    const std::vector<TavikDeviceInformation> list = factory.GetDeviceList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].HWIdentification, "HW1");
    EXPECT_EQ(list[0].GetTypeHWIdentification(), "[TavikScanner]-(HW1)");
    EXPECT_TRUE(factory.isTavikControlRunning());
    EXPECT_FALSE(factory.RemoveTavik("HW1"));
}

TEST_F(FactoryTest, CreatesScannersFromTypesAndListTexts) {
    // Nothing is listed or accepted, which shows that creating a device needs a running control
    // application but no known identification.
    Control control("", "");
    TavikFactory factory;
    for (PTavik device : {factory.Create("TavikScanner"), factory.Create(0), factory.Create(TavikDeviceType::TavikScanner)}) {
        ASSERT_TRUE(device);
        EXPECT_FALSE(device->isConnected());
        EXPECT_EQ(static_cast<int>(device->GetType()), TavikDeviceType::TavikScanner);
    }
    // Only number 0 names a type, and a text must be the bare type name or have "-(" after the
    // bracketed type: "[TavikScanner]-HW1" lacks the parenthesis.
    EXPECT_FALSE(factory.Create(1));
    EXPECT_FALSE(factory.Create(""));
    EXPECT_FALSE(factory.Create("Scanner"));
    EXPECT_FALSE(factory.Create("[TavikScanner]-HW1"));
    PTavik named = factory.Create("[TavikScanner]-(HW1)");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->HardwareIdentification.GetStoredValue(), "HW1");
    // The closing parenthesis may be missing; what follows the opening one is then empty, and the
    // device has no identification yet.
    PTavik unnamed = factory.Create("[TavikScanner]-(");
    ASSERT_TRUE(unnamed);
    EXPECT_EQ(unnamed->HardwareIdentification.GetStoredValue(), "");
    // Using an empty PTavik throws instead of dereferencing null.
    EXPECT_THROW(PTavik()->isConnected(), std::logic_error);
}

// listed and accepted are comma-separated and independent: an identification that is listed but
// not accepted is asked for and refused.
struct PassCase {
    std::string listed;
    std::string accepted;
    std::string wanted;
    std::string connected;                  // empty: no device
    std::vector<std::string> connectLines;  // the connect requests the control application saw, in order
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PassCase; without it a failure shows the raw bytes of the struct.
void PrintTo(const PassCase& c, std::ostream* out) { *out << "[" << c.listed << "] for " << c.wanted; }

// WithParamInterface adds only the parameter; TestWithParam would bring in a second
// ::testing::Test base.
class CreateAndConnectPasses : public DeviceApiTest, public ::testing::WithParamInterface<PassCase> {};

TEST_P(CreateAndConnectPasses, ExactBeforePrefix) {
    const PassCase& c = GetParam();
    Control control(c.listed, c.accepted);
    {
        TavikFactory factory;
        PTavik device = factory.CreateAndConnect(c.wanted, TavikTimeout(TavikTimeout::ZeroTimeout));
        EXPECT_EQ(static_cast<bool>(device), !c.connected.empty());
        if (device) {
            EXPECT_TRUE(device->isConnected());
        }
    }
    std::vector<std::string> connects;
    // The prefix also matches ConnectTavikIPv4, so an unexpected attempt by address would fail the
    // comparison.
    for (const std::string& line : Lines(control.Output()))
        if (line.rfind("Connect", 0) == 0) connects.push_back(line);
    EXPECT_EQ(connects, c.connectLines);
    EXPECT_EQ(CountLines(control.Output(), "GetDevices"), 1) << "ZeroTimeout makes one attempt";
}

// In order: the exact "X" wins although "X(a)" is listed first; "X(a)" alone matches by prefix;
// "XY" does not, since the prefix must be followed by "("; a refused exact match is followed by
// the prefix pass; and a wanted text with parentheses of its own, "X(a)", still matches "X(a)(b)".
// Tests are named by index because test names cannot hold parentheses.
INSTANTIATE_TEST_SUITE_P(
    Factory, CreateAndConnectPasses,
    ::testing::Values(PassCase{"X(a),X", "X(a),X", "X", "X", {"ConnectTavik X"}},
                      PassCase{"X(a)", "X(a)", "X", "X(a)", {"ConnectTavik X(a)"}},
                      PassCase{"XY", "XY", "X", "", {}},
                      PassCase{"X,X(a)", "X(a)", "X", "X(a)", {"ConnectTavik X", "ConnectTavik X(a)"}},
                      PassCase{"X(a)(b)", "X(a)(b)", "X(a)", "X(a)(b)", {"ConnectTavik X(a)(b)"}}),
    [](const ::testing::TestParamInfo<PassCase>& info) { return "Case" + std::to_string(info.index); });

TEST_F(FactoryTest, CreateAndConnectRetriesHalfASecondApartUntilItsTimeout) {
    Control control("Other", "Other");
    TavikFactory factory;
    const auto start = Clock::now();
    // With attempts near 0, 500 and 1000 ms, three fit into 1200 ms; the bounds of 2 and 4 leave
    // room for a slow machine and for a last attempt at the end.
    EXPECT_FALSE(factory.CreateAndConnect("X", TavikTimeout(1200)));
    const double seconds = SecondsSince(start);
    const int attempts = CountLines(control.Output(), "GetDevices");
    EXPECT_GE(seconds, 1.2);
    EXPECT_GE(attempts, 2);
    EXPECT_LE(attempts, 4) << "attempts are 500 ms apart";
}

TEST_F(FactoryTest, IpFallbackOnlyWhenNothingMatched) {
    {
        // "X" is listed but refused: a match was found, so the address must stay unused.
        Control control("X", "");
        TavikFactory factory;
        EXPECT_FALSE(factory.CreateAndConnect("X", TavikDeviceType::TavikScanner, "10.0.0.7"));
        EXPECT_EQ(CountLines(control.Output(), "ConnectTavik X"), 1);
        EXPECT_EQ(control.Output().find("ConnectTavikIPv4"), std::string::npos);
    }
    // Now "X" is accepted but not listed, so only the request by address can reach it.
    Control control("", "X");
    TavikFactory factory;
    PTavik device = factory.CreateAndConnect("X", TavikDeviceType::TavikScanner, "10.0.0.7");
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isConnected());
    EXPECT_EQ(CountLines(control.Output(), "ConnectTavikIPv4 X 10.0.0.7"), 1);
}

// Identifications that cannot name shared objects never reach the control application.
TEST_F(FactoryTest, UnusableHardwareIdentificationIsRefusedBeforeAnyRequest) {
    Control control("", "");
    TavikFactory factory;
    // One identification per rule: empty, slash, backslash, newline, DEL, and 129 characters, one
    // more than the longest that is still sent below.
    for (const std::string& id : {std::string(""), std::string("a/b"), std::string("a\\b"), std::string("a\nb"),
                                  std::string("a\x7f"), std::string(129, 'h')}) {
        PTavik device = factory.Create(TavikDeviceType::TavikScanner);
        ASSERT_TRUE(device);
        device->HardwareIdentification = id;
        EXPECT_FALSE(device->Connect());
        EXPECT_FALSE(device->isConnected());
    }
    EXPECT_EQ(control.Output().find("ConnectTavik"), std::string::npos);
    PTavik longest = factory.Create(TavikDeviceType::TavikScanner);
    longest->HardwareIdentification = std::string(128, 'h');
    EXPECT_FALSE(longest->Connect());  // refused by the control application, but asked
    EXPECT_EQ(CountLines(control.Output(), "ConnectTavik " + std::string(128, 'h')), 1);
}

TEST_F(FactoryTest, DebugModeIsSharedByFactoriesAndNeedsTheExactCode) {
    {
        TavikFactory first;
        TavikFactory second;
        // Wrong case, then a trailing blank: neither may switch the mode on.
        first.StartConsoleOutput("lynx-orb");
        first.StartConsoleOutput("Lynx-Orb ");
        EXPECT_FALSE(second.isInDebugMode());
        first.StartConsoleOutput("Lynx-Orb");
        EXPECT_TRUE(second.isInDebugMode());
    }
    EXPECT_FALSE(TavikFactory().isInDebugMode()) << "the tools die with the last factory";
}

TEST_F(FactoryTest, ConnectedDeviceBlocksASecondDeviceWithTheSameIdentification) {
    Control control("HW1", "HW1");
    TavikFactory factory;
    PTavik first = factory.CreateAndConnect("HW1", TavikTimeout(TavikTimeout::ZeroTimeout));
    ASSERT_TRUE(first);
    // A second device for a held identification can be created; only its Connect() is refused.
    PTavik second = factory.Create("[TavikScanner]-(HW1)");
    ASSERT_TRUE(second);
    // "HW2" is neither listed nor accepted, so CanConnect does not depend on the control
    // application's lists.
    EXPECT_TRUE(factory.CanConnect("HW2"));
    EXPECT_FALSE(second->Connect());
    EXPECT_TRUE(first->Disconnect());
    EXPECT_TRUE(second->Connect()) << "a disconnected device no longer blocks";
    EXPECT_FALSE(first->Connect()) << "now the second one holds the identification";
}

TEST_F(FactoryTest, ManyThreadsUseFactoriesAndDevicesAtOnce) {
    Control control("T0,T1,T2,T3", "T0,T1,T2,T3");
    std::vector<std::future<bool>> workers;
    for (int i = 0; i < 4; ++i) {
        // launch::async forces a real thread; a deferred task would never become ready in
        // wait_for. Each worker has its own identification, as a shared one would block the
        // others, and i is copied because the loop changes it.
        workers.push_back(std::async(std::launch::async, [i] {
            bool fine = true;
            for (int round = 0; round < 3; ++round) {
                // A new factory each round makes the threads create and destroy factories while
                // others are in use.
                TavikFactory factory;
                // The call stands before "&& fine" so that it still runs after an earlier failure.
                fine = !factory.GetDeviceList().empty() && fine;
                // The timeout bounds every command of the call: far beyond what a loaded machine makes four
                // threads' connects take, as this test is about threads, not time.
                PTavik device = factory.CreateAndConnect("T" + std::to_string(i), TavikTimeout(30000));
                fine = device && device->isConnected() && fine;
                // Disconnecting frees the identification for this worker's next round.
                if (device) fine = device->Disconnect() && fine;
                fine = factory.Create(TavikDeviceType::TavikScanner) && fine;
            }
            return fine;
        }));
    }
    for (auto& worker : workers) {
        ASSERT_EQ(worker.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "deadlock";
        EXPECT_TRUE(worker.get());
    }
}

}  // namespace
}  // namespace test
}  // namespace kel
