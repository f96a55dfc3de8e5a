/*
 * Links one Device with other processes through a command channel named after its hardware
 * identification. The constructor makes the commands and gives five of them bodies that forward to
 * Device; Init then opens the channel, registers the commands, builds the frame ring and the
 * feature pairs on the same manager, and registers the services last. Requests reach Device
 * through those bodies. Close undoes all of it and is shared by DeInit, the destructor and a
 * failed Init. StateMutex guards the shared pointers, which are copied or moved out under the lock
 * so that the manager is called without holding it.
 */
#include "NewTavikAPI/internal/TavikCommunicationTools.h"

#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/Tavik.h"
#include "NewTavikAPI/TavikFactory.h"

namespace kel {
namespace api {

namespace Catalogue = TavikCommandCatalogue;
using kel::Interprocess::CommandManager;

namespace {

constexpr std::size_t MaxHardwareIdentificationLength = 128;
constexpr std::uint64_t FrameRingSize = 5;

}  // namespace

// The identification becomes part of the channel name and of the ring's name, so separators and
// control characters are refused. The length is counted in bytes: 128 pass, 129 do not, and a
// multi-byte character uses up several.
bool IsUsableHardwareIdentification(const std::string& HWIdentification) {
    if (HWIdentification.empty() || HWIdentification.size() > MaxHardwareIdentificationLength) return false;
    for (const char c : HWIdentification) {
        // Compared as unsigned because plain char may be signed: the byte 0xC3 would then be -61,
        // fall below 0x20 and be refused as a control character. As 195 it passes, so non-ASCII
        // text is accepted.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7f) return false;
    }
    return true;
}

TavikCommunicationTools::TavikCommunicationTools(bool IsServer, Tavik& Device)
    : StartAcquisitionCommand(Catalogue::MakeCommand(Catalogue::StartAcquisition)),
      StopAcquisitionCommand(Catalogue::MakeCommand(Catalogue::StopAcquisition)),
      SoftwareTriggerCommand(Catalogue::MakeCommand(Catalogue::SoftwareTrigger)),
      LockGUICommand(Catalogue::MakeCommand(Catalogue::LockGUI)),
      UnlockGUICommand(Catalogue::MakeCommand(Catalogue::UnlockGUI)),
      LogOutCommand(Catalogue::MakeCommand(Catalogue::LogOut)),
      GetHWStatusCommand(Catalogue::MakeCommand(Catalogue::GetHWStatus)),
      IsServer(IsServer),
      Device(Device),
      SetRawSettingsCommand(Catalogue::MakeCommand(Catalogue::SetRawSettings)),
      SetRawStructureCommand(Catalogue::MakeCommand(Catalogue::SetRawStructure)),
      GetRawSettingsCommand(Catalogue::MakeCommand(Catalogue::GetRawSettings)),
      GetRawStructureCommand(Catalogue::MakeCommand(Catalogue::GetRawStructure)),
      GetRawLastDataCommand(Catalogue::MakeCommand(Catalogue::GetRawLastData)) {
    // The bodies capture this, so they are valid only while this object stays alive at the same
    // address. The GUI lock commands and the raw commands are given no body here.
    StartAcquisitionCommand->Body = [this](StartAcquisitionCommandParams& p) { return StartAcquisitionBody(p); };
    StopAcquisitionCommand->Body = [this](StopAcquisitionCommandParams& p) { return StopAcquisitionBody(p); };
    LogOutCommand->Body = [this](LogOutCommandParams& p) { return LogOutBody(p); };
    SoftwareTriggerCommand->Body = [this](SoftwareTriggerCommandParams& p) { return SoftwareTriggerBody(p); };
    GetHWStatusCommand->Body = [this](GetHWStatusCommandParams& p) { return GetHWStatusBody(p); };
}

TavikCommunicationTools::~TavikCommunicationTools() { Close(); }

// Returns true only when every step up to RegisterServices succeeded. A call while Ready is set
// returns false and leaves the running connection alone; a failure after the manager was requested
// goes through DeInit, so no half-built state stays in the members.
bool TavikCommunicationTools::Init(const std::string& HWIdentification,
                                   kel::Interprocess::OperationTimeout Timeout) {
    TraceScope("");
    if (Ready || !IsUsableHardwareIdentification(HWIdentification)) return false;
    TavikFactory factory;
    // Held in a local until the ring exists as well; until it is stored, GetOutputConnectionsCount
    // and EndedControlProcess still return 0.
    std::shared_ptr<CommandManager> manager = CommandManager::Create(
        IsServer, Catalogue::DeviceChannelName(HWIdentification), Timeout, factory.isInDebugMode());
    if (!manager) {
        DeInit(false);
        return false;
    }
    // A refused registration is reported by the manager and does not stop the set-up.
    manager->RegisterCommand(StartAcquisitionCommand);
    manager->RegisterCommand(StopAcquisitionCommand);
    manager->RegisterCommand(SoftwareTriggerCommand);
    manager->RegisterCommand(LogOutCommand);
    manager->RegisterCommand(GetHWStatusCommand);
    manager->RegisterCommand(LockGUICommand);
    manager->RegisterCommand(UnlockGUICommand);
    manager->RegisterCommand(GetRawSettingsCommand);
    manager->RegisterCommand(GetRawStructureCommand);
    manager->RegisterCommand(SetRawSettingsCommand);
    manager->RegisterCommand(SetRawStructureCommand);
    manager->RegisterCommand(GetRawLastDataCommand);

    auto ring = std::make_shared<CommunicationDataBufferManager>(
        "Tavik-DataBufferManager(" + HWIdentification + ")", manager,
        [this](const FrameCommunicationStruct& descriptor) { NewFrameArrived(descriptor); }, FrameRingSize,
        factory.isInDebugMode());
    {
        // The manager, the ring and all pairs are stored under one lock, so a reader never sees
        // only some of them. RegisterServices is called after the lock is released.
        std::lock_guard<std::mutex> lock(StateMutex);
        Manager = manager;
        BufferManager = ring;
        ResolutionCommands = std::make_shared<TavikCommunicationFeatureCommands<TavikSize, TavikSizeInternal>>(
            IsServer, manager, Device.Resolution);
        CapturingModeCommands =
            std::make_shared<TavikCommunicationFeatureCommands<TavikCapturingMode, TavikCapturingModeInternal>>(
                IsServer, manager, Device.CapturingMode);
        CapturingSettingsCommands = std::make_shared<
            TavikCommunicationFeatureCommands<TavikCapturingSettings, TavikCapturingSettingsInternal>>(
            IsServer, manager, Device.CapturingSettings);
        TriggerModeCommands =
            std::make_shared<TavikCommunicationFeatureCommands<TavikTriggerMode, TavikTriggerModeInternal>>(
                IsServer, manager, Device.TriggerMode);
        TimeoutCommands = std::make_shared<TavikCommunicationFeatureCommands<TavikTimeout, TavikTimeoutInternal>>(
            IsServer, manager, Device.Timeout);
        ProcessingSettingsCommands = std::make_shared<
            TavikCommunicationFeatureCommands<TavikProcessingSettings, TavikProcessingSettingsInternal>>(
            IsServer, manager, Device.ProcessingSettings);
        OutputSettingsCommands =
            std::make_shared<TavikCommunicationFeatureCommands<FrameOutputSettings, FrameOutputSettingsInternal>>(
                IsServer, manager, Device.OutputSettings);
        SupportedCapturingModesCommands = std::make_shared<TavikCommunicationFeatureCommands<
            std::vector<TavikCapturingMode>, TavikSupportedCapturingModesInternal>>(IsServer, manager,
                                                                                     Device.SupportedCapturingModes);
        HardwareIdentificationCommands =
            std::make_shared<TavikCommunicationFeatureCommands<std::string, HardwareIdentificationInternal>>(
                IsServer, manager, Device.HardwareIdentification);
    }
    if (manager->RegisterServices()) {
        // Set last: until then GetBufferManager returns null although the ring is already stored.
        Ready = true;
        return true;
    }
    // Drops this function's own references first; otherwise the manager and the ring would outlive
    // the Close called by DeInit and last until this function returns.
    manager.reset();
    ring.reset();
    DeInit(false);
    return false;
}

// The log-out has to come before Close, which gives up the manager: afterwards the connection
// count is 0. For the same reason a second DeInit(true) sends no further log-out. It is sent only
// with exactly one output connection, not with 0 or 2, and its result does not affect the closing.
void TavikCommunicationTools::DeInit(bool LogOutDevice) {
    TraceScope("");
    if (LogOutDevice && GetOutputConnectionsCount() == 1) {
        LogOutCommandParams params;
        LogOutCommand(params);
    }
    Close();
}

// May be called repeatedly: the moves leave the members null, so a later call, such as the
// destructor's after DeInit, finds nothing to release.
void TavikCommunicationTools::Close() {
    std::shared_ptr<CommandManager> manager;
    std::shared_ptr<CommunicationDataBufferManager> ring;
    std::vector<std::shared_ptr<void>> pairs;
    {
        std::lock_guard<std::mutex> lock(StateMutex);
        Ready = false;
        manager = std::move(Manager);
        ring = std::move(BufferManager);
        // Held as shared_ptr<void>, pairs of different types fit in one vector, and each still
        // destroys its object with the right type.
        pairs = {std::move(ResolutionCommands),         std::move(CapturingModeCommands),
                 std::move(CapturingSettingsCommands),  std::move(TriggerModeCommands),
                 std::move(TimeoutCommands),            std::move(ProcessingSettingsCommands),
                 std::move(OutputSettingsCommands),     std::move(SupportedCapturingModesCommands),
                 std::move(HardwareIdentificationCommands)};
    }
    // No request body may run on a pair or on the ring while they go.
    if (manager) manager->IgnoreAllExternalRequests();
    // The lock is already released here, so a thread calling GetBufferManager or
    // GetOutputConnectionsCount does not wait for the teardown. The pairs and the ring were built
    // on the manager, so its reference is given up last.
    for (auto& pair : pairs) pair.reset();
    ring.reset();
    manager.reset();
}

// The local copy keeps the manager alive during the call even if Close runs at the same time.
// Without a manager the count is 0.
int TavikCommunicationTools::GetOutputConnectionsCount() const {
    std::shared_ptr<CommandManager> manager;
    {
        std::lock_guard<std::mutex> lock(StateMutex);
        manager = Manager;
    }
    return manager ? manager->GetOutputConnectionsCount() : 0;
}

// Gives the server's process id once the manager reports the server gone; 0 means that it is not
// gone or that there is no manager.
long long TavikCommunicationTools::EndedControlProcess() const {
    std::shared_ptr<CommandManager> manager;
    {
        std::lock_guard<std::mutex> lock(StateMutex);
        manager = Manager;
    }
    return manager && manager->IsServerGone() ? manager->GetServerProcessId() : 0;
}

// The caller shares ownership, so a ring obtained here can outlive Close.
std::shared_ptr<CommunicationDataBufferManager> TavikCommunicationTools::GetBufferManager() const {
    std::lock_guard<std::mutex> lock(StateMutex);
    return Ready ? BufferManager : nullptr;
}

bool TavikCommunicationTools::StartAcquisitionBody(StartAcquisitionCommandParams&) {
    return Device.StartTavikAcquisition();
}

bool TavikCommunicationTools::StopAcquisitionBody(StopAcquisitionCommandParams&) {
    return Device.StopTavikAcquisition();
}

int TavikCommunicationTools::SoftwareTriggerBody(SoftwareTriggerCommandParams& params) {
    return Device.TriggerDeviceFrame(params.WaitForAccept, params.WaitForGrabbingEnd);
}

bool TavikCommunicationTools::LogOutBody(LogOutCommandParams&) { return Device.LogOut(); }

bool TavikCommunicationTools::GetHWStatusBody(GetHWStatusCommandParams& params) {
    // Device works on the public types while the parameters carry the internal ones, hence the
    // locals. They start from the incoming values and are written back even when the call returns
    // false, so the result must be checked before the values are used.
    TavikStatus status = params.Status;
    TavikTriggerMode mode = params.TriggerMode;
    const bool result = Device.GetHWStatus(status, mode);
    params.Status = TavikStatusInternal(status);
    params.TriggerMode = TavikTriggerModeInternal(mode);
    return result;
}

void TavikCommunicationTools::NewFrameArrived(const FrameCommunicationStruct&) {}

}  // namespace api
}  // namespace kel
