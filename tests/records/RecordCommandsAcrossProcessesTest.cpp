// Wire records through typed commands between two processes: the peer (this binary re-launched) serves the
// commands as the control application would, the test calls them as the library does.
#include "Common/InterprocessTools/InterprocessCommand.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/internal/TavikCommandRecords.h"
#include "NewTavikAPI/internal/TavikCommunicationBuffer.h"
#include "NewTavikAPI/internal/TavikFeatureTypesInternal.h"
#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>

namespace {

using namespace kel::api;
using namespace kel::Interprocess;

// The commands both sides declare; the serving side binds bodies that act like the control application.
struct RecordCommands {
    // The parameters are non-const references: what a serving body leaves in a record is what the
    // caller finds in it after the call.
    PCommand<bool(TavikDeviceInformationInternalArray&)> GetDevices;
    PCommand<int(SoftwareTriggerCommandParams&)> SoftwareTrigger;
    PCommand<bool(TavikTriggerModeInternal&, TavikTriggerModeInternal&, FeatureErrorCodeInternal&)> GetTriggerMode;
    PCommand<bool(FrameCommunicationStruct&)> EchoFrameDescriptor;
    PCommand<void()> Quit;

    // Each PCommand can be used as soon as it is default constructed, so only the names are set
    // here. Client and server both build this struct, which keeps names and signatures equal on
    // the two sides.
    RecordCommands() {
        GetDevices->SetName("GetDevices");
        SoftwareTrigger->SetName("SoftwareTrigger");
        GetTriggerMode->SetName("GetTriggerMode");
        EchoFrameDescriptor->SetName("EchoFrameDescriptor");
        Quit->SetName("Quit");
    }

    // Stops at the first refused command, leaving the later ones unregistered, so callers must
    // treat false as a failed setup. Both sides call it before RegisterServices.
    bool RegisterOn(CommandManager& manager) {
        return manager.RegisterCommand(GetDevices) && manager.RegisterCommand(SoftwareTrigger) &&
               manager.RegisterCommand(GetTriggerMode) && manager.RegisterCommand(EchoFrameDescriptor) &&
               manager.RegisterCommand(Quit);
    }
};

// A discovery refresh lists 40 devices (an answer far beyond the 739 bytes that fit in the message), otherwise 2.
bool ServeGetDevices(TavikDeviceInformationInternalArray& list) {
    // The caller's flag picks the size of the answer, so one command covers both ways an answer
    // can travel.
    const int count = list.RefreshDeviceDiscovery ? 40 : 2;
    list.DeviceList.clear();
    for (int index = 0; index < count; ++index) {
        TavikDeviceInformationInternal entry;
        entry.Name = "Tavik " + std::to_string(index);
        entry.Type = TavikDeviceType::TavikScanner;
        entry.HWIdentification = "1711-" + std::to_string(1000 + index);
        entry.Status.Attached = true;
        // Even entries are ready. The last entry is number 1 or 39, both odd, so the test expects
        // Ready to be false there.
        entry.Status.Ready = index % 2 == 0;
        entry.FirmwareVersion = "4.2." + std::to_string(index);
        list.DeviceList.push_back(entry);
    }
    return true;
}

// Reports what it read as a number and turns both flags over.
int ServeSoftwareTrigger(SoftwareTriggerCommandParams& trigger) {
    // Each flag gets its own decimal digit: accept false and grabbing end true give 100 + 0 + 1 =
    // 101, and both true would give 111. The sum is taken before the flags are turned over, so it
    // shows what arrived.
    const int seen = 100 + 10 * trigger.WaitForAccept + trigger.WaitForGrabbingEnd;
    trigger.WaitForAccept = !trigger.WaitForAccept;
    trigger.WaitForGrabbingEnd = !trigger.WaitForGrabbingEnd;
    return seen;
}

// Fills all three records and still returns false, so the caller can tell a body's negative answer
// from a call that failed. One mode is set through the enumerator and the other as plain text,
// which covers both ways into the record.
bool ServeGetTriggerMode(TavikTriggerModeInternal& in, TavikTriggerModeInternal& out, FeatureErrorCodeInternal& error) {
    in = TavikTriggerModeInternal(TavikTriggerMode(TavikTriggerMode::Hardware));
    out.TriggerMode = "Software";
    error.Message = "Feature can not be read";
    return false;
}

// Changes a field of the descriptor itself and one in each of two nested records, so a part that
// was not written back would show. FrameId 41 becomes 42 and FrameIndex 21 becomes 42.
bool ServeEchoFrameDescriptor(FrameCommunicationStruct& descriptor) {
    descriptor.FrameId += 1;
    descriptor.Info.FrameIndex *= 2;
    descriptor.Texture.ElementName += "!";
    return !descriptor.Empty();
}

// Runs in the re-launched process, with the channel name as its first argument. The exit code
// tells the test how it ended: 0 after Quit, 2 when registration failed, 3 when no Quit came
// within 30 seconds.
KEL_TEST_ROLE(record_server) {
    RecordCommands commands;
    // Atomic because the role's own thread polls it below while the Quit body sets it during a
    // call.
    std::atomic<bool> quit{false};
    commands.GetDevices->Body = ServeGetDevices;
    commands.SoftwareTrigger->Body = ServeSoftwareTrigger;
    commands.GetTriggerMode->Body = ServeGetTriggerMode;
    commands.EchoFrameDescriptor->Body = ServeEchoFrameDescriptor;
    // Only raises the flag. The teardown is left to the role's thread, so the manager is not
    // destroyed from within a body it is serving.
    commands.Quit->Body = [&quit] { quit = true; };
    auto manager = CommandManager::Create(true, args.at(0), OperationTimeout(5000), false);
    if (!commands.RegisterOn(*manager) || !manager->RegisterServices()) {
        std::cout << "failed" << std::endl;
        return 2;
    }
    // Printed only after the services are registered, because the test starts its client as soon
    // as it sees this word. The flush in endl matters: buffered text would keep the test waiting.
    std::cout << "ready" << std::endl;
    // The limit ends the peer even if the test stops early at a failed assertion and never sends
    // Quit.
    kel::test::WaitUntil([&] { return quit.load(); }, std::chrono::seconds(30));
    manager->IgnoreAllExternalRequests();
    manager.reset();
    return quit ? 0 : 3;
}

class RecordCommandsAcrossProcesses : public kel::test::IpcTest {
protected:
    RecordCommandsAcrossProcesses() : IpcTest("krec") {}
    // Initialised after the base class, so IpcName() already belongs to a constructed IpcTest.
    const std::string& channel = IpcName();
};

TEST_F(RecordCommandsAcrossProcesses, RecordsArriveAndComeBackAsTheServerLeftThem) {
    kel::test::PeerProcess server("record_server", {channel});
    ASSERT_TRUE(server.WaitForOutput("ready")) << server.Output();
    RecordCommands commands;
    auto client = CommandManager::Create(false, channel, OperationTimeout(5000), false);
    ASSERT_TRUE(commands.RegisterOn(*client));
    ASSERT_TRUE(client->RegisterServices());

    // Device lists: small in the message, large through the peer's memory.
    for (const bool refresh : {false, true}) {
        // A fresh list for each pass, so entries left from the small answer cannot be mistaken for
        // part of the large one.
        TavikDeviceInformationInternalArray list;
        list.RefreshDeviceDiscovery = refresh;
        EXPECT_TRUE(commands.GetDevices(list));
        EXPECT_EQ(commands.GetDevices->GetLastStatus(), CommandReturnType::Success);
        ASSERT_EQ(list.DeviceList.size(), refresh ? 40u : 2u);
        const TavikDeviceInformationInternal& last = list.DeviceList.back();
        const int index = refresh ? 39 : 1;
        EXPECT_EQ(last.Name, "Tavik " + std::to_string(index));
        EXPECT_EQ(static_cast<TavikDeviceType::Value>(last.Type), TavikDeviceType::TavikScanner);
        EXPECT_EQ(last.HWIdentification, "1711-" + std::to_string(1000 + index));
        EXPECT_TRUE(last.Status.Attached);
        EXPECT_FALSE(last.Status.Ready);
        EXPECT_EQ(last.FirmwareVersion, "4.2." + std::to_string(index));
        EXPECT_EQ(list.ClassVersion, 0);
        // The body never writes this flag, so it must come back exactly as it was sent.
        EXPECT_EQ(list.RefreshDeviceDiscovery, refresh);
    }

    // The trigger record: both flags reach the server (class version 1) and come back turned over.
    SoftwareTriggerCommandParams trigger;
    trigger.WaitForAccept = false;
    trigger.WaitForGrabbingEnd = true;
    // 101 is 100 + 10 * 0 + 1: the server saw accept as false and grabbing end as true.
    EXPECT_EQ(commands.SoftwareTrigger(trigger), 101);
    EXPECT_TRUE(trigger.WaitForAccept);
    EXPECT_FALSE(trigger.WaitForGrabbingEnd);
    EXPECT_EQ(trigger.ClassVersion, 1);

    // A feature-shaped call: three records, all written back; the body's false result is the call's result.
    TavikTriggerModeInternal in, out;
    FeatureErrorCodeInternal error;
    EXPECT_FALSE(commands.GetTriggerMode(in, out, error));
    // The status speaks for the transport and the result for the body, so false together with
    // Success means the server was reached and answered no.
    EXPECT_EQ(commands.GetTriggerMode->GetLastStatus(), CommandReturnType::Success);
    EXPECT_EQ(in.TriggerMode, "Hardware");
    // Converting the record back to the public type shows that the text "Software" written by the
    // server maps to the enumerator.
    EXPECT_EQ(static_cast<TavikTriggerMode::Value>(static_cast<TavikTriggerMode>(out)), TavikTriggerMode::Software);
    EXPECT_EQ(error.Message, "Feature can not be read");

    FrameCommunicationStruct descriptor;
    descriptor.FrameId = 41;
    descriptor.Info.FrameIndex = 21;
    descriptor.Info.SensorZAxis = Point3_64f(0.0, -1.0, 0.5);
    descriptor.Texture.ElementName = "float32C1";
    descriptor.Texture.Size = TavikSize(640, 480);
    descriptor.Texture.IsEmpty = false;
    // 640 * 480 pixels of one 4-byte float make 1228800 bytes. Only the description of the texture
    // travels here, no pixels.
    descriptor.Texture.DataSize = 1228800;
    EXPECT_TRUE(commands.EchoFrameDescriptor(descriptor));
    EXPECT_EQ(descriptor.FrameId, 42);
    EXPECT_EQ(descriptor.Info.FrameIndex, 42u);
    EXPECT_EQ(static_cast<double>(descriptor.Info.SensorZAxis.y), -1.0);
    EXPECT_EQ(descriptor.Texture.ElementName, "float32C1!");
    EXPECT_EQ(descriptor.Texture.DataSize, 1228800u);
    // The point cloud was never filled in, so its default empty state must survive the round trip.
    EXPECT_TRUE(descriptor.PointCloud.IsEmpty);

    commands.Quit();
    EXPECT_EQ(commands.Quit->GetLastStatus(), CommandReturnType::Success);
    client.reset();
    const kel::test::ChildResult ended = server.Wait(std::chrono::seconds(10));
    EXPECT_TRUE(ended.exited) << server.Output();
    // Zero means that the peer left because of Quit, not because its 30 seconds ran out, which
    // would give 3.
    EXPECT_EQ(ended.exitCode, 0);
}

}  // namespace
