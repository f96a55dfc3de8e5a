/*
 * Answers factory commands from a mutex-guarded table of plugged devices, in which an entry with a
 * non-null session is in use. After Start has bound the commands and launched the watcher thread,
 * command bodies, the watcher and control lines all work on that table under DevicesMutex. A
 * session ends in two steps: TakeSession moves it out and reserves its identification, then
 * Release closes it unlocked and lifts the reservation, waking any waiting Connect. Stop first
 * ends the waits and joins the watcher, then closes the sessions before dropping buffers and
 * channel.
 */
#include "emulator/TavikControlEmulator.h"

#include "NewTavikAPI/internal/TavikCommandCatalogue.h"

#include <algorithm>
#include <sstream>

namespace kel {
namespace emulator {

using namespace kel::api;
using kel::Interprocess::CommandManager;
using kel::Interprocess::OperationTimeout;
namespace Catalogue = kel::api::TavikCommandCatalogue;

namespace {
const std::string FactoryLogName = Catalogue::FactoryChannelName;
// How long "ConnectTavik" waits for the close of the device's previous session before it refuses; well below
// the command's timeout. A close takes a few hundred milliseconds at most.
constexpr std::chrono::milliseconds PreviousSessionWait(3000);
}

TavikControlEmulator::TavikControlEmulator(EmulatorOptions options) : Options(std::move(options)) {
    // Reads the member Options, because the parameter has already been moved from.
    for (const DeviceConfig& device : Options.Devices)
        Devices.push_back({device, nullptr, DeviceFrameStore::Create(device, Options)});
}

TavikControlEmulator::~TavikControlEmulator() { Stop(); }

bool TavikControlEmulator::Start() {
    Factory = CommandManager::Create(true, Catalogue::FactoryChannelName,
                                     OperationTimeout(Catalogue::ChannelDefaultTimeoutMs), false);
    if (!Factory) return false;
    // Descriptors give commands of different types, so the lambda is generic. A command whose
    // fault is NoBody gets no body but is still kept and passed to RegisterCommand below.
    const auto serve = [this](const auto& descriptor, auto body) {
        auto command = Catalogue::MakeCommand(descriptor);
        ServeWithFault(command, Options.FaultOf(command->GetName()), FactoryLogName, Stopping, body);
        FactoryCommands.push_back(command);
    };
    serve(Catalogue::GetDevices, [this](TavikDeviceInformationInternalArray& list) { return GetDevices(list); });
    // The null address makes Connect skip its address comparison; the IPv4 command passes the
    // address to match.
    serve(Catalogue::ConnectTavik, [this](ConnectTavikCommandParams& params) {
        return Connect(params.Type, params.HWIdentification, nullptr);
    });
    serve(Catalogue::ConnectTavikIPv4, [this](ConnectTavikCommandIPv4Params& params) {
        return Connect(params.Type, params.HWIdentification, &params.IP);
    });
    serve(Catalogue::GetTavikControlVersion, [this](GetTavikControlVersionCommandParams& params) {
        params.ControlVersion = Options.ControlVersion;
        return true;
    });
    serve(Catalogue::MinimizeTavikControl, [] { return true; });
    for (const auto& command : FactoryCommands)
        if (!Factory->RegisterCommand(command)) return false;
    if (!Factory->RegisterServices()) return false;
    // Started last, so a Start that fails leaves no thread behind.
    Watcher = std::thread(&TavikControlEmulator::WatchClients, this);
    return true;
}

void TavikControlEmulator::Stop() {
    if (Stopped) return;
    Stopped = true;
    // Ends silent and delayed bodies as well as the watcher's loop; without it the join below
    // would never return.
    Stopping.Stop();
    {
        // Connect tests Stopping while holding this mutex, so notifying under it cannot fall
        // between that test and its wait, where the wakeup would be lost.
        std::lock_guard<std::mutex> lock(DevicesMutex);
        SessionReleased.notify_all();  // a connect waiting for a previous session gives up
    }
    if (Watcher.joinable()) Watcher.join();
    if (Factory) Factory->IgnoreAllExternalRequests();
    // Sessions are collected under the lock and closed after it, since Release locks DevicesMutex
    // itself.
    std::vector<std::unique_ptr<EmulatedDevice>> connected;
    {
        std::lock_guard<std::mutex> lock(DevicesMutex);
        for (DeviceEntry& entry : Devices)
            if (entry.Connected) connected.push_back(TakeSession(entry));
    }
    for (auto& session : connected) Release(std::move(session));
    {
        std::lock_guard<std::mutex> lock(DevicesMutex);
        // The sessions were opened on these stores, so the stores are let go only after the
        // sessions are closed.
        for (DeviceEntry& entry : Devices) entry.Frames.reset();  // removes the channel buffers' names
    }
    Factory.reset();
    FactoryCommands.clear();
}

std::unique_ptr<EmulatedDevice> TavikControlEmulator::TakeSession(DeviceEntry& entry) {
    // Reserving and emptying the entry share one hold of the lock, so no other thread sees the
    // device as free in between. An entry without a session reserves nothing and yields null,
    // which Release ignores.
    if (entry.Connected) Releasing.insert(entry.Config.HWIdentification);
    return std::move(entry.Connected);
}

void TavikControlEmulator::Release(std::unique_ptr<EmulatedDevice> device) {
    if (!device) return;
    device->Close();
    std::lock_guard<std::mutex> lock(DevicesMutex);
    Releasing.erase(device->HardwareIdentification());
    // Wakes all waiters, because they may be waiting for different devices.
    SessionReleased.notify_all();
    // Said only once the device is listed as ready again, so whoever reads the line may connect at once.
    LogLine("[" + Catalogue::DeviceChannelName(device->HardwareIdentification()) + "] released");
}

bool TavikControlEmulator::GetDevices(TavikDeviceInformationInternalArray& list) {
    std::lock_guard<std::mutex> lock(DevicesMutex);
    list.DeviceList.clear();
    for (const DeviceEntry& entry : Devices) {
        TavikDeviceInformationInternal information;
        information.Name = "Emulated " + entry.Config.Type + " " + entry.Config.HWIdentification;
        information.Type = TavikDeviceType(entry.Config.Type);
        information.HWIdentification = entry.Config.HWIdentification;
        information.Status.Attached = true;
        // Both tests are needed: during a close the entry's session is already null, but its
        // identification is still in Releasing, so the device shows as attached and not ready.
        information.Status.Ready = entry.Connected == nullptr && Releasing.count(entry.Config.HWIdentification) == 0;
        information.FirmwareVersion = "emulated-1.0";
        list.DeviceList.push_back(information);
    }
    return true;
}

bool TavikControlEmulator::Connect(const std::string& type, const std::string& hardwareIdentification,
                                   const std::string* ip) {
    // Checked before the text can reach any shared-object name.
    if (!IsSafeHardwareIdentification(hardwareIdentification)) {
        LogLine("[" + FactoryLogName + "] refused an unsafe hardware identification");
        return false;
    }
    // Fixed once for the whole call, so repeated waits share one limit: after a first wait of 2000
    // ms, 1000 ms remain.
    const auto deadline = std::chrono::steady_clock::now() + PreviousSessionWait;
    std::unique_lock<std::mutex> lock(DevicesMutex);
    while (!Stopping.Stopped()) {
        // Looked up afresh on every pass, because a plug or unplug during a wait or unlock can
        // invalidate iterators into the vector.
        auto entry = Devices.begin();
        while (entry != Devices.end() && entry->Config.HWIdentification != hardwareIdentification) ++entry;
        if (entry == Devices.end() || entry->Config.Type != type) return false;
        // A device configured without an address is refused here whatever address is asked for.
        if (ip != nullptr && (entry->Config.IP.empty() || entry->Config.IP != *ip)) return false;
        if (Releasing.count(hardwareIdentification) != 0) {
            // The previous session's names are still being removed.
            if (SessionReleased.wait_until(lock, deadline) == std::cv_status::timeout) return false;
            continue;  // the table may have changed meanwhile
        }
        if (entry->Connected && entry->Connected->ClientGone()) {
            // Its client left (a clean disconnect) before the watch noticed: close it now, then connect.
            std::unique_ptr<EmulatedDevice> previous = TakeSession(*entry);
            lock.unlock();
            Release(std::move(previous));
            lock.lock();
            continue;
        }
        if (entry->Connected && entry->Connected->ClientSaidGoodbye()) {
            // Its client had the answer to its goodbye and may connect again before the channel is removed,
            // which follows that answer: look again shortly, up to the same limit.
            const auto retry = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(5));
            SessionReleased.wait_until(lock, retry);
            if (std::chrono::steady_clock::now() >= deadline) return false;
            continue;
        }
        if (entry->Connected) return false;  // busy
        // Opened with the lock held, so two connects cannot both take the device. When Open gives
        // null, the entry simply stays free.
        entry->Connected = EmulatedDevice::Open(entry->Config, Options, entry->Frames);
        return entry->Connected != nullptr;
    }
    return false;
}

void TavikControlEmulator::WatchClients() {
    // Looks about every 100 ms; a stop cuts the sleep short and ends the thread.
    while (Stopping.SleepFor(100)) {
        std::vector<std::unique_ptr<EmulatedDevice>> gone;
        {
            std::lock_guard<std::mutex> lock(DevicesMutex);
            for (DeviceEntry& entry : Devices)
                if (entry.Connected && entry.Connected->ClientGone()) gone.push_back(TakeSession(entry));
        }
        for (auto& session : gone) Release(std::move(session));
    }
}

bool TavikControlEmulator::HandleControlLine(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    std::string argument;
    // Extraction skips whitespace, including a trailing carriage return, and ignores further
    // words. A blank line leaves verb empty and counts as handled.
    words >> verb >> argument;
    if (verb.empty()) return true;
    if (verb == "quit") return false;
    if (verb == "plug") {
        DeviceConfig device;
        std::string error;
        if (!ParseDeviceSpec(argument, device, error)) {
            LogLine("[control] plug refused: " + error);
            return true;
        }
        std::unique_lock<std::mutex> lock(DevicesMutex);
        const auto plugged = [&] {
            for (const DeviceEntry& entry : Devices)
                if (entry.Config.HWIdentification == device.HWIdentification) return true;
            return false;
        };
        if (plugged()) {
            LogLine("[control] plug " + device.HWIdentification + ": already plugged");
            return true;
        }
        // Its buffers are made without the table's lock (their memory is touched), and this line's thread is
        // the only one that plugs.
        lock.unlock();
        std::shared_ptr<DeviceFrameStore> frames = DeviceFrameStore::Create(device, Options);
        lock.lock();
        Devices.push_back({Options.WithAddress(device), nullptr, std::move(frames)});
        LogLine("[control] plugged " + device.HWIdentification);
        return true;
    }
    if (verb == "unplug" || verb == "trigger") {
        std::unique_ptr<EmulatedDevice> unplugged;
        {
            std::lock_guard<std::mutex> lock(DevicesMutex);
            auto found = Devices.begin();
            while (found != Devices.end() && found->Config.HWIdentification != argument) ++found;
            if (found == Devices.end()) {
                LogLine("[control] " + verb + " " + argument + ": no such device");
                return true;
            }
            if (verb == "trigger") {
                // The lock is held across the trigger, so the session cannot be taken away
                // meanwhile; -1 is logged for a device without one.
                const int id = found->Connected ? found->Connected->HardwareTrigger() : -1;
                LogLine("[control] trigger " + argument + " -> " + std::to_string(id));
                return true;
            }
            unplugged = TakeSession(*found);
            // The session was moved out first, so erasing the entry does not destroy it under the
            // lock. Its reservation outlives the entry: the same identification plugged again
            // stays not ready until the old close ends.
            Devices.erase(found);
        }
        // Does nothing for a device that had no session, so only the unplugged line is logged
        // then.
        Release(std::move(unplugged));
        LogLine("[control] unplugged " + argument);
        return true;
    }
    LogLine("[control] unknown request: " + line);
    return true;
}

}  // namespace emulator
}  // namespace kel
