#include "NewTavikAPI/Tavik.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "NewTavikAPI/internal/TavikCommunicationTools.h"
#include "NewTavikAPI/internal/TavikFactoryTools.h"
#include "NewTavikAPI/TavikFactory.h"
#include "NewTavikAPI/TavikScanner.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace kel {
namespace api {

namespace {

const char* const AlreadyConnected = "Tavik HW is already connected";
const char* const ConnectRefused =
    "Can not establish connection to Tavik Control. The camera could be occupied or not connected";
const char* const ChannelNotOpened = "Failed to initialize connection to Tavik Control";
const char* const HookFailed = "Internal connection subroutine was unsuccessful";
const char* const NotConnected = "Tavik is not connected";
const char* const NotAcquiring = "Tavik is not in acquisition mode";
const char* const DeviceNotConnected = "Tavik device is not connected";
constexpr long long DeviceChannelTimeoutMs = 10000;
constexpr auto FramePollPeriod = std::chrono::milliseconds(5);
// A live peer holds a slot lock's own mutex, and the announcing thread the ring's mutex, for moments only: a frame
// call whose deadline has passed still gives them this long, once per call whatever the number of maps, stored
// frames and locks, so that a preempted holder does not fail the read.
constexpr auto FrameLockGrace = std::chrono::milliseconds(2);

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// True when the control application that serves the device channel has ended; the console says so once.
bool ControlEnded(const TavikCommunicationTools& tools) {
    const long long pid = tools.EndedControlProcess();
    if (pid == 0) return false;
    ReportControlEnded(pid);
    return true;
}

}  // namespace

Tavik::Tavik() : CommunicationTools(new TavikCommunicationTools(false, *this)) {
    TraceScope("");
    Resolution.Enable(true, false);
    Resolution.DisableDefaultControl();
    Timeout.Enable(true, true);
    Timeout.DisableDefaultControl();
    Timeout = TavikTimeout(TavikTimeout::Infinity);
}

Tavik::~Tavik() {
    TraceScope("");
    if (isConnected()) Disconnect(false);
    delete CommunicationTools;
}

TavikDeviceType Tavik::GetType() const {
    return dynamic_cast<const TavikScanner*>(this) ? TavikDeviceType::TavikScanner : TavikDeviceType::NoValue;
}

bool Tavik::CanConnect() {
    TraceScope("");
    return TavikFactory().CanConnect(HardwareIdentification.GetValue());
}

bool Tavik::Connect() {
    TraceScope("");
    return ConnectWith("");
}

bool Tavik::ConnectIPv4(const std::string& IP) {
    TraceScope("");
    return ConnectWith(IP);
}

bool Tavik::ConnectWith(const std::string& IP) {
    std::lock_guard<std::mutex> lock(ConnectionMutex);
    if (isConnected()) return true;
    if (!CanConnect()) {
        ErrorMessage(AlreadyConnected);
        return false;
    }
    const std::string hwid = HardwareIdentification.GetValue();
    // The identification names the device channel's shared objects here and in the control application.
    if (!IsUsableHardwareIdentification(hwid)) {
        ErrorMessage(ConnectRefused);
        return false;
    }
    {
        TavikFactory factory;
        const std::string type = GetType();
        const bool accepted = IP.empty() ? factory.ConnectTavik(type, hwid) : factory.ConnectTavik(type, hwid, IP);
        if (!accepted) {
            ErrorMessage(ConnectRefused);
            return false;
        }
    }
    if (!CommunicationTools->Init(hwid, DeviceChannelTimeoutMs)) {
        ErrorMessage(ChannelNotOpened);
        return false;
    }
    *DefaultKelvaronConsole::GetConsole() << "[rgbi0101]" << "TavikTest Init OK" << std::endl;
    if (ConnectTavik()) {
        SyncHWStatus();
        Status.Connected = true;
        return true;
    }
    ErrorMessage(HookFailed);
    Status.Connected = false;
    // Released at once: kept open, the channel would hold its name in this process, and neither this object nor
    // a new one of that identification could connect while this one lives.
    CommunicationTools->DeInit(false);
    return false;
}

bool Tavik::Disconnect(bool LogOutDevice) {
    TraceScope("");
    std::lock_guard<std::mutex> lock(ConnectionMutex);
    if (GetType() == TavikDeviceType::NoValue) ErrorMessage("Add Disconnect call to Inherited class Destructor");
    if (!isConnected()) return true;
    if (Status.Acquiring) StopAcquisition();
    // A device class that refuses to let go stays connected, its channel open.
    if (!DisconnectTavik(LogOutDevice)) return false;
    // The channel is released also when the control application has gone (no output connection left): kept, it
    // would hold the channel's name in this process, and no new device of that identification could connect
    // while this object lives. "LogOut" is sent only while the control application is reachable.
    CommunicationTools->DeInit(LogOutDevice);
    Status.Connected = false;
    Status.Acquiring = false;
    return true;
}

bool Tavik::ConnectTavik() {
    ErrorMessage("Function is not implemented!");
    return false;
}

bool Tavik::DisconnectTavik(bool) {
    ErrorMessage("Function is not implemented or Disconnect was not called in Destructor!");
    return false;
}

bool Tavik::StartAcquisition() {
    TraceScope("");
    if (!isConnected()) {
        ErrorMessage(NotConnected);
        return false;
    }
    SyncHWStatus();
    if (Status.Acquiring) return true;
    if (!CommunicationTools->isReady()) {
        Status.Acquiring = false;
        return false;
    }
    StartAcquisitionCommandParams params;
    Status.Acquiring = CommunicationTools->StartAcquisitionCommand(params);
    if (!Status.Acquiring) ControlEnded(*CommunicationTools);
    return Status.Acquiring;
}

bool Tavik::StopAcquisition() {
    TraceScope("");
    if (!isConnected()) {
        ErrorMessage(NotConnected);
        return false;
    }
    SyncHWStatus();
    if (!Status.Acquiring) return true;
    if (!CommunicationTools->isReady()) return false;
    StopAcquisitionCommandParams params;
    if (!CommunicationTools->StopAcquisitionCommand(params)) {
        ControlEnded(*CommunicationTools);
        return false;
    }
    Status.Acquiring = false;
    return true;
}

int Tavik::TriggerFrame(bool WaitForAccept, bool WaitForGrabbingEnd) {
    TraceScope("");
    if (!isConnected()) {
        ErrorMessage(NotConnected);
        return -1;
    }
    if (!isAcquiring()) {
        ErrorMessage(NotAcquiring);
        return -1;
    }
    if (!CommunicationTools->isReady()) return -1;
    SoftwareTriggerCommandParams params;
    params.WaitForAccept = WaitForAccept;
    params.WaitForGrabbingEnd = WaitForGrabbingEnd;
    const int frameId = CommunicationTools->SoftwareTriggerCommand(params);
    if (CommunicationTools->SoftwareTriggerCommand->GetLastStatus()) return frameId;
    ControlEnded(*CommunicationTools);
    return -1;
}

bool Tavik::StartTavikAcquisition() {
    Status.Acquiring = true;
    return true;
}

bool Tavik::StopTavikAcquisition() {
    Status.Acquiring = false;
    return true;
}

bool Tavik::LogOut() { return false; }

int Tavik::TriggerDeviceFrame(bool, bool) { return -1; }

bool Tavik::SetResolution(const TavikSize&, TavikFeature<TavikSize>& feature) {
    feature.SetErrorMessage("Can't set Resolution - You need to set one of SupportedCapturingModes");
    return false;
}

TavikSize Tavik::GetResolution(TavikFeature<TavikSize>& feature) {
    if (!CapturingMode.CanGet()) {
        feature.SetErrorMessage("Can't get Resolution");
        return TavikSize();
    }
    return CapturingMode.GetValue().Resolution;
}

bool Tavik::SetTimeout(const TavikTimeout& value, TavikFeature<TavikTimeout>& feature) {
    if (value.isNum() || static_cast<int>(value) == TavikTimeout::Infinity) {
        feature.SetStoredValue(value);
        return true;
    }
    feature.SetErrorMessage("Specific value can not be stored");
    return false;
}

TavikTimeout Tavik::GetTimeout(TavikFeature<TavikTimeout>& feature) { return feature.GetStoredValue(); }

template <class Accept>
PFrame Tavik::PollFrames(TavikTimeout Timeout, Accept&& accept) {
    const Clock::time_point start = Clock::now();
    const int limit = Timeout;
    // Every wait inside the ring (its mutex, the slot locks) ends by this deadline, or by the one grace after the
    // call's start when that is later.
    const Clock::time_point deadline =
        limit == TavikTimeout::Infinity ? Clock::time_point::max() : start + std::chrono::milliseconds(limit);
    const Clock::time_point lockDeadline = std::max(deadline, start + FrameLockGrace);
    for (;;) {
        if (const auto ring = CommunicationTools->GetBufferManager()) {
            while (PFrame frame = ring->ReadFrame(lockDeadline)) {
                if (accept(*frame)) return frame;
            }
        }
        // No frame comes any more once the control application has ended.
        if (ControlEnded(*CommunicationTools)) return PFrame();
        if (limit != TavikTimeout::Infinity && MillisecondsSince(start) > limit) return PFrame();
        // The last pause ends at the deadline, so that the call returns by it.
        const Clock::duration left = std::max(deadline - Clock::now(), Clock::duration::zero());
        std::this_thread::sleep_for(std::min<Clock::duration>(FramePollPeriod, left));
    }
}

PFrame Tavik::GetFrame(TavikTimeout Timeout) {
    TraceScope("");
    if (!isConnected()) {
        ErrorMessage(DeviceNotConnected);
        return PFrame();
    }
    if (!EvaluateTimeout(Timeout)) return PFrame();
    return PollFrames(Timeout, [](const Frame&) { return true; });
}

PFrame Tavik::GetFrame(TavikTimeout Timeout, double& RealDuration, bool PrintError) {
    TraceScope("");
    const Clock::time_point start = Clock::now();
    PFrame frame;
    if (!isConnected()) {
        if (PrintError) ErrorMessage(DeviceNotConnected);
    } else if (EvaluateTimeout(Timeout)) {
        frame = PollFrames(Timeout, [](const Frame&) { return true; });
    }
    RealDuration = MillisecondsSince(start);
    return frame;
}

PFrame Tavik::GetSpecificFrame(int FrameID, TavikTimeout Timeout) {
    TraceScope("");
    if (!isConnected()) {
        ErrorMessage(DeviceNotConnected);
        return PFrame();
    }
    if (!EvaluateTimeout(Timeout)) return PFrame();
    return PollFrames(Timeout, [FrameID](const Frame& frame) {
        return static_cast<int>(static_cast<uint32_t>(frame.Info.FrameIndex)) == FrameID;
    });
}

int Tavik::ClearBuffer() {
    TraceScope("");
    if (!isConnected()) {
        ErrorMessage(DeviceNotConnected);
        return 0;
    }
    const auto ring = CommunicationTools->GetBufferManager();
    return ring ? ring->ClearBuffer() : 0;
}

bool Tavik::LockGUI() {
    TraceScope("");
    if (!CommunicationTools->isReady()) return false;
    LockGUICommandParams params;
    return CommunicationTools->LockGUICommand(params);
}

bool Tavik::UnlockGUI() {
    TraceScope("");
    if (!CommunicationTools->isReady()) return false;
    UnlockGUICommandParams params;
    return CommunicationTools->UnlockGUICommand(params);
}

bool Tavik::GetHWStatus(TavikStatus& status, TavikTriggerMode& triggerMode) {
    TraceScope("");
    if (!isConnected() || !CommunicationTools->isReady()) return false;
    GetHWStatusCommandParams params;
    params.Status = TavikStatusInternal(status);
    params.TriggerMode = TavikTriggerModeInternal(triggerMode);
    const bool answered = CommunicationTools->GetHWStatusCommand(params);
    status = static_cast<const TavikStatus&>(params.Status);
    triggerMode = static_cast<TavikTriggerMode>(params.TriggerMode);
    if (!answered) {
        ControlEnded(*CommunicationTools);
        return false;
    }
    status.Connected = Status.Connected;
    return true;
}

bool Tavik::SyncHWStatus() {
    TavikStatus status;
    TavikTriggerMode mode;
    if (!GetHWStatus(status, mode)) return false;
    Status.Acquiring = status.Acquiring;
    Status.Attached = status.Attached;
    TriggerMode.SetStoredValue(mode);
    return true;
}

// ---------------------------------------------------------------------------------------------------------
// PTavik

PTavik& PTavik::operator=(const std::shared_ptr<Tavik>& device) {
    Device = device;
    return *this;
}

PTavik& PTavik::operator=(const PTavik& other) {
    Device = other.Device;
    return *this;
}

Tavik* PTavik::operator->() const {
    if (!Device) throw std::logic_error("PTavik: the handle holds no device");
    return Device.get();
}

void PTavik::Reset() { Device.reset(); }

}  // namespace api
}  // namespace kel
