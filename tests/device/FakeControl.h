// A scripted stand-in for the control application's factory channel, for the factory's own logic: it lists the
// devices it is given, accepts connections only for some of them (then serving their device channel with the
// status query), and prints one line per request it receives ("GetDevices", "ConnectTavik <id>",
// "ConnectTavikIPv4 <id> <ip>") so a test can check which requests came, in which order.
#pragma once

#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/internal/TavikCommandCatalogue.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace kel {
namespace test {

class FakeControl {
public:
    FakeControl(std::vector<std::string> listed, std::vector<std::string> accepted)
        : Listed(std::move(listed)), Accepted(std::move(accepted)) {}

    // Serves "TavikFC"; false when the channel cannot be set up.
    bool Serve() {
        namespace Catalogue = api::TavikCommandCatalogue;
        Manager = Interprocess::CommandManager::Create(true, Catalogue::FactoryChannelName,
                                                       Catalogue::ChannelDefaultTimeoutMs, false);
        GetDevices->Body = [this](api::TavikDeviceInformationInternalArray& devices) {
            Print("GetDevices");
            for (const std::string& id : Listed) {
                api::TavikDeviceInformationInternal entry;
                entry.Name = "Fake " + id;
                entry.Type = api::TavikDeviceType::TavikScanner;
                entry.HWIdentification = id;
                entry.Status.Attached = true;
                entry.Status.Ready = true;
                devices.DeviceList.push_back(entry);
            }
            return true;
        };
        ConnectTavik->Body = [this](api::ConnectTavikCommandParams& params) {
            Print("ConnectTavik " + params.HWIdentification);
            return OpenDeviceChannel(params.HWIdentification);
        };
        ConnectTavikIPv4->Body = [this](api::ConnectTavikCommandIPv4Params& params) {
            Print("ConnectTavikIPv4 " + params.HWIdentification + " " + params.IP);
            return OpenDeviceChannel(params.HWIdentification);
        };
        return Manager->RegisterCommand(GetDevices) && Manager->RegisterCommand(ConnectTavik) &&
               Manager->RegisterCommand(ConnectTavikIPv4) && Manager->RegisterServices();
    }

    static void Print(const std::string& line) {
        static std::mutex mutex;
        std::lock_guard<std::mutex> lock(mutex);
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    }

private:
    // Accepted devices get a served device channel (registered before the answer, as the library relies on),
    // made once and kept; it answers only the hardware identification query.
    bool OpenDeviceChannel(const std::string& id) {
        if (std::find(Accepted.begin(), Accepted.end(), id) == Accepted.end()) return false;
        std::lock_guard<std::mutex> lock(ChannelsMutex);
        if (Channels.count(id) != 0) return true;
        auto channel = Interprocess::CommandManager::Create(
            true, api::TavikCommandCatalogue::DeviceChannelName(id), 10000, false);
        auto identification = api::TavikCommandCatalogue::MakeFeatureCommand<api::HardwareIdentificationInternal>(
            api::TavikCommandCatalogue::GetCommandName("HardwareIdentification"));
        identification->Body = [id](api::HardwareIdentificationInternal& value, api::HardwareIdentificationInternal&
                                    stored, api::FeatureErrorCodeInternal&) {
            value.HardwareIdentification = id;
            stored.HardwareIdentification = id;
            return true;
        };
        if (!channel->RegisterCommand(identification) || !channel->RegisterServices()) return false;
        Channels[id] = channel;
        return true;
    }

    std::vector<std::string> Listed;
    std::vector<std::string> Accepted;
    std::shared_ptr<Interprocess::CommandManager> Manager;
    Interprocess::PCommand<bool(api::TavikDeviceInformationInternalArray&)> GetDevices =
        api::TavikCommandCatalogue::MakeCommand(api::TavikCommandCatalogue::GetDevices);
    Interprocess::PCommand<bool(api::ConnectTavikCommandParams&)> ConnectTavik =
        api::TavikCommandCatalogue::MakeCommand(api::TavikCommandCatalogue::ConnectTavik);
    Interprocess::PCommand<bool(api::ConnectTavikCommandIPv4Params&)> ConnectTavikIPv4 =
        api::TavikCommandCatalogue::MakeCommand(api::TavikCommandCatalogue::ConnectTavikIPv4);
    std::mutex ChannelsMutex;
    std::map<std::string, std::shared_ptr<Interprocess::CommandManager>> Channels;
};

}  // namespace test
}  // namespace kel
