// The client side of a device channel "TavikCM(" + hardware identification + ")": its command manager, the
// device commands, the frame ring through which frames arrive, and the nine feature command pairs through which
// the device's settings are read and written. Init opens all of this when the device connects, DeInit closes it.
// Five device commands carry bodies that forward a peer's request to the owning device (server role).
//
// Safe to use from several threads: the frame ring and the pairs are handed out as shared pointers taken under
// a mutex, so closing the channel never frees one that another thread is using, and the manager stops serving
// requests (waiting for running ones) before the pairs or the ring go.
#pragma once

#include "Common/InterprocessTools/InterprocessCommand.h"
#include "Common/InterprocessTools/OperationStatus.h"
#include "NewTavikAPI/internal/TavikCommandCatalogue.h"
#include "NewTavikAPI/internal/TavikCommandRecords.h"
#include "NewTavikAPI/internal/TavikCommunicationBuffer.h"
#include "NewTavikAPI/internal/TavikCommunicationFeatureCommands.h"
#include "NewTavikAPI/internal/TavikFrameRing.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kel {
namespace Interprocess {
class CommandManager;
}
namespace api {

class Tavik;

// A hardware identification may become part of shared-object names: it must not be empty, must have at most
// 128 characters and must hold no '/', '\\' or control character.
bool IsUsableHardwareIdentification(const std::string& HWIdentification);

class TavikCommunicationTools {
public:
    using SimpleArrayWrapperString = kel::api::SimpleArrayWrapperString;
    template <class T, class I>
    using PPair = std::shared_ptr<TavikCommunicationFeatureCommands<T, I>>;

    // Closed; makes the twelve device commands (named, timed, the five bodies bound).
    TavikCommunicationTools(bool IsServer, Tavik& Device);
    // Makes the manager stop serving requests (waiting for running ones) before anything is released; sends
    // nothing.
    ~TavikCommunicationTools();
    TavikCommunicationTools(const TavikCommunicationTools&) = delete;
    TavikCommunicationTools& operator=(const TavikCommunicationTools&) = delete;

    // Opens the channel: manager, device commands, frame ring of 5 descriptors, nine feature pairs, connection
    // to the control application. False, with everything dropped, when any step fails; false and no change when
    // already open or the identification is not usable.
    bool Init(const std::string& HWIdentification, kel::Interprocess::OperationTimeout Timeout);
    // Closes the channel: "LogOut" first when LogOutDevice and the channel still has its one output; then the
    // manager stops serving requests (waiting for running ones), the pairs and the ring are released, and the
    // manager with them (it tells the control application it disconnects). Never throws.
    void DeInit(bool LogOutDevice);

    bool isReady() const { return Ready; }
    // Output connections of the channel's manager (1 while the control application serves it); 0 when closed.
    int GetOutputConnectionsCount() const;
    // The process id of the control application that served the open channel when it has ended since; 0 while
    // it runs, when it is not known, and when the channel is closed.
    long long EndedControlProcess() const;
    // The frame ring while the channel is open; null otherwise.
    std::shared_ptr<CommunicationDataBufferManager> GetBufferManager() const;
    // The pair in member while the channel is open; null otherwise.
    template <class Pair>
    Pair GetPair(Pair TavikCommunicationTools::*member) const {
        std::lock_guard<std::mutex> lock(StateMutex);
        return Ready ? this->*member : nullptr;
    }

    // Bodies of the device commands (server role): forward to the device.
    bool StartAcquisitionBody(StartAcquisitionCommandParams& params);
    bool StopAcquisitionBody(StopAcquisitionCommandParams& params);
    int SoftwareTriggerBody(SoftwareTriggerCommandParams& params);
    bool LogOutBody(LogOutCommandParams& params);
    bool GetHWStatusBody(GetHWStatusCommandParams& params);
    // The frame ring's callback; does nothing.
    void NewFrameArrived(const FrameCommunicationStruct& descriptor);

    // Device commands, named and timed at construction; they reach the channel while it is open.
    kel::Interprocess::PCommand<bool(StartAcquisitionCommandParams&)> StartAcquisitionCommand;
    kel::Interprocess::PCommand<bool(StopAcquisitionCommandParams&)> StopAcquisitionCommand;
    kel::Interprocess::PCommand<int(SoftwareTriggerCommandParams&)> SoftwareTriggerCommand;
    kel::Interprocess::PCommand<bool(LockGUICommandParams&)> LockGUICommand;
    kel::Interprocess::PCommand<bool(UnlockGUICommandParams&)> UnlockGUICommand;
    kel::Interprocess::PCommand<bool(LogOutCommandParams&)> LogOutCommand;
    kel::Interprocess::PCommand<bool(GetHWStatusCommandParams&)> GetHWStatusCommand;

    // The nine feature pairs, in the order they are made; null while closed.
    PPair<TavikSize, TavikSizeInternal> ResolutionCommands;
    PPair<TavikCapturingMode, TavikCapturingModeInternal> CapturingModeCommands;
    PPair<TavikCapturingSettings, TavikCapturingSettingsInternal> CapturingSettingsCommands;
    PPair<TavikTriggerMode, TavikTriggerModeInternal> TriggerModeCommands;
    PPair<TavikTimeout, TavikTimeoutInternal> TimeoutCommands;
    PPair<TavikProcessingSettings, TavikProcessingSettingsInternal> ProcessingSettingsCommands;
    PPair<FrameOutputSettings, FrameOutputSettingsInternal> OutputSettingsCommands;
    PPair<std::vector<TavikCapturingMode>, TavikSupportedCapturingModesInternal> SupportedCapturingModesCommands;
    PPair<std::string, HardwareIdentificationInternal> HardwareIdentificationCommands;

private:
    // Takes everything out of the open state under StateMutex (Ready cleared first) and releases it in order
    // outside the lock: requests stopped, pairs, ring, manager.
    void Close();

    mutable std::mutex StateMutex;  // guards Manager, BufferManager and the pairs (their pointers, not their use)
    std::shared_ptr<kel::Interprocess::CommandManager> Manager;
    std::shared_ptr<CommunicationDataBufferManager> BufferManager;
    const bool IsServer;
    Tavik& Device;
    std::atomic<bool> Ready{false};

    // Registered only (no body, never sent).
    kel::Interprocess::PCommand<bool(SimpleArrayWrapperString&, bool, int)> SetRawSettingsCommand;
    kel::Interprocess::PCommand<bool(SimpleArrayWrapperString&, bool, int)> SetRawStructureCommand;
    kel::Interprocess::PCommand<bool(SimpleArrayWrapperString&, int)> GetRawSettingsCommand;
    kel::Interprocess::PCommand<bool(SimpleArrayWrapperString&, int)> GetRawStructureCommand;
    kel::Interprocess::PCommand<bool(SimpleArrayWrapperString&, SimpleArrayWrapperString&, int)> GetRawLastDataCommand;
};

}  // namespace api
}  // namespace kel
