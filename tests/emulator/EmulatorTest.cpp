// tavik-control-emulator as a separate process, driven by a small client made of the command framework, the
// catalogue and the records, as the library's factory and device channels will talk to it.
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/internal/TavikCommandCatalogue.h"
#include "NewTavikAPI/internal/TavikCommunicationDataBuffer.h"
#include "emulator/EmulatedDevice.h"
#include "emulator/EmulatorOptions.h"
#include "emulator/TavikEmulatorScene.h"
#include "KelTestSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>

namespace kel {
namespace {

using namespace kel::api;
using kel::Interprocess::CommandManager;
using kel::Interprocess::CommandReturnType;
using kel::Interprocess::OperationTimeout;
using kel::Interprocess::PCommand;
namespace Catalogue = kel::api::TavikCommandCatalogue;
using namespace std::chrono_literals;

// The factory channel's client.
struct FactoryClient {
    std::shared_ptr<CommandManager> Manager;
    decltype(Catalogue::MakeCommand(Catalogue::GetDevices)) GetDevices = Catalogue::MakeCommand(Catalogue::GetDevices);
    decltype(Catalogue::MakeCommand(Catalogue::ConnectTavik)) ConnectTavik =
        Catalogue::MakeCommand(Catalogue::ConnectTavik);
    decltype(Catalogue::MakeCommand(Catalogue::ConnectTavikIPv4)) ConnectTavikIPv4 =
        Catalogue::MakeCommand(Catalogue::ConnectTavikIPv4);
    decltype(Catalogue::MakeCommand(Catalogue::GetTavikControlVersion)) GetVersion =
        Catalogue::MakeCommand(Catalogue::GetTavikControlVersion);
    decltype(Catalogue::MakeCommand(Catalogue::MinimizeTavikControl)) Minimize =
        Catalogue::MakeCommand(Catalogue::MinimizeTavikControl);

    explicit FactoryClient(long long timeoutMs = Catalogue::ChannelDefaultTimeoutMs) {
        Manager = CommandManager::Create(false, Catalogue::FactoryChannelName, OperationTimeout(timeoutMs), false);
        for (const std::shared_ptr<kel::Interprocess::CommandInterface>& command :
             std::initializer_list<std::shared_ptr<kel::Interprocess::CommandInterface>>{
                 GetDevices, ConnectTavik, ConnectTavikIPv4, GetVersion, Minimize})
            EXPECT_TRUE(Manager->RegisterCommand(command));
        EXPECT_TRUE(Manager->RegisterServices());
    }

    std::vector<TavikDeviceInformationInternal> List() {
        TavikDeviceInformationInternalArray list;
        EXPECT_TRUE(GetDevices(list));
        EXPECT_EQ(GetDevices->GetLastStatus(), CommandReturnType::Success);
        return list.DeviceList;
    }
    bool Connect(const std::string& type, const std::string& hardwareIdentification) {
        ConnectTavikCommandParams params;
        params.Type = type;
        params.HWIdentification = hardwareIdentification;
        const bool accepted = ConnectTavik(params);
        EXPECT_EQ(ConnectTavik->GetLastStatus(), CommandReturnType::Success);
        return accepted;
    }
};

// The device channel's client; it keeps every announced frame descriptor.
struct DeviceClient {
    std::shared_ptr<CommandManager> Manager;
    decltype(Catalogue::MakeCommand(Catalogue::StartAcquisition)) Start =
        Catalogue::MakeCommand(Catalogue::StartAcquisition);
    decltype(Catalogue::MakeCommand(Catalogue::StopAcquisition)) Stop = Catalogue::MakeCommand(Catalogue::StopAcquisition);
    decltype(Catalogue::MakeCommand(Catalogue::SoftwareTrigger)) Trigger =
        Catalogue::MakeCommand(Catalogue::SoftwareTrigger);
    decltype(Catalogue::MakeCommand(Catalogue::LogOut)) LogOut = Catalogue::MakeCommand(Catalogue::LogOut);
    decltype(Catalogue::MakeCommand(Catalogue::GetHWStatus)) GetHWStatus = Catalogue::MakeCommand(Catalogue::GetHWStatus);
    decltype(Catalogue::MakeCommand(Catalogue::LockGUI)) LockGUI = Catalogue::MakeCommand(Catalogue::LockGUI);
    decltype(Catalogue::MakeCommand(Catalogue::UnlockGUI)) UnlockGUI = Catalogue::MakeCommand(Catalogue::UnlockGUI);
    decltype(Catalogue::MakeCommand(Catalogue::GetRawSettings)) GetRawSettings =
        Catalogue::MakeCommand(Catalogue::GetRawSettings);
    PCommand<Catalogue::FeatureCommandSignature<TavikTriggerModeInternal>> SetTriggerMode =
        Catalogue::MakeFeatureCommand<TavikTriggerModeInternal>("SetTriggerMode");
    PCommand<Catalogue::FeatureCommandSignature<TavikCapturingModeInternal>> SetCapturingMode =
        Catalogue::MakeFeatureCommand<TavikCapturingModeInternal>("SetCapturingMode");
    PCommand<Catalogue::FeatureCommandSignature<TavikSizeInternal>> GetResolution =
        Catalogue::MakeFeatureCommand<TavikSizeInternal>("GetResolution");
    PCommand<Catalogue::FeatureCommandSignature<HardwareIdentificationInternal>> GetHardwareIdentification =
        Catalogue::MakeFeatureCommand<HardwareIdentificationInternal>("GetHardwareIdentification");
    decltype(Catalogue::MakeCommand(Catalogue::NewFrame)) NewFrame = Catalogue::MakeCommand(Catalogue::NewFrame);

    std::mutex Mutex;
    std::condition_variable Announced;
    std::deque<FrameCommunicationStruct> Frames;

    explicit DeviceClient(const std::string& hardwareIdentification) {
        NewFrame->Body = [this](const FrameCommunicationStruct& frame) {
            std::lock_guard<std::mutex> lock(Mutex);
            Frames.push_back(frame);
            Announced.notify_all();
        };
        Manager = CommandManager::Create(false, Catalogue::DeviceChannelName(hardwareIdentification),
                                         OperationTimeout(Catalogue::ChannelDefaultTimeoutMs), false);
        for (const std::shared_ptr<kel::Interprocess::CommandInterface>& command :
             std::initializer_list<std::shared_ptr<kel::Interprocess::CommandInterface>>{
                 Start, Stop, Trigger, LogOut, GetHWStatus, LockGUI, UnlockGUI, GetRawSettings, SetTriggerMode,
                 SetCapturingMode, GetResolution, GetHardwareIdentification, NewFrame})
            EXPECT_TRUE(Manager->RegisterCommand(command));
        EXPECT_TRUE(Manager->RegisterServices());
    }
    ~DeviceClient() {
        Manager->IgnoreAllExternalRequests();
        Manager.reset();
    }

    bool SetTrigger(TavikTriggerMode::Value mode) {
        TavikTriggerModeInternal value(mode), stored;
        FeatureErrorCodeInternal error;
        return SetTriggerMode(value, stored, error);
    }
    // The next announced frame, within timeout (an empty descriptor when none came).
    FrameCommunicationStruct NextFrame(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock<std::mutex> lock(Mutex);
        if (!Announced.wait_for(lock, timeout, [this] { return !Frames.empty(); })) return FrameCommunicationStruct();
        FrameCommunicationStruct frame = Frames.front();
        Frames.pop_front();
        return frame;
    }
};

// Every map of an announced frame, read from its channel buffer, equals the scene the test renders itself.
void ExpectFrameMatchesScene(const std::string& hardwareIdentification, const FrameCommunicationStruct& frame,
                             const TavikSize& size) {
    ASSERT_FALSE(frame.Empty());
    EXPECT_EQ(frame.Info.FrameIndex, static_cast<uint64_t>(frame.FrameId));
    const emulator::SceneMaps expected = emulator::RenderScene(size.Width, size.Height, frame.FrameId);
    const std::pair<const Mat2DCommunicationInfo*, const std::vector<float>*> maps[] = {
        {&frame.DepthMap, &expected.DepthMap},     {&frame.PointCloud, &expected.PointCloud},
        {&frame.Texture, &expected.Texture},       {&frame.ConfidenceMap, &expected.ConfidenceMap},
        {&frame.NormalMap, &expected.NormalMap}};
    for (std::size_t channel = 0; channel < emulator::Channels.size(); ++channel) {
        SCOPED_TRACE(emulator::Channels[channel].Text);
        const Mat2DCommunicationInfo& map = *maps[channel].first;
        const std::vector<float>& pattern = *maps[channel].second;
        ASSERT_FALSE(map.IsEmpty);
        EXPECT_EQ(map.Size, size);
        EXPECT_EQ(map.ElementName, emulator::Channels[channel].ElementName);
        ASSERT_EQ(map.DataSize, pattern.size() * sizeof(float));
        CommunicationDataBuffer buffer(emulator::ChannelBufferName(hardwareIdentification, emulator::Channels[channel]),
                                       false, 0, 0, false);
        ASSERT_TRUE(buffer.isOpen());
        EXPECT_GE(buffer.GetBufferElementCount(), 6u);
        std::vector<float> read(pattern.size());
        ASSERT_TRUE(buffer.Read(read.data(), map.DataSize, static_cast<uint64_t>(frame.FrameId)));
        EXPECT_EQ(std::memcmp(read.data(), pattern.data(), map.DataSize), 0) << "frame " << frame.FrameId;
    }
}

// How many lines of text are exactly line.
int CountLines(const std::string& text, const std::string& line) {
    int count = 0;
    for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1))
        count += at == 0 || text[at - 1] == '\n' ? 1 : 0;
    return count;
}

// The emulator program run to its end with args; one that serves instead of ending is killed after timeout.
test::ChildResult RunEmulatorProgram(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    return test::RunProgram(TAVIK_CONTROL_EMULATOR_PATH, args, timeout);
}

class EmulatorTest : public test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fixedNamesLock = std::make_unique<test::FixedNamesLock>();
        hwid = test::UniqueName("EMU");
        other = hwid + "-B";
        cleanups.push_back(std::make_unique<test::IpcCleanup>(Catalogue::FactoryChannelName));
        cleanups.push_back(std::make_unique<test::IpcCleanup>(Catalogue::DeviceChannelName(hwid)));
        cleanups.push_back(std::make_unique<test::IpcCleanup>(Catalogue::DeviceChannelName(other)));
        cleanups.push_back(std::make_unique<test::IpcCleanup>("Tavik-DataBufferManager(" + hwid));
    }
    void TearDown() override {
        // What the emulator said explains most failures of a client.
        if (HasFailure() && emulator) std::cerr << "emulator output:\n" << emulator->Output() << std::endl;
        emulator.reset();
        cleanups.clear();
        fixedNamesLock.reset();
        TempDirTest::TearDown();
    }

    // Starts the emulator with the two devices and the extra options; waits for READY.
    void StartEmulator(std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--device", "TavikScanner:" + hwid, "--device", "TavikScanner:" + other,
                                         "--ip", other + "=192.168.7.20", "--modes", "64x48,32x24", "--fps", "50"};
        args.insert(args.end(), extra.begin(), extra.end());
        emulator.reset();  // one emulator at a time: the previous one ends before the next starts
        emulator = test::PeerProcess::Program(TAVIK_CONTROL_EMULATOR_PATH, args);
        ASSERT_TRUE(emulator->WaitForOutput("READY")) << emulator->Output();
    }

    // /dev/shm entries that this test's emulator may have made: its device objects and the factory channel's
    // server queue. Clients' channels carry their process id (other programs may run clients of "TavikFC").
    std::vector<std::string> SharedObjectsLeft(bool factoryToo = true) const {
        std::vector<std::string> left;
        for (std::size_t index = factoryToo ? 0 : 1; index < cleanups.size(); ++index)
            for (const std::string& entry : cleanups[index]->Entries())
                if (index > 0 || entry.find("ComandMessages(0)") != std::string::npos) left.push_back(entry);
        return left;
    }

    std::unique_ptr<test::FixedNamesLock> fixedNamesLock;  // "TavikFC" is also served by other test runs
    std::string hwid;
    std::string other;
    std::vector<std::unique_ptr<test::IpcCleanup>> cleanups;
    std::unique_ptr<test::PeerProcess> emulator;
};

TEST_F(EmulatorTest, FactoryCommandsAnswerAsDocumented) {
    StartEmulator({"--control-version", "Emulated Control 7.1"});
    FactoryClient factory;
    // The devices' channel buffers, made when they were plugged.
    const std::vector<std::string> pluggedObjects = SharedObjectsLeft(false);
    EXPECT_EQ(pluggedObjects.size(), 2 * emulator::Channels.size());

    const auto devices = factory.List();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].HWIdentification, hwid);
    EXPECT_EQ(static_cast<int>(devices[0].Type), static_cast<int>(TavikDeviceType::TavikScanner));
    EXPECT_TRUE(devices[0].Status.Attached);
    EXPECT_TRUE(devices[0].Status.Ready);
    EXPECT_EQ(devices[1].HWIdentification, other);

    GetTavikControlVersionCommandParams version;
    EXPECT_TRUE(factory.GetVersion(version));
    EXPECT_EQ(version.ControlVersion, "Emulated Control 7.1");
    EXPECT_TRUE(factory.Minimize());
    EXPECT_EQ(factory.Minimize->GetLastStatus(), CommandReturnType::Success);

    // Refused: unknown device, wrong type, unsafe identifications, an address the device does not have.
    EXPECT_FALSE(factory.Connect("TavikScanner", hwid + "-unknown"));
    EXPECT_FALSE(factory.Connect("TavikCamera", hwid));
    for (const std::string& unsafe : {std::string(), std::string("../") + hwid, std::string(200, 'x'),
                                      hwid + "\n", hwid + "\\x"})
        EXPECT_FALSE(factory.Connect("TavikScanner", unsafe));
    ConnectTavikCommandIPv4Params byAddress("TavikScanner", other, "192.168.7.21");
    EXPECT_FALSE(factory.ConnectTavikIPv4(byAddress));
    EXPECT_EQ(SharedObjectsLeft(false), pluggedObjects) << "no device object was made";

    // Accepted once; the device is then busy and no longer ready.
    byAddress.IP = "192.168.7.20";
    EXPECT_TRUE(factory.ConnectTavikIPv4(byAddress));
    EXPECT_EQ(factory.ConnectTavikIPv4->GetLastStatus(), CommandReturnType::Success);
    EXPECT_TRUE(factory.Connect("TavikScanner", hwid));
    EXPECT_FALSE(factory.Connect("TavikScanner", hwid)) << "busy";
    const auto after = factory.List();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_FALSE(after[0].Status.Ready);
    EXPECT_FALSE(after[1].Status.Ready);
}

TEST_F(EmulatorTest, DeviceCommandsSettingsAndTriggeredFramesByteExact) {
    StartEmulator();
    FactoryClient factory;
    ASSERT_TRUE(factory.Connect("TavikScanner", hwid));
    DeviceClient device(hwid);

    GetHWStatusCommandParams status;
    ASSERT_TRUE(device.GetHWStatus(status));
    EXPECT_TRUE(status.Status.Attached);
    EXPECT_TRUE(status.Status.Connected);
    EXPECT_FALSE(status.Status.Acquiring);
    EXPECT_EQ(status.TriggerMode.TriggerMode, "Freerun");

    LockGUICommandParams lock;
    UnlockGUICommandParams unlock;
    EXPECT_TRUE(device.LockGUI(lock));
    EXPECT_TRUE(device.UnlockGUI(unlock));
    SimpleArrayWrapperString raw{};
    EXPECT_FALSE(device.GetRawSettings(raw, 1));
    EXPECT_EQ(device.GetRawSettings->GetLastStatus(), CommandReturnType::CommandHasNoBody);

    // Settings validated as the scanner does.
    TavikCapturingModeInternal mode, stored;
    FeatureErrorCodeInternal error;
    mode.Resolution.Width = 100;
    mode.Resolution.Height = 100;
    EXPECT_FALSE(device.SetCapturingMode(mode, stored, error));
    EXPECT_EQ(error.Message, "Capturing mode 100x100 is not supported");
    EXPECT_EQ(stored.Resolution.Width, 64) << "the stored mode is unchanged";
    mode.Resolution.Width = 32;
    mode.Resolution.Height = 24;
    EXPECT_TRUE(device.SetCapturingMode(mode, stored, error));
    EXPECT_EQ(error.Message, "");
    TavikSizeInternal resolution, storedResolution;
    EXPECT_TRUE(device.GetResolution(resolution, storedResolution, error));
    EXPECT_EQ(resolution.Width, 32);
    HardwareIdentificationInternal identification, storedIdentification;
    EXPECT_TRUE(device.GetHardwareIdentification(identification, storedIdentification, error));
    EXPECT_EQ(identification.HardwareIdentification, hwid);

    // A software trigger counts only while acquiring in software-trigger mode.
    SoftwareTriggerCommandParams trigger;
    trigger.WaitForGrabbingEnd = true;
    ASSERT_TRUE(device.SetTrigger(TavikTriggerMode::Software));
    EXPECT_EQ(device.Trigger(trigger), -1);
    StartAcquisitionCommandParams start;
    ASSERT_TRUE(device.Start(start));
    const int first = device.Trigger(trigger);
    ASSERT_GT(first, 0);
    // Waiting for the end of grabbing: the frame is written and announced when the trigger answers.
    {
        std::lock_guard<std::mutex> guard(device.Mutex);
        ASSERT_EQ(device.Frames.size(), 1u);
    }
    const FrameCommunicationStruct frame = device.NextFrame();
    EXPECT_EQ(frame.FrameId, first);
    ExpectFrameMatchesScene(hwid, frame, TavikSize{32, 24});

    trigger.WaitForGrabbingEnd = false;
    const int second = device.Trigger(trigger);
    EXPECT_EQ(second, first + 1);
    const FrameCommunicationStruct next = device.NextFrame();
    EXPECT_EQ(next.FrameId, second);
    ExpectFrameMatchesScene(hwid, next, TavikSize{32, 24});

    // Another mode while acquiring: the next frame is that mode's scene, not the one rendered before.
    mode.Resolution.Width = 64;
    mode.Resolution.Height = 48;
    ASSERT_TRUE(device.SetCapturingMode(mode, stored, error));
    trigger.WaitForGrabbingEnd = true;
    const int third = device.Trigger(trigger);
    const FrameCommunicationStruct afterModeChange = device.NextFrame();
    EXPECT_EQ(afterModeChange.FrameId, third);
    ExpectFrameMatchesScene(hwid, afterModeChange, TavikSize{64, 48});

    StopAcquisitionCommandParams stop;
    EXPECT_TRUE(device.Stop(stop));
    EXPECT_EQ(device.Trigger(trigger), -1);
    LogOutCommandParams logOut;
    EXPECT_TRUE(device.LogOut(logOut));
}

TEST_F(EmulatorTest, FreerunAndHardwareTriggerShareOneFrameIdSequence) {
    // A freerun frame is rewritten six frames after it was announced: at 5 frames per second a loaded machine
    // has more than a second to read it, where 50 gave a stalled reader only 120 ms.
    StartEmulator({"--fps", "5"});
    FactoryClient factory;
    ASSERT_TRUE(factory.Connect("TavikScanner", hwid));
    DeviceClient device(hwid);
    StartAcquisitionCommandParams start;
    ASSERT_TRUE(device.Start(start));
    int64_t previous = 0;
    for (int count = 0; count < 3; ++count) {
        const FrameCommunicationStruct frame = device.NextFrame();
        ASSERT_GT(frame.FrameId, previous);
        previous = frame.FrameId;
        ExpectFrameMatchesScene(hwid, frame, TavikSize{64, 48});
    }
    ASSERT_TRUE(device.SetTrigger(TavikTriggerMode::Hardware));
    // Freerun frames already on their way are drained before the hardware trigger.
    ASSERT_TRUE(emulator->WriteInput("trigger " + hwid + "\n"));
    ASSERT_TRUE(emulator->WaitForOutput("[control] trigger " + hwid + " -> ")) << emulator->Output();
    FrameCommunicationStruct frame;
    do {
        frame = device.NextFrame();
        ASSERT_FALSE(frame.Empty());
    } while (emulator->Output().find("[control] trigger " + hwid + " -> " + std::to_string(frame.FrameId)) ==
             std::string::npos);
    EXPECT_GT(frame.FrameId, previous);
    ExpectFrameMatchesScene(hwid, frame, TavikSize{64, 48});
}

TEST_F(EmulatorTest, PlugAndUnplugOnStandardInputChangeTheDeviceList) {
    StartEmulator();
    FactoryClient factory;
    ASSERT_EQ(factory.List().size(), 2u);
    ASSERT_TRUE(emulator->WriteInput("plug TavikScanner:" + hwid + "-C\nunplug " + other + "\n"));
    ASSERT_TRUE(emulator->WaitForOutput("[control] unplugged " + other)) << emulator->Output();
    const auto devices = factory.List();
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].HWIdentification, hwid);
    EXPECT_EQ(devices[1].HWIdentification, hwid + "-C");
    EXPECT_FALSE(factory.Connect("TavikScanner", other));
    // An unsafe identification is refused on standard input as well.
    ASSERT_TRUE(emulator->WriteInput("plug TavikScanner:a/b\nplug Camera:" + hwid + "-D\n"));
    ASSERT_TRUE(emulator->WaitForOutput("plug refused: unsafe")) << emulator->Output();
    ASSERT_TRUE(emulator->WaitForOutput("plug refused: unknown device type")) << emulator->Output();
    EXPECT_EQ(factory.List().size(), 2u);
}

TEST_F(EmulatorTest, AClientThatHasGoneFreesItsDevice) {
    StartEmulator();
    FactoryClient factory;
    ASSERT_TRUE(factory.Connect("TavikScanner", hwid));
    // The client's process ends without a word.
    test::ChildResult child = test::RunInChild([&] {
        auto manager = CommandManager::Create(false, Catalogue::DeviceChannelName(hwid), OperationTimeout(2000), false);
        if (!manager->RegisterServices()) return 1;
        std::_Exit(0);
    });
    ASSERT_TRUE(child.exited && child.exitCode == 0) << child.output;
    ASSERT_TRUE(emulator->WaitForOutput("[" + Catalogue::DeviceChannelName(hwid) + "] released", 15s))
        << emulator->Output();
    EXPECT_TRUE(factory.List()[0].Status.Ready);
    EXPECT_TRUE(factory.Connect("TavikScanner", hwid)) << "free again";
}

// A device's channel buffers are made when it is plugged and kept across its sessions, so that no session's first
// frames wait for new memory; each session starts them over: no frame of an earlier session is found in them.
TEST_F(EmulatorTest, SessionsOfADeviceKeepItsChannelBuffersStartedOver) {
    StartEmulator({"--trigger", "Software"});
    const std::string depthName = emulator::ChannelBufferName(hwid, emulator::Channels[0]);
    const auto identity = [&] {
        struct stat object {};
        return ::stat(("/dev/shm/" + depthName).c_str(), &object) == 0 ? object.st_ino : ino_t{0};
    };
    const ino_t plugged = identity();
    ASSERT_NE(plugged, ino_t{0}) << "made when the device was plugged";
    FactoryClient factory;
    int64_t earlierFrame = -1;
    for (int session = 1; session <= 3; ++session) {
        SCOPED_TRACE("session " + std::to_string(session));
        ASSERT_TRUE(factory.Connect("TavikScanner", hwid));
        DeviceClient device(hwid);
        EXPECT_EQ(identity(), plugged) << "the same buffer";
        if (earlierFrame >= 0) {
            CommunicationDataBuffer buffer(depthName, false, 0, 0, false);
            ASSERT_TRUE(buffer.isOpen());
            EXPECT_FALSE(buffer.isAvailable(static_cast<uint64_t>(earlierFrame))) << "started over";
        }
        StartAcquisitionCommandParams start;
        ASSERT_TRUE(device.Start(start));
        SoftwareTriggerCommandParams trigger;
        ASSERT_GT(device.Trigger(trigger), 0);
        const FrameCommunicationStruct frame = device.NextFrame();
        ExpectFrameMatchesScene(hwid, frame, TavikSize{64, 48});
        earlierFrame = frame.FrameId;
    }
}

// A client that leaves cleanly and connects again at once gets a new session only after the previous one is
// closed: the old close never removes the new session's channel or buffers, and the connect is not refused.
TEST_F(EmulatorTest, AConnectRightAfterACleanDisconnectGetsAWholeNewSession) {
    StartEmulator({"--trigger", "Software"});
    FactoryClient factory;
    const std::string channel = "[" + Catalogue::DeviceChannelName(hwid) + "] ";
    for (int round = 1; round <= 10; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_TRUE(factory.Connect("TavikScanner", hwid));
        DeviceClient device(hwid);
        StartAcquisitionCommandParams start;
        ASSERT_TRUE(device.Start(start));
        SoftwareTriggerCommandParams trigger;
        ASSERT_GT(device.Trigger(trigger), 0);
        ExpectFrameMatchesScene(hwid, device.NextFrame(), TavikSize{64, 48});
        const std::string output = emulator->Output();
        ASSERT_EQ(CountLines(output, channel + "serving"), round);
        ASSERT_EQ(CountLines(output, channel + "released"), round - 1) << "the previous close came late";
    }
}

TEST_F(EmulatorTest, SigtermEndsCleanlyAndLeavesNothingInDevShm) {
    StartEmulator();
    {
        FactoryClient factory;
        ASSERT_TRUE(factory.Connect("TavikScanner", hwid));
        DeviceClient device(hwid);
        StartAcquisitionCommandParams start;
        ASSERT_TRUE(device.Start(start));
        ASSERT_FALSE(device.NextFrame().Empty());
        EXPECT_FALSE(SharedObjectsLeft().empty());
        emulator->Signal(SIGTERM);
        const test::ChildResult result = emulator->Wait(20s);
        ASSERT_FALSE(result.timedOut);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_EQ(SharedObjectsLeft(), std::vector<std::string>())
            << "test " << getpid() << ", emulator " << emulator->Pid();
    }
}

// Every way to stop the emulator ends it with status 0 after it removed what it made; the end of its standard input
// is not one of them.
TEST_F(EmulatorTest, EachRequestToStopEndsCleanlyAndEndOfInputDoesNot) {
    struct StopCase {
        const char* name;
        bool endInputFirst;
        std::function<void(test::PeerProcess&)> request;
    };
    const StopCase cases[] = {
        {"SIGTERM", false, [](test::PeerProcess& peer) { peer.Signal(SIGTERM); }},
        {"SIGINT", false, [](test::PeerProcess& peer) { peer.Signal(SIGINT); }},
        {"quit line", false, [](test::PeerProcess& peer) { ASSERT_TRUE(peer.WriteInput("plug TavikScanner:Q1\nquit\n")); }},
        {"SIGTERM after the input ended", true, [](test::PeerProcess& peer) { peer.Signal(SIGTERM); }},
    };
    for (const StopCase& stop : cases) {
        SCOPED_TRACE(stop.name);
        StartEmulator();
        FactoryClient factory;
        ASSERT_TRUE(factory.Connect("TavikScanner", hwid));
        EXPECT_FALSE(SharedObjectsLeft().empty());
        if (stop.endInputFirst) {
            emulator->CloseInput();
            EXPECT_FALSE(emulator->WaitForOutput("STOPPED", 500ms)) << "the end of input stopped the emulator";
            EXPECT_EQ(factory.List().size(), 2u) << "still serving";
        }
        stop.request(*emulator);
        const test::ChildResult result = emulator->Wait(20s);
        ASSERT_FALSE(result.timedOut);
        EXPECT_TRUE(result.exited);
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(emulator->Output().find("STOPPED"), std::string::npos) << emulator->Output();
        EXPECT_EQ(SharedObjectsLeft(), std::vector<std::string>()) << "emulator " << emulator->Pid();
    }
}

// The command line: what is printed (standard output and error together) and the exit status, per argument list.
TEST_F(EmulatorTest, CommandLineAnswersWithTheExactTextAndStatus) {
    const std::string usage = emulator::Usage();
    const std::string version = std::string("tavik-control-emulator ") + KEL_PROJECT_VERSION + "\n";
    const auto refused = [&](const std::string& error) { return "tavik-control-emulator: " + error + "\n" + usage; };
    const struct {
        std::vector<std::string> args;
        int status;
        std::string output;
    } cases[] = {
        {{"--help"}, 0, usage},
        {{"-h"}, 0, usage},
        {{"--device", "TavikScanner:A", "--modes", "64x48", "--help"}, 0, usage},
        {{"--bogus", "--help"}, 0, usage},
        {{"--version"}, 0, version},
        {{"--device", "TavikScanner:A", "--version"}, 0, version},
        {{"--bogus"}, 2, refused("unknown option --bogus")},
        {{"--device", "TavikScanner:A", "--bogus", "1"}, 2, refused("unknown option --bogus")},
        {{"1711-0001"}, 2, refused("unknown option 1711-0001")},
        {{"--version", "7.1"}, 2, refused("unknown option 7.1")},
        {{"--fps"}, 2, refused("missing value after --fps")},
        {{"--device", "TavikScanner:A", "--control-version"}, 2, refused("missing value after --control-version")},
        {{"--trigger", "software"}, 2, refused("--trigger takes Freerun, Software or Hardware")},
        {{"--device", "TavikScanner:a/b"}, 2, refused("unsafe hardware identification in 'TavikScanner:a/b'")},
        // What it could not serve: a type the library does not know, a device twice, a fault on a command that
        // does not exist, an address that is not IPv4.
        {{"--device", "Camera:1711-0001"}, 2,
         refused("unknown device type in 'Camera:1711-0001' (the one type is TavikScanner)")},
        {{"--device", "TavikScanner:A", "--device", "TavikScanner:A"}, 2, refused("device A given twice")},
        {{"--fault", "Bogus=false"}, 2, refused("bad fault 'Bogus=false': the emulator serves no command Bogus")},
        {{"--ip", "1711-0001=999.1.1.1"}, 2,
         refused("--ip takes an IPv4 address (four numbers 0 to 255), got '999.1.1.1'")},
        {{"--device", "TavikScanner:A", "--ip", "1711-0001=10.0.0.7"}, 2,
         refused("--ip names the device 1711-0001, which no --device gives")},
        {{"--modes", "64x48,32x24,64x48"}, 2, refused("capturing mode 64x48 given twice")},
    };
    for (const auto& each : cases) {
        std::string line;
        for (const std::string& arg : each.args) line += " " + arg;
        SCOPED_TRACE("tavik-control-emulator" + line);
        const test::ChildResult result = RunEmulatorProgram(each.args, 10s);
        ASSERT_TRUE(result.exited) << result.output;
        EXPECT_EQ(result.exitCode, each.status);
        EXPECT_EQ(result.output, each.output);
    }
}

// The READY line says what the emulator serves: devices (or that there is none), modes, trigger mode, rate.
TEST_F(EmulatorTest, TheReadyLineListsDevicesModesAndTriggerMode) {
    StartEmulator({"--trigger", "Software"});
    const std::string output = emulator->Output();
    EXPECT_EQ(output.substr(0, output.find('\n') + 1),
              "READY: TavikScanner:" + hwid + ", TavikScanner:" + other +
                  " at 192.168.7.20; modes 64x48,32x24; trigger Software\n")
        << "a rate only where free run is the mode";

    emulator.reset();
    emulator = test::PeerProcess::Program(TAVIK_CONTROL_EMULATOR_PATH, {"--modes", "64x48"});
    ASSERT_TRUE(emulator->WaitForOutput("READY")) << emulator->Output();
    EXPECT_EQ(emulator->Output().substr(0, emulator->Output().find('\n') + 1),
              "READY: no device given (--device TYPE:HWID), plug one on standard input; modes 64x48; "
              "trigger Freerun at 10 frames per second\n");
}

// One emulator serves the factory channel: a second one, started while the first serves, ends at once with a
// message and leaves the first one's channel as it was; one killed with SIGKILL blocks no later start.
TEST_F(EmulatorTest, ASecondEmulatorIsRefusedWhileOneServesAndAKilledOneBlocksNothing) {
    StartEmulator();
    const test::ChildResult second = RunEmulatorProgram({"--device", "TavikScanner:" + hwid + "-C"}, 10s);
    ASSERT_FALSE(second.timedOut) << "the second emulator served";
    EXPECT_TRUE(second.exited);
    EXPECT_EQ(second.exitCode, 1);
    EXPECT_EQ(second.output,
              "tavik-control-emulator: another emulator serves the factory channel TavikFC on this machine; stop it "
              "first\n");
    {
        FactoryClient factory;
        const auto devices = factory.List();
        ASSERT_EQ(devices.size(), 2u) << "the first emulator's list";
        EXPECT_EQ(devices[0].HWIdentification, hwid);
        EXPECT_TRUE(factory.Connect("TavikScanner", hwid));
    }

    const test::ChildResult killed = emulator->Kill();
    ASSERT_TRUE(killed.signaled);
    StartEmulator({"--control-version", "after a kill"});
    FactoryClient factory;
    GetTavikControlVersionCommandParams version;
    EXPECT_TRUE(factory.GetVersion(version));
    EXPECT_EQ(version.ControlVersion, "after a kill");
    EXPECT_EQ(factory.List().size(), 2u);
}

// The one-per-machine lock file has the shared objects' mode: owner-only, unless KELVARON_IPC_MODE widens it.
TEST_F(EmulatorTest, LockFileIsOwnerOnlyUnlessTheModeIsWidened) {
    const std::string lockFile = "/dev/shm/" + std::string(Catalogue::FactoryChannelName) + "-EmulatorLock";
    for (const char* setting : {static_cast<const char*>(nullptr), "0660"}) {
        SCOPED_TRACE(setting == nullptr ? "unset" : setting);
        if (setting != nullptr) setenv("KELVARON_IPC_MODE", setting, 1);
        StartEmulator();
        unsetenv("KELVARON_IPC_MODE");
        struct stat info {};
        ASSERT_EQ(stat(lockFile.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, setting == nullptr ? 0600u : 0660u);
        emulator.reset();
    }
}

// ---- Names another local account made first ----------------------------------------------------------------

constexpr uid_t OwnAccount = 1000;
constexpr uid_t OtherAccount = 65534;

bool BecomeAccount(uid_t account) {
    return setgroups(0, nullptr) == 0 && setgid(account) == 0 && setuid(account) == 0;
}

std::string AccountName(uid_t account) {
    const passwd* entry = getpwuid(account);
    return entry != nullptr ? entry->pw_name : std::to_string(account);
}

// What the emulator run in this working directory wrote to its console logs, and removes them.
std::string TakeConsoleLogs() {
    std::string text;
    const std::filesystem::path logs = "KelvaronLogFiles";
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator it(logs, error), end; !error && it != end; it.increment(error))
        if (it->is_regular_file()) text += test::ReadFile(it->path().string());
    std::filesystem::remove_all(logs, error);
    return text;
}

// Whatever the other account left under the factory channel's names, the emulator of this account ends with a
// message that names the object and that account, and status 1, never with an abort.
TEST_F(EmulatorTest, FactoryNamesAnotherAccountTookFirstEndTheEmulatorWithAMessage) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts";
    const std::string factory = Catalogue::FactoryChannelName;
    const std::string queue = factory + "-ComandMessages(0)";
    const std::string heldBy = "(the name is held by account " + AccountName(OtherAccount) + ")";
    struct Case {
        std::string entry;    // the /dev/shm entry the other account made, empty and 0644
        std::string message;  // what the emulator says
    };
    const Case cases[] = {
        {queue, "Shared memory channel " + queue + " was not created: File exists " + heldBy},
        {queue + "-MC", "Remote memory /" + queue + "-MC could not be set up: File exists " + heldBy},
        {"sem." + queue + "-MCInitMutex", "Remote memory /" + queue + "-MC: the set-up lock could not be taken " + heldBy},
        {factory + "-EmulatorLock",
         "the factory channel " + factory + " cannot be claimed: cannot open /dev/shm/" + factory +
             "-EmulatorLock: Permission denied (the lock file belongs to account " + AccountName(OtherAccount) + ")"},
    };
    chmod(".", 0777);  // the emulator's log is written here by its account
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        const test::ChildResult squat = test::RunInChild([&] {
            if (!BecomeAccount(OtherAccount)) return 2;
            const int file = open(("/dev/shm/" + c.entry).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0600);
            return file >= 0 && fchmod(file, c.entry.find("EmulatorLock") == std::string::npos ? 0644 : 0600) == 0 ? 0 : 3;
        });
        ASSERT_EQ(squat.exitCode, 0) << squat.output;
        const test::ChildResult run = test::RunInChild(
            [] {
                if (!BecomeAccount(OwnAccount)) return 2;
                const char* args[] = {TAVIK_CONTROL_EMULATOR_PATH, nullptr};
                execv(args[0], const_cast<char* const*>(args));
                return 127;  // this build tree is not open to the other account
            },
            20s);
        if (run.exitCode == 127) GTEST_SKIP() << "the emulator cannot be run as account " << OwnAccount;
        ASSERT_FALSE(run.timedOut) << "the emulator served";
        EXPECT_TRUE(run.exited) << run.output;
        EXPECT_EQ(run.exitCode, 1) << run.output;
        const std::string said = run.output + TakeConsoleLogs();
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        test::IpcCleanup(factory).RemoveNow();
    }
}

// An emulator of another account serving the channel is named as such.
TEST_F(EmulatorTest, ASecondEmulatorIsToldWhoseLockHoldsTheChannel) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    const std::string lockFile = "/dev/shm/" + std::string(Catalogue::FactoryChannelName) + "-EmulatorLock";
    // The other account's process holds the lock as an emulator would, until the file "release" appears. It
    // writes "held" here, so the folder is open to it before it starts.
    chmod(".", 0777);
    const pid_t holder = fork();
    if (holder == 0) {
        const int file = BecomeAccount(OtherAccount) ? open(lockFile.c_str(), O_CREAT | O_RDONLY, 0644) : -1;
        if (file < 0 || flock(file, LOCK_EX) != 0) _exit(2);
        std::ofstream("held") << "x";
        test::WaitUntil([] { return std::ifstream("release").good(); }, 20s);
        _exit(0);
    }
    ASSERT_GT(holder, 0);
    const bool held = test::WaitUntil([] { return std::ifstream("held").good(); }, 10s);
    const test::ChildResult second = RunEmulatorProgram({}, 10s);
    std::ofstream("release") << "x";
    int status = 0;
    waitpid(holder, &status, 0);
    ASSERT_TRUE(held) << "the holder ended with status " << status;
    EXPECT_EQ(second.exitCode, 1) << second.output;
    EXPECT_EQ(second.output, "tavik-control-emulator: another emulator serves the factory channel TavikFC on this "
                             "machine (the lock file belongs to account " + AccountName(OtherAccount) +
                             "); stop it first\n");
}

// Each configured fault reaches the client as its status: delay beyond the timeout and silence as Timeout, a
// false answer as Success with false, a command without body as CommandHasNoBody.
TEST_F(EmulatorTest, ConfiguredFaultsReachTheClientAsTheirStatus) {
    StartEmulator({"--fault", "GetTavikControlVersion=delay:3000", "--fault", "MinimizeTavikControl=false",
                   "--fault", "GetDevices=nobody", "--fault", "ConnectTavik=silence"});
    FactoryClient factory(800);
    GetTavikControlVersionCommandParams version;
    EXPECT_FALSE(factory.GetVersion(version));
    EXPECT_EQ(factory.GetVersion->GetLastStatus(), CommandReturnType::Timeout);
    EXPECT_FALSE(factory.Minimize());
    EXPECT_EQ(factory.Minimize->GetLastStatus(), CommandReturnType::Success);
    TavikDeviceInformationInternalArray list;
    EXPECT_FALSE(factory.GetDevices(list));
    EXPECT_EQ(factory.GetDevices->GetLastStatus(), CommandReturnType::CommandHasNoBody);
    ConnectTavikCommandParams params;
    params.Type = "TavikScanner";
    params.HWIdentification = hwid;
    EXPECT_FALSE(factory.ConnectTavik(params));
    EXPECT_EQ(factory.ConnectTavik->GetLastStatus(), CommandReturnType::Timeout);
}

}  // namespace
}  // namespace kel
