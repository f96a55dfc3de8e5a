// Sessions one after another against one emulator, as users run them: the library's client in one process
// connecting, taking a frame and disconnecting with no pause, and the demo program run back to back, each run a
// new process. Every session must get its frame: a session's channel and buffer names are its own until it is
// closed, whatever the previous session's teardown is still doing.
#include "DeviceTestSupport.h"
#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/TavikFactory.h"

#include <gtest/gtest.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace kel {
namespace test {
namespace {

using namespace kel::api;
using namespace std::chrono_literals;

constexpr const char* SessionsDeviceId = "HW-SESSIONS";

// A user's program that connects to the device and fetches triggered frames until it is ended (at most a minute).
KEL_TEST_ROLE(fetching_client) {
    TavikFactory factory;
    PTavik device = factory.CreateAndConnect(SessionsDeviceId, TavikTimeout(20000));
    if (!device) return 2;
    std::cout << "connected" << std::endl;
    if (!device->StartAcquisition()) return 2;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    for (bool said = false; std::chrono::steady_clock::now() < giveUp;) {
        const int id = device->TriggerFrame();
        if (id > 0 && device->GetSpecificFrame(id, TavikTimeout(5000)) && !said) {
            std::cout << "fetching" << std::endl;
            said = true;
        }
    }
    return 0;
}

// A connect that fails after the control application accepted it: the factory's "ConnectTavik" is answered with
// true, then the device channel's client leaves right after its hello, as a device whose channel set-up failed
// after the hello does (its manager says goodbye as it goes).
KEL_TEST_ROLE(half_open_client) {
    TavikFactory factory;
    if (!factory.ConnectTavik("TavikScanner", SessionsDeviceId)) return 2;
    auto channel = Interprocess::CommandManager::Create(false, "TavikCM(" + std::string(SessionsDeviceId) + ")",
                                                        Interprocess::OperationTimeout(10000), false);
    if (!channel->RegisterServices()) return 3;
    channel.reset();
    return 0;
}

class EmulatorSessionsTest : public DeviceApiTest {
protected:
    void TearDown() override {
        if (HasFailure() && emulator_) std::cerr << "emulator output:\n" << emulator_->Output() << std::endl;
        emulator_.reset();
        DeviceApiTest::TearDown();
    }

    void StartEmulator(const std::string& modes, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--device", std::string("TavikScanner:") + Id, "--modes", modes,
                                         "--trigger", "Software"};
        args.insert(args.end(), extra.begin(), extra.end());
        emulator_ = PeerProcess::Program(TAVIK_CONTROL_EMULATOR_PATH, args);
        ASSERT_TRUE(emulator_->WaitForOutput("READY", 20s)) << emulator_->Output();
    }

    // The demo program against the emulator, as a user runs it; its output when it failed, else "".
    std::string RunDemo(int run) {
        emulator_->Output();  // keeps its output pipe from filling up
        const std::string ply = "frame-" + std::to_string(run) + ".ply";
        std::unique_ptr<PeerProcess> demo = PeerProcess::Program(TAVIK_SCANNER_DEMO_PATH, {Id, ply});
        const ChildResult result = demo->Wait(60s);
        if (result.exited && result.exitCode == 0 && !result.timedOut) return "";
        return "run " + std::to_string(run) + " exit " + std::to_string(result.exitCode) + ":\n" + demo->Output();
    }

    // The names of shared objects in /dev/shm that contain part.
    static std::vector<std::string> NamesWith(const std::string& part) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm"))
            if (entry.path().filename().string().find(part) != std::string::npos)
                found.push_back(entry.path().filename().string());
        return found;
    }

    // Asks the emulator to quit; true when it ended within limit.
    bool QuitEmulatorWithin(std::chrono::milliseconds limit) {
        if (!emulator_->WriteInput("quit\n")) return false;
        const ChildResult result = emulator_->Wait(limit);
        return !result.timedOut && result.exited && result.exitCode == 0;
    }

    static constexpr const char* Id = SessionsDeviceId;
    std::unique_ptr<PeerProcess> emulator_;
};

// Bound of what must happen at once (scaled in the sanitizer trees, which slow everything several times over).
constexpr auto AtOnce = TimingBound(std::chrono::seconds(2));

using Clock = std::chrono::steady_clock;
std::chrono::milliseconds Since(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// A forked process that takes the lock of the command queue named queueName the way Boost's queue does (glibc's
// lock, which records it as the holder) and is killed while it holds it, as a client killed mid-send is.
void KillWhileHoldingTheLockOf(const std::string& queueName) {
    const ChildResult holder = RunInChild([&] {
        namespace bip = boost::interprocess;
        bip::shared_memory_object object(bip::open_only, queueName.c_str(), bip::read_write);
        bip::mapped_region region(object, bip::read_write);
        // Boost 1.74's queue: a 16-byte initialisation word, four 8-byte header words, then the mutex.
        pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(static_cast<char*>(region.get_address()) + 48));
        raise(SIGKILL);
        return 0;
    });
    ASSERT_TRUE(holder.signaled) << holder.output;
}

class EmulatorSessionsTimingTest : public EmulatorSessionsTest {
protected:
    // Runs call and expects it back within two seconds.
    static void ReturnsWithinTwoSeconds(const std::string& what, const std::function<void()>& call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        EXPECT_LT(std::chrono::steady_clock::now() - start, TimingBound(std::chrono::seconds(2))) << what;
    }
};

struct LockedQueueCase {
    const char* name;
    bool deviceChannel;  // the device's channel, else the factory's
    bool clientSide;     // this client's input queue, else the emulator's
};

class EmulatorWithAKilledQueueLockHolderTimingTest : public EmulatorSessionsTimingTest,
                                                      public ::testing::WithParamInterface<LockedQueueCase> {};

// A process killed while it held the lock of one of the four queues of a session (the factory's and the device's
// channel, the emulator's and the client's side) costs nobody more than a moment: the client's Disconnect and its
// factory's end, the next client's list and connect, and the emulator's quit each take at most AtOnce, no name is
// left behind and no thread of the client stays.
TEST_P(EmulatorWithAKilledQueueLockHolderTimingTest, EveryoneGoesOnAtOnce) {
    const LockedQueueCase& locked = GetParam();
    StartEmulator("64x48");
    {
        TavikFactory warmUp;  // threads the library starts once per process are there before the count
        PTavik device = warmUp.CreateAndConnect(Id, TavikTimeout(10000));
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->Disconnect());
    }
    const std::size_t threadsBefore = ThreadCount();
    const std::string base = locked.deviceChannel ? "TavikCM(" + std::string(Id) + ")" : std::string("TavikFC");
    const std::string queueName =
        base + "-ComandMessages(" + (locked.clientSide ? std::to_string(getpid()) : std::string("0")) + ")";
    {
        auto factory = std::make_unique<TavikFactory>();
        PTavik device = factory->CreateAndConnect(Id, TavikTimeout(10000));
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->StartAcquisition());
        KillWhileHoldingTheLockOf(queueName);
        auto start = Clock::now();
        device->Disconnect();
        EXPECT_LE(Since(start), AtOnce) << "Disconnect";
        device.Reset();
        start = Clock::now();
        factory.reset();
        EXPECT_LE(Since(start), AtOnce) << "the factory's end";
    }
    {
        const auto start = Clock::now();
        TavikFactory next;
        const auto devices = next.GetDeviceList();
        ASSERT_EQ(devices.size(), 1u);
        PTavik device = next.CreateAndConnect(Id, TavikTimeout(10000));
        EXPECT_LE(Since(start), AtOnce) << "the next client's list and connect";
        ASSERT_TRUE(device);
        const int frame = device->StartAcquisition() ? device->TriggerFrame() : -1;
        EXPECT_GT(frame, 0);
        EXPECT_TRUE(device->GetSpecificFrame(frame, TavikTimeout(10000)));
        EXPECT_TRUE(device->Disconnect());
    }
    EXPECT_TRUE(WaitUntil([&] { return ThreadCount() <= threadsBefore; }, AtOnce))
        << ThreadCount() << " threads, " << threadsBefore << " before";
    const auto start = Clock::now();
    EXPECT_TRUE(QuitEmulatorWithin(std::chrono::seconds(20))) << emulator_->Output();
    EXPECT_LE(Since(start), AtOnce) << "the emulator's quit";
    const auto left = NamesWith("Tavik");
    EXPECT_TRUE(left.empty()) << left.size() << " names left, first: " << left.front();
}

INSTANTIATE_TEST_SUITE_P(
    Queues, EmulatorWithAKilledQueueLockHolderTimingTest,
    ::testing::Values(LockedQueueCase{"FactoryServer", false, false}, LockedQueueCase{"FactoryClient", false, true},
                      LockedQueueCase{"DeviceServer", true, false}, LockedQueueCase{"DeviceClient", true, true}),
    [](const ::testing::TestParamInfo<LockedQueueCase>& info) { return std::string(info.param.name); });

// Clients killed (SIGKILL or Ctrl-C) at random moments of their command and frame traffic: each next client is
// connected at most AtOnce after the previous one was killed (its process start included), and once the emulator
// has quit no name is left.
TEST_F(EmulatorSessionsTimingTest, ClientsKilledAtRandomMomentsNeverHoldUpTheNext) {
    // The rounds of the optimized build; a tree TimingScale times slower runs that many times fewer, so the test
    // takes about as long in every tree (ASan 50 rounds, TSan 25).
    constexpr int OptimizedBuildRounds = 200;
    constexpr int Rounds = OptimizedBuildRounds / TimingScale;
    StartEmulator("64x48");
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    Clock::time_point killed = Clock::now();
    for (int round = 0; round < Rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        emulator_->Output();  // keeps its output pipe from filling up
        PeerProcess client("fetching_client");
        ASSERT_TRUE(client.WaitForOutput("connected", std::chrono::seconds(20)));
        if (round > 0) {
            EXPECT_LE(Since(killed), AtOnce) << "from the previous kill to this client's connect";
        }
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
        client.Signal(random() % 2 == 0 ? SIGKILL : SIGINT);
        killed = Clock::now();
        EXPECT_TRUE(client.Wait().signaled);
    }
    EXPECT_TRUE(QuitEmulatorWithin(std::chrono::seconds(20))) << emulator_->Output();
    const auto left = NamesWith("Tavik");
    EXPECT_TRUE(left.empty()) << left.size() << " names left, first: " << left.front();
}

// One device object, reconnected at once after each disconnect: the emulator closes the previous session before
// it opens the next, so neither is the connect refused nor does the old close remove the new session's names.
TEST_F(EmulatorSessionsTest, FiftyConnectFrameDisconnectCyclesInOneProcessEachGetTheirFrame) {
    StartEmulator("64x48");
    TavikFactory factory;
    PTavik device = factory.Create("[TavikScanner]-(" + std::string(Id) + ")");
    ASSERT_TRUE(device);
    for (int cycle = 0; cycle < 50; ++cycle) {
        SCOPED_TRACE("cycle " + std::to_string(cycle));
        ASSERT_TRUE(device->Connect());
        ASSERT_TRUE(device->StartAcquisition());
        const int id = device->TriggerFrame();
        ASSERT_GT(id, 0);
        const PFrame frame = device->GetSpecificFrame(id, TavikTimeout(20000));
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->GetResolution(), TavikSize(64, 48));
        ASSERT_TRUE(device->Disconnect());
        emulator_->Output();  // keeps its output pipe from filling up
    }
}

// A client ended mid-fetch without a word (SIGKILL, or Ctrl-C) leaves no name of its device channel behind: the
// emulator's close of its session removes them, as the client would have.
TEST_F(EmulatorSessionsTest, AClientEndedMidFetchLeavesNoNameOfItsDeviceChannel) {
    StartEmulator("64x48");
    const std::string released = "[TavikCM(" + std::string(Id) + ")] released";
    int sessions = 0;
    for (const int signal : {SIGKILL, SIGINT}) {
        SCOPED_TRACE(strsignal(signal));
        PeerProcess client("fetching_client");
        ASSERT_TRUE(client.WaitForOutput("fetching", 30s));
        ++sessions;
        const std::string channel = "TavikCM(" + std::string(Id) + ")-ComandMessages(" + std::to_string(client.Pid()) + ")";
        const auto names = [&] { return NamesWith(channel); };
        ASSERT_FALSE(names().empty());
        client.Signal(signal);
        EXPECT_TRUE(client.Wait().signaled);
        ASSERT_TRUE(WaitUntil([&] { return CountLines(emulator_->Output(), released) == sessions; }, 20s))
            << emulator_->Output();
        EXPECT_TRUE(names().empty()) << names().size() << " names left, first: " << names().front();
    }
}

// The device is given back as soon as such a client has gone, not when the emulator's wait for a client that
// never came runs out (10 s): the next connect, within 5 s, gets it.
TEST_F(EmulatorSessionsTest, AConnectThatFailedAfterItWasAcceptedGivesTheDeviceBackAtOnce) {
    StartEmulator("64x48");
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        PeerProcess client("half_open_client");
        const ChildResult left = client.Wait(30s);
        ASSERT_TRUE(left.exited && left.exitCode == 0) << left.exitCode;
        TavikFactory factory;
        PTavik device = factory.CreateAndConnect(Id, TavikTimeout(5000));
        ASSERT_TRUE(device) << emulator_->Output();
        EXPECT_TRUE(device->Disconnect());
    }
}

// The control application killed while a client fetches: every later call fails within two seconds, not after
// its 10 s (trigger: 50 s) limit, and one console line says why.
TEST_F(EmulatorSessionsTimingTest, EveryCallAfterTheControlApplicationIsKilledFailsAtOnceAndOneLineSaysWhy) {
    StartEmulator("64x48");
    const pid_t control = emulator_->Pid();
    TavikFactory factory;
    PTavik device = factory.CreateAndConnect(Id, TavikTimeout(20000));
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->StartAcquisition());
    const int id = device->TriggerFrame();
    ASSERT_GT(id, 0);
    ASSERT_TRUE(device->GetSpecificFrame(id, TavikTimeout(20000)));
    emulator_->Kill();

    ReturnsWithinTwoSeconds("TriggerFrame", [&] { EXPECT_EQ(device->TriggerFrame(), -1); });
    ReturnsWithinTwoSeconds("StopAcquisition", [&] { EXPECT_FALSE(device->StopAcquisition()); });
    ReturnsWithinTwoSeconds("GetSpecificFrame", [&] { EXPECT_FALSE(device->GetSpecificFrame(id + 1, 10000)); });
    ReturnsWithinTwoSeconds("GetDeviceList", [&] { EXPECT_TRUE(factory.GetDeviceList().empty()); });
    ReturnsWithinTwoSeconds("isTavikControlRunning", [&] { EXPECT_FALSE(factory.isTavikControlRunning()); });
    ReturnsWithinTwoSeconds("GetTavikControlVersion", [&] { EXPECT_EQ(factory.GetTavikControlVersion(), ""); });
    ReturnsWithinTwoSeconds("CreateAndConnect", [&] { EXPECT_FALSE(factory.CreateAndConnect(Id, 0)); });
    ReturnsWithinTwoSeconds("Disconnect", [&] { EXPECT_TRUE(device->Disconnect(true)); });

    auto* console = DefaultKelvaronConsole::GetConsole();
    console->FlushLogFile(false);
    const std::string line = "Tavik Control (process " + std::to_string(control) +
                             ") has ended: requests to it fail until it is started again";
    const std::string log = ReadOpenFile(console->GetLogFilePath());
    const std::size_t first = log.find(line);
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "said once";
}

// The timeout given to CreateAndConnect bounds the whole call, also when the control application never answers
// the connect command (whose own limit is 10 s).
TEST_F(EmulatorSessionsTimingTest, CreateAndConnectEndsByItsTimeoutWhenTheConnectCommandIsNeverAnswered) {
    StartEmulator("64x48", {"--fault", "ConnectTavik=silence"});
    TavikFactory factory;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(factory.CreateAndConnect(Id, TavikTimeout(1500)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    // The channel stays: the control application is only slow, and answers what it does answer.
    EXPECT_EQ(factory.GetDeviceList().size(), 1u);
}

TEST_F(EmulatorSessionsTest, TheDemoRunTenTimesBackToBackSucceedsEveryTime) {
    // The demo takes the first mode. A ThreadSanitizer build on a loaded machine renders a 640 x 480 frame in
    // close to the 10 s the demo waits for it; what is tested here is the sessions, not the size.
#if defined(__SANITIZE_THREAD__)
    StartEmulator("320x240,160x120");
#else
    StartEmulator("640x480,320x240");
#endif
    for (int run = 0; run < 10; ++run) ASSERT_EQ(RunDemo(run), "");
}

TEST_F(EmulatorSessionsTest, TheDemoRunTwiceAtFullResolutionSucceedsBothTimes) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a ThreadSanitizer build renders a full-resolution frame slower than the demo waits for it";
#endif
    StartEmulator("2064x1544");
    for (int run = 0; run < 2; ++run) ASSERT_EQ(RunDemo(run), "");
}

}  // namespace
}  // namespace test
}  // namespace kel
