// The device against tavik-control-emulator in a separate process: the whole road from listing to disconnecting
// (frames compared byte for byte with the emulator's scene), log-out seen by the emulator, reconnecting the same
// object, the ring keeping the newest frames, the emulator killed and restarted, and a device destroyed while
// frames arrive.
#include "DeviceTestSupport.h"
#include "NewTavikAPI/TavikFactory.h"
#include "NewTavikAPI/TavikScanner.h"
#include "emulator/TavikEmulatorScene.h"
#include "FrameTransferTestSupport.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

namespace kel {
namespace test {
namespace {

using namespace kel::api;
using Clock = std::chrono::steady_clock;

// The emulator binary, run in place of this test binary (stdout stays the pipe PeerProcess reads).
KEL_TEST_ROLE(emulator) {
    std::vector<char*> argv{const_cast<char*>(KEL_EMULATOR_PATH)};
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(KEL_EMULATOR_PATH, argv.data());
    return 127;
}

class Emulator {
public:
    explicit Emulator(std::vector<std::string> extra = {}) {
        std::vector<std::string> args{"--device", "TavikScanner:" + std::string(Id), "--modes", "64x48,32x24",
                                      "--fps", "50"};
        args.insert(args.end(), extra.begin(), extra.end());
        peer_ = std::make_unique<PeerProcess>("emulator", args);
        EXPECT_TRUE(peer_->WaitForOutput("READY", 20s));
    }
    std::string Output() { return peer_->Output(); }
    bool WaitFor(const std::string& text) { return peer_->WaitForOutput(text, 20s); }
    void Kill() { peer_->Kill(); }
    // Waits until the emulator has released the device's channel count times in all.
    bool WaitForReleases(int count) {
        return WaitUntil([&] { return CountLines(Output(), Channel() + "released") == count; }, 20s);
    }

    static constexpr const char* Id = "HW-EMU";
    static std::string Channel() { return std::string("[TavikCM(") + Id + std::string(")] "); }

private:
    std::unique_ptr<PeerProcess> peer_;
};

using DeviceTest = DeviceApiTest;

double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

template <class Map>
void ExpectMapBytes(const Map& map, const std::vector<float>& expected, const char* name) {
    ASSERT_EQ(map.GetDataSize(), expected.size() * sizeof(float)) << name;
    EXPECT_EQ(std::memcmp(map.GetDataPtr(), expected.data(), map.GetDataSize()), 0) << name;
}

void ExpectSceneFrame(const Frame& frame, int width, int height, std::uint64_t frameId) {
    const emulator::SceneMaps scene = emulator::RenderScene(width, height, frameId);
    EXPECT_EQ(frame.GetResolution(), TavikSize(width, height));
    ExpectMapBytes(frame.PointCloud, scene.PointCloud, "point cloud");
    ExpectMapBytes(frame.NormalMap, scene.NormalMap, "normal map");
    ExpectMapBytes(frame.DepthMap, scene.DepthMap, "depth map");
    ExpectMapBytes(frame.ConfidenceMap, scene.ConfidenceMap, "confidence map");
    ExpectMapBytes(frame.Texture, scene.Texture, "texture");
}

PTavik ConnectSoftwareTriggered(TavikFactory& factory) {
    PTavik device = factory.CreateAndConnect(Emulator::Id, TavikTimeout(5000));
    if (!device) return device;
    TavikCapturingMode mode;
    mode.Resolution = TavikSize(64, 48);
    EXPECT_TRUE(device->CapturingMode = mode);
    EXPECT_TRUE(device->TriggerMode = TavikTriggerMode(TavikTriggerMode::Software));
    return device;
}

TEST_F(DeviceTest, WholeRoadFromListToReconnect) {
    Emulator emulator;
    TavikFactory factory;
    const std::vector<TavikDeviceInformation> list = factory.GetDeviceList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].HWIdentification, Emulator::Id);

    PTavik device = ConnectSoftwareTriggered(factory);
    ASSERT_TRUE(device);
    EXPECT_EQ(device->HardwareIdentification.GetValue(), Emulator::Id);
    const std::vector<TavikCapturingMode> modes = device->SupportedCapturingModes;
    ASSERT_EQ(modes.size(), 2u);
    EXPECT_EQ(device->Resolution.GetValue(), TavikSize(64, 48));
    EXPECT_FALSE(device->Resolution = TavikSize(1, 1));
    EXPECT_EQ(device->TriggerMode.GetValue(), TavikTriggerMode(TavikTriggerMode::Software));
    EXPECT_EQ(device->TriggerFrame(), -1) << "not acquiring yet";

    ASSERT_TRUE(device->StartAcquisition());
    EXPECT_TRUE(device->isAcquiring());
    const int first = device->TriggerFrame();
    ASSERT_GE(first, 0);
    PFrame frame = device->GetFrame(TavikTimeout(10000));
    ASSERT_TRUE(frame);
    EXPECT_EQ(static_cast<int>(frame->Info.FrameIndex), first);
    ExpectSceneFrame(*frame, 64, 48, static_cast<std::uint64_t>(first));

    const int second = device->TriggerFrame();
    const int third = device->TriggerFrame();
    ASSERT_GT(third, second);
    frame = device->GetSpecificFrame(third, TavikTimeout(10000));
    ASSERT_TRUE(frame) << "the frame before it is dropped on the way";
    ExpectSceneFrame(*frame, 64, 48, static_cast<std::uint64_t>(third));
    EXPECT_FALSE(device->GetFrame(TavikTimeout(TavikTimeout::ZeroTimeout)));

    EXPECT_TRUE(device->StopAcquisition());
    EXPECT_FALSE(device->isAcquiring());
    EXPECT_TRUE(device->Disconnect(true));
    EXPECT_TRUE(emulator.WaitFor(Emulator::Channel() + "LogOut -> 1"));
    EXPECT_FALSE(device->isConnected());
    EXPECT_FALSE(device->GetFrame(TavikTimeout(TavikTimeout::ZeroTimeout)));

    // The control application lets the old channel go on its own time; then the same object connects again.
    ASSERT_TRUE(emulator.WaitFor(Emulator::Channel() + "released"));
    ASSERT_TRUE(device->Connect()) << "the same object connects again";
    EXPECT_EQ(device->CapturingMode.GetValue().Resolution.Width, 64);
    EXPECT_TRUE(device->Disconnect());
    EXPECT_EQ(CountLines(emulator.Output(), Emulator::Channel() + "LogOut -> 1"), 1) << "Disconnect() logs nothing out";
}

// Triggers a frame and waits until the emulator has announced it; returns its id.
int TriggerAndWaitForAnnouncement(PTavik& device, Emulator& emulator) {
    const int id = device->TriggerFrame();
    EXPECT_TRUE(emulator.WaitFor(Emulator::Channel() + "frame " + std::to_string(id) + " 64x48 announced: Success"));
    return id;
}

// A software-triggered device, connected to its own emulator and acquiring.
class AcquiringDevice : public DeviceTest {
protected:
    void SetUp() override {
        DeviceTest::SetUp();
        emulator = std::make_unique<Emulator>();
        factory = std::make_unique<TavikFactory>();
        device = ConnectSoftwareTriggered(*factory);
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->StartAcquisition());
    }
    // Triggers five frames, waits for their announcements and names the five channel buffers that hold them.
    std::vector<std::string> AnnounceFiveFramesAndNameTheirBuffers() {
        for (int frame = 0; frame < 5; ++frame) TriggerAndWaitForAnnouncement(device, *emulator);
        std::vector<std::string> buffers;
        for (int channel = 0; channel < Channel::Count; ++channel)
            buffers.push_back("Tavik-DataBufferManager(" + std::string(Emulator::Id) + ")-" +
                              static_cast<std::string>(Channel(channel)));
        return buffers;
    }
    void TearDown() override {
        device.Reset();
        factory.reset();
        emulator.reset();
        DeviceTest::TearDown();
    }
    std::unique_ptr<Emulator> emulator;
    std::unique_ptr<TavikFactory> factory;
    PTavik device;
};

// GetSpecificFrame gives only the frame asked for: neither a frame read before nor a later one stands in for it.
// Every frame it reads that does not match is dropped on the way.
TEST_F(AcquiringDevice, SpecificFrameIsOnlyTheOneAskedFor) {
    const int a = TriggerAndWaitForAnnouncement(device, *emulator);
    PFrame frame = device->GetFrame(TavikTimeout(10000));
    ASSERT_TRUE(frame);
    EXPECT_EQ(static_cast<int>(frame->Info.FrameIndex), a);
    const int b = TriggerAndWaitForAnnouncement(device, *emulator);
    ASSERT_GT(b, a);
    EXPECT_FALSE(device->GetSpecificFrame(a, TavikTimeout(1000))) << "frame " << b << " is not frame " << a;
    EXPECT_FALSE(device->GetFrame(TavikTimeout(TavikTimeout::ZeroTimeout))) << "frame " << b << " was dropped on the way";
    const int c = TriggerAndWaitForAnnouncement(device, *emulator);
    frame = device->GetSpecificFrame(c, TavikTimeout(10000));
    ASSERT_TRUE(frame);
    EXPECT_EQ(static_cast<int>(frame->Info.FrameIndex), c);
}

TEST_F(AcquiringDevice, SevenFramesAnnouncedAndNoneReadLeaveTheNewestFive) {
    std::vector<int> ids;
    for (int i = 0; i < 7; ++i) ids.push_back(device->TriggerFrame());
    ASSERT_TRUE(emulator->WaitFor(Emulator::Channel() + "frame " + std::to_string(ids.back()) + " 64x48 announced: Success"));
    for (int i = 2; i < 7; ++i) {
        PFrame frame = device->GetFrame(TavikTimeout(TavikTimeout::ZeroTimeout));
        ASSERT_TRUE(frame);
        EXPECT_EQ(static_cast<int>(frame->Info.FrameIndex), ids[i]);
    }
    EXPECT_FALSE(device->GetFrame(TavikTimeout(TavikTimeout::ZeroTimeout)));
}

TEST_F(DeviceTest, FreerunFramesArriveUntilStopped) {
    Emulator emulator;
    TavikFactory factory;
    PTavik device = factory.CreateAndConnect(Emulator::Id, TavikTimeout(5000));
    ASSERT_TRUE(device);
    ASSERT_TRUE(device->TriggerMode = TavikTriggerMode(TavikTriggerMode::Freerun));
    ASSERT_TRUE(device->StartAcquisition());
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(device->GetFrame(TavikTimeout(10000)));
    EXPECT_TRUE(device->StopAcquisition());
    EXPECT_GE(device->ClearBuffer(), 0);
}

// Connects a device, starts acquisition and kills the emulator; the calls that follow fail, and the device
// disconnects. The first call waits out its timeout (10000 ms) and the framework drops the dead channel; the rest
// fail at once.
void CallsFailAfterTheEmulatorIsKilled(TavikFactory& factory, PTavik& device) {
    {
        Emulator emulator;
        device = ConnectSoftwareTriggered(factory);
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->StartAcquisition());
        emulator.Kill();
    }
    EXPECT_FALSE(device->CapturingMode.GetValue().Resolution.Width);
    EXPECT_EQ(device->CapturingMode.GetLastErrorMessage().rfind("Communication Problem Between API and Tavik Control", 0),
              0u);
    EXPECT_EQ(device->TriggerFrame(), -1);
    EXPECT_FALSE(device->GetFrame(TavikTimeout(100)));
    EXPECT_TRUE(device->Disconnect(true));
    EXPECT_FALSE(device->isConnected());
}

// A way back to the restarted control application for a device whose calls failed after the emulator was killed.
struct WayBack {
    const char* name;
    // Leaves in device a connected device of the restarted emulator, or fails the test.
    void (*reconnect)(TavikFactory& factory, PTavik& device);
};

void PrintTo(const WayBack& way, std::ostream* out) { *out << way.name; }

class EmulatorKilledMidSessionTest : public DeviceTest, public ::testing::WithParamInterface<WayBack> {};

TEST_P(EmulatorKilledMidSessionTest, CallsFailAndTheDeviceComesBackOnceItIsRestarted) {
    TavikFactory factory;
    PTavik device;
    CallsFailAfterTheEmulatorIsKilled(factory, device);
    ASSERT_TRUE(device);

    Emulator restarted;
    // The factory finds its old channel dead and opens a new one, whose hello has 500 ms; on a loaded machine the
    // freshly started control application may take longer to answer its first hello, so wait until the factory
    // reaches it before connecting the device.
    EXPECT_TRUE(WaitUntil([&] { return !factory.GetTavikControlVersion().empty(); }, 60s));
    GetParam().reconnect(factory, device);
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->Disconnect());
}

INSTANTIATE_TEST_SUITE_P(
    WaysBack, EmulatorKilledMidSessionTest,
    ::testing::Values(
        WayBack{"TheSameObjectConnectsAgain",
                [](TavikFactory&, PTavik& device) {
                    EXPECT_TRUE(device->Connect()) << "a new connect works on the restarted control application";
                }},
        // The usual way back: the old handle, disconnected, is replaced by a new device of the same
        // identification. The old channel is released by its Disconnect even though no output connection was left
        // on it; kept open, it held the channel's name in this process, so the new device could not connect while
        // the old one lived (and CreateAndConnect with no time limit never returned).
        WayBack{"ANewDeviceReplacesTheDisconnectedOne",
                [](TavikFactory& factory, PTavik& device) {
                    // The old one is still held while the new one connects; the assignment then lets it go.
                    device = factory.CreateAndConnect(Emulator::Id, TavikTimeout(5000));
                    ASSERT_TRUE(device) << "a new device connects while the old one is still held";
                    EXPECT_EQ(device->HardwareIdentification.GetValue(), Emulator::Id);
                }}),
    [](const ::testing::TestParamInfo<WayBack>& info) { return std::string(info.param.name); });

// A scanner whose disconnection hook refuses while Refuse is set, as a device class may.
class ScannerRefusingToDisconnect : public TavikScanner {
public:
    ~ScannerRefusingToDisconnect() override {
        Refuse = false;
        Disconnect(false);
    }
    bool Refuse = true;

protected:
    bool DisconnectTavik(bool) override { return !Refuse; }
};

// A failed hook ends Disconnect with false, the device still connected and its channel still open; once the hook
// agrees, Disconnect closes the channel as usual.
TEST_F(DeviceTest, DisconnectWhoseHookFailsLeavesTheDeviceConnected) {
    Emulator emulator;
    auto scanner = std::make_shared<ScannerRefusingToDisconnect>();
    PTavik device(scanner);
    ASSERT_TRUE(device->HardwareIdentification = std::string(Emulator::Id));
    ASSERT_TRUE(device->Connect());

    EXPECT_FALSE(device->Disconnect(true));
    EXPECT_TRUE(device->isConnected());
    EXPECT_EQ(device->SupportedCapturingModes.GetValue().size(), 2u) << "the channel still answers";
    EXPECT_EQ(CountLines(emulator.Output(), Emulator::Channel() + "LogOut"), 0) << "nothing was logged out";

    scanner->Refuse = false;
    EXPECT_TRUE(device->Disconnect(true));
    EXPECT_FALSE(device->isConnected());
    EXPECT_TRUE(emulator.WaitFor(Emulator::Channel() + "LogOut -> 1"));
    EXPECT_TRUE(emulator.WaitForReleases(1));
}

// A scanner whose connection hook fails once, as a device class's may.
class ScannerFailingItsFirstConnection : public TavikScanner {
protected:
    bool ConnectTavik() override {
        if (failed_) return TavikScanner::ConnectTavik();
        failed_ = true;
        return false;
    }

private:
    bool failed_ = false;
};

// A connection whose hook failed closes the channel it opened: kept open, it held the channel's name, so neither
// this object nor a new one of that identification could connect while it lived.
TEST_F(DeviceTest, ConnectionWhoseHookFailedClosesItsChannel) {
    Emulator emulator;
    PTavik device(std::make_shared<ScannerFailingItsFirstConnection>());
    ASSERT_TRUE(device->HardwareIdentification = std::string(Emulator::Id));
    EXPECT_FALSE(device->Connect());
    EXPECT_FALSE(device->isConnected());
    ASSERT_TRUE(emulator.WaitForReleases(1));
    EXPECT_TRUE(device->Connect()) << "the same object connects again";
    EXPECT_EQ(device->SupportedCapturingModes.GetValue().size(), 2u);
    EXPECT_TRUE(device->Disconnect());
}

TEST_F(DeviceTest, DeviceDestroyedWhileFramesAreAnnounced) {
    Emulator emulator({"--fps", "200"});
    TavikFactory factory;
    for (int round = 0; round < 3; ++round) {
        PTavik device = factory.CreateAndConnect(Emulator::Id, TavikTimeout(5000));
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->TriggerMode = TavikTriggerMode(TavikTriggerMode::Freerun));
        ASSERT_TRUE(device->StartAcquisition());
        EXPECT_TRUE(device->GetFrame(TavikTimeout(10000)));
        device.Reset();  // destroyed while announcements keep coming
        ASSERT_TRUE(emulator.WaitForReleases(round + 1));
    }
    EXPECT_TRUE(factory.isTavikControlRunning());
}

// The factory channel waits 10000 ms for "GetDevices": a control application that takes seconds to list its
// devices still gets its list through.
TEST_F(DeviceTest, DeviceListThatTakesSecondsStillArrives) {
    Emulator emulator({"--fault", "GetDevices=delay:3000"});
    TavikFactory factory;
    const std::vector<TavikDeviceInformation> list = factory.GetDeviceList();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].HWIdentification, Emulator::Id);
}

// A factory made after the last one in this process died opens a new factory channel with the same names as the
// one before it (they carry the process id): its first request is answered every time, while the control
// application may still be letting the earlier channel go.
TEST_F(DeviceTest, FactoryMadeAfterTheLastOneDiedIsAnsweredFirstTimeEveryTime) {
    Emulator emulator;
    int failed = 0;
    for (int round = 0; round < 100; ++round) {
        TavikFactory factory;
        const std::vector<TavikDeviceInformation> list = factory.GetDeviceList();
        if (list.size() == 1u) continue;
        ++failed;
        ADD_FAILURE() << "round " << round << ": " << list.size() << " devices";
    }
    EXPECT_EQ(failed, 0);
}

// Disconnecting an idle device waits for nothing but its peers: the control application's answer to the device
// channel's "DisconnectCommand" and the 50 ms the parameter segment's own Disconnect may wait for a peer side
// that has already gone.
class DeviceTimingTest : public DeviceTest {};

TEST_F(DeviceTimingTest, DisconnectOfAnIdleDeviceWaitsForNoFixedTime) {
    // A short client wait, so that a release the emulator misses cannot hold the next round for long.
    Emulator emulator({"--client-wait", "2000"});
    TavikFactory factory;
    for (int round = 0; round < 3; ++round) {
        PTavik device = factory.CreateAndConnect(Emulator::Id, TavikTimeout(5000));
        ASSERT_TRUE(device);
        const auto start = Clock::now();
        EXPECT_TRUE(device->Disconnect());
        EXPECT_LT(SecondsSince(start), TimingBound(0.3)) << "round " << round;
        ASSERT_TRUE(emulator.WaitForReleases(round + 1));
    }
}

TEST_F(DeviceTimingTest, CallsAfterTheEmulatorIsKilledAreBoundedByTheirTimeouts) {
    TavikFactory factory;
    PTavik device;
    const auto start = Clock::now();
    CallsFailAfterTheEmulatorIsKilled(factory, device);
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), TimingBound(30.0))
        << "bounded by the command timeouts";
}

KEL_TEST_ROLE(slot_holder) { return HoldEverySlotLock(args); }
KEL_TEST_ROLE(slot_mutex_holder) { return HoldEverySlotLock(args, SlotHold::OwnMutex); }

using AcquiringDeviceTimingTest = AcquiringDevice;

// GetFrame hands its deadline to the frame ring: with a timeout of 0 it tries the held slots once and never sleeps
// (shown without timing it), whether the peer keeps the slot locks or is stopped inside them (their own mutexes).
TEST_F(AcquiringDevice, GetFrameWithoutTimeLeftNeverSleepsOnHeldSlots) {
    const std::vector<std::string> buffers = AnnounceFiveFramesAndNameTheirBuffers();
    for (const char* role : {"slot_holder", "slot_mutex_holder"}) {
        SCOPED_TRACE(role);
        PeerProcess holder(role, buffers);
        ASSERT_TRUE(holder.WaitForOutput("holding")) << holder.Output();
        for (int call = 0; call < 3; ++call) {
            const long sleepsBefore = SleepsOfThisThread();
            EXPECT_FALSE(device->GetFrame(TavikTimeout(0)));
            EXPECT_LT(SleepsOfThisThread() - sleepsBefore, 10) << call;
        }
    }
}

// With no frame, GetFrame's last pause ends at its deadline: the fastest of ten GetFrame(1 ms) is well under the
// 5 ms poll period.
TEST_F(AcquiringDeviceTimingTest, GetFrameWithNoFrameReturnsByItsDeadline) {
    double fastest = 1e9;
    for (int call = 0; call < 10; ++call) {
        double took = 0;
        EXPECT_FALSE(device->GetFrame(TavikTimeout(1), took));
        fastest = std::min(fastest, took);
    }
    EXPECT_LT(fastest, TimingBound(4.0));
}

// The control application is stopped inside the slot locks of five stored frames (it keeps their own mutexes):
// GetFrame(0) gives them one grace in all, not one per map, frame or lock attempt. The fastest of ten calls, so that
// a preemption on a loaded machine does not count.
TEST_F(AcquiringDeviceTimingTest, GetFrameWithoutTimeLeftReturnsWithinTenMillisecondsFromStalledSlotMutexes) {
    PeerProcess holder("slot_mutex_holder", AnnounceFiveFramesAndNameTheirBuffers());
    ASSERT_TRUE(holder.WaitForOutput("holding")) << holder.Output();
    double fastest = 1e9;
    for (int call = 0; call < 10; ++call) {
        double took = 0;
        EXPECT_FALSE(device->GetFrame(TavikTimeout(0), took));
        fastest = std::min(fastest, took);
    }
    EXPECT_LT(fastest, 10.0);
    std::ofstream("release") << "x";
    ASSERT_TRUE(holder.WaitForOutput("released")) << holder.Output();
    EXPECT_TRUE(device->GetFrame(TavikTimeout(5000))) << "the frames stayed stored";
}

// The control application keeps the slot locks of five stored frames (and then dies holding them): GetFrame ends
// at its timeout, not after a second per stored frame.
TEST_F(AcquiringDeviceTimingTest, GetFrameEndsAtItsTimeoutWhenTheSlotsStayLocked) {
    PeerProcess holder("slot_holder", AnnounceFiveFramesAndNameTheirBuffers());
    ASSERT_TRUE(holder.WaitForOutput("holding")) << holder.Output();
    const auto millisecondsToGetNothing = [&](int timeout) {
        double took = 0;
        EXPECT_FALSE(device->GetFrame(TavikTimeout(timeout), took));
        return took;
    };
    for (int call = 0; call < 3; ++call) EXPECT_LT(millisecondsToGetNothing(200), TimingBound(600.0)) << call;
    holder.Kill();
    EXPECT_LT(millisecondsToGetNothing(500), TimingBound(900.0));
}

}  // namespace
}  // namespace test
}  // namespace kel
