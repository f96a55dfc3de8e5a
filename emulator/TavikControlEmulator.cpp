#include "emulator/TavikControlEmulator.h"

#include "NewTavikAPI/internal/TavikCommandCatalogue.h"

#include <sstream>

namespace kel {
namespace emulator {

using namespace kel::api;
using kel::Interprocess::CommandManager;
using kel::Interprocess::OperationTimeout;
namespace Catalogue = kel::api::TavikCommandCatalogue;

namespace {
const std::string FactoryLogName = Catalogue::FactoryChannelName;
}

TavikControlEmulator::TavikControlEmulator(EmulatorOptions options) : Options(std::move(options)) {
    for (const DeviceConfig& device : Options.Devices) Devices.push_back({device, nullptr});
}

TavikControlEmulator::~TavikControlEmulator() { Stop(); }

bool TavikControlEmulator::Start() {
    Factory = CommandManager::Create(true, Catalogue::FactoryChannelName,
                                     OperationTimeout(Catalogue::ChannelDefaultTimeoutMs), false);
    if (!Factory) return false;
    const auto serve = [this](const auto& descriptor, auto body) {
        auto command = Catalogue::MakeCommand(descriptor);
        ServeWithFault(command, Options.FaultOf(command->GetName()), FactoryLogName, Stopping, body);
        FactoryCommands.push_back(command);
    };
    serve(Catalogue::GetDevices, [this](TavikDeviceInformationInternalArray& list) { return GetDevices(list); });
    serve(Catalogue::ConnectTavik, [this](ConnectTavikCommandParams& params) {
        return Connect(params.Type, params.HWIdentification, nullptr);
    });
    serve(Catalogue::ConnectTavikIPv4, [this](ConnectTavikCommandIPv4Params& params) {
        return Connect(params.Type, params.HWIdentification, &params.IP);
    });
    serve(Catalogue::GetTavikControlVersion, [this](GetTavikControlVersionCommandParams& params) {
        params.ControlVersion = Options.Version;
        return true;
    });
    serve(Catalogue::MinimizeTavikControl, [] { return true; });
    for (const auto& command : FactoryCommands)
        if (!Factory->RegisterCommand(command)) return false;
    if (!Factory->RegisterServices()) return false;
    Watcher = std::thread(&TavikControlEmulator::WatchClients, this);
    return true;
}

void TavikControlEmulator::Stop() {
    if (Stopped) return;
    Stopped = true;
    Stopping.Stop();
    if (Watcher.joinable()) Watcher.join();
    if (Factory) Factory->IgnoreAllExternalRequests();
    std::vector<std::unique_ptr<EmulatedDevice>> connected;
    {
        std::lock_guard<std::mutex> lock(DevicesMutex);
        for (DeviceEntry& entry : Devices)
            if (entry.Connected) connected.push_back(std::move(entry.Connected));
    }
    for (auto& device : connected) Release(std::move(device));
    Factory.reset();
    FactoryCommands.clear();
}

void TavikControlEmulator::Release(std::unique_ptr<EmulatedDevice> device) {
    if (device) device->Close();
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
        information.Status.Ready = entry.Connected == nullptr;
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
    std::lock_guard<std::mutex> lock(DevicesMutex);
    if (Stopping.Stopped()) return false;
    for (DeviceEntry& entry : Devices) {
        if (entry.Config.HWIdentification != hardwareIdentification) continue;
        if (entry.Config.Type != type) return false;
        if (ip != nullptr && (entry.Config.IP.empty() || entry.Config.IP != *ip)) return false;
        if (entry.Connected) return false;  // busy
        entry.Connected = EmulatedDevice::Open(entry.Config, Options);
        return entry.Connected != nullptr;
    }
    return false;
}

void TavikControlEmulator::WatchClients() {
    while (Stopping.SleepFor(100)) {
        std::vector<std::unique_ptr<EmulatedDevice>> gone;
        {
            std::lock_guard<std::mutex> lock(DevicesMutex);
            for (DeviceEntry& entry : Devices)
                if (entry.Connected && entry.Connected->ClientGone()) gone.push_back(std::move(entry.Connected));
        }
        for (auto& device : gone) Release(std::move(device));
    }
}

bool TavikControlEmulator::HandleControlLine(const std::string& line) {
    std::istringstream words(line);
    std::string verb;
    std::string argument;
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
        std::lock_guard<std::mutex> lock(DevicesMutex);
        for (const DeviceEntry& entry : Devices)
            if (entry.Config.HWIdentification == device.HWIdentification) {
                LogLine("[control] plug " + device.HWIdentification + ": already plugged");
                return true;
            }
        Devices.push_back({Options.WithAddress(device), nullptr});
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
                const int id = found->Connected ? found->Connected->HardwareTrigger() : -1;
                LogLine("[control] trigger " + argument + " -> " + std::to_string(id));
                return true;
            }
            unplugged = std::move(found->Connected);
            Devices.erase(found);
        }
        Release(std::move(unplugged));
        LogLine("[control] unplugged " + argument);
        return true;
    }
    LogLine("[control] unknown request: " + line);
    return true;
}

}  // namespace emulator
}  // namespace kel
