// The work behind every TavikFactory: the client of the factory channel "TavikFC" served by the control
// application, its five commands, the registry of devices the factories created, the debug mode, and the
// mutexes that serialise factory requests. One instance per process, shared by every factory through the
// holder FactoryToolsManager and destroyed with the last factory. Only TavikFactory calls it.
//
// Lock order: RequestMutex, then MaintainMutex, then ServicesMutex; RequestMutex before ConnectMutex.
// RegistryMutex is only ever held alone, and never while another process is asked anything.
#pragma once

#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/InterprocessTools/InterprocessCommand.h"
#include "NewTavikAPI/internal/TavikCommandRecords.h"
#include "NewTavikAPI/TavikDeviceTypes.h"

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

// The debug access code: the text that switches the factory's debug mode on. A build setting
// (KEL_TAVIK_DEBUG_ACCESS_CODE), compared exactly and never written anywhere.
bool IsDebugAccessCode(const std::string& text);

class TavikFactoryTools {
public:
    // Reads the log configuration and keeps an internal scope logger unless logging is already on at level 1.
    TavikFactoryTools();
    // Closes the factory channel.
    ~TavikFactoryTools();
    TavikFactoryTools(const TavikFactoryTools&) = delete;
    TavikFactoryTools& operator=(const TavikFactoryTools&) = delete;

    // True when the factory channel is open, opening it when it is not, and opening it anew when the control
    // application has gone or restarted (the manager is no longer registered or has lost its output).
    bool MaintainServices();
    // Opens the factory channel; false (channel closed) when the manager cannot be made, a command cannot be
    // registered or the control application does not accept the connection.
    bool CreateServices();
    // Closes the factory channel; callers hold ServicesMutex.
    void Deinit();

    // Each returns its empty result (empty list, "", false) when the channel cannot be opened or the command
    // does not end with Success; a command that found the control application gone closes the channel so the
    // next request opens a fresh one. They block in the command calls (10000 ms, "ConnectTavikIPv4" 20000 ms).
    std::vector<TavikDeviceInformation> GetDeviceList(bool RefreshDeviceDiscovery);
    std::string GetTavikControlVersion();
    bool ConnectTavik(const std::string& type, const std::string& hwid, const std::string& ip);
    bool isTavikControlRunning();
    bool MinimizeTavikControl();
    bool RemoveTavik(const std::string& text);  // opens the channel if needed; always false
    void StartConsoleOutput(const std::string& text);
    bool isInDebugMode() const { return DebugMode; }

    // The device registry: weak pointers to every device the factories made; expired slots are reused.
    std::mutex RegistryMutex;
    std::vector<std::weak_ptr<Tavik>> Devices;

private:
    // Runs call with the channel open and ServicesMutex held; once more on a new channel when the call found the
    // control application gone. Nothing runs when no channel opens. Callers hold RequestMutex.
    template <class Call>
    void RunOnChannel(Call&& call);
    // The channel is open and still has its one output (ServicesMutex held).
    bool ChannelIntact() const;

    std::shared_ptr<kel::KelvaronLogger> InternalLogger;
    std::mutex ServicesMutex;
    std::mutex RequestMutex;
    std::shared_ptr<kel::Interprocess::CommandManager> Manager;
    std::mutex ConnectMutex;
    std::mutex MaintainMutex;
    kel::Interprocess::PCommand<bool(TavikDeviceInformationInternalArray&)> GetDevicesCommand;
    kel::Interprocess::PCommand<bool(ConnectTavikCommandParams&)> ConnectTavikCommand;
    kel::Interprocess::PCommand<bool(ConnectTavikCommandIPv4Params&)> ConnectTavikIPv4Command;
    kel::Interprocess::PCommand<bool(GetTavikControlVersionCommandParams&)> GetTavikControlVersionCommand;
    kel::Interprocess::PCommand<bool()> MinimizeTavikControlCommand;
    std::atomic<bool> DebugMode{false};
    std::atomic<bool> ServicesReady{false};
};

// The process-wide holder of the shared factory tools.
class TavikFactoryToolsManager {
public:
    // The live instance, or a new one when none is alive.
    std::shared_ptr<TavikFactoryTools> Share();

private:
    std::mutex Mutex;
    std::weak_ptr<TavikFactoryTools> Tools;
};

extern TavikFactoryToolsManager FactoryToolsManager;

// Writes the console line that says the control application's process pid has ended, once per such process
// however many channels (the factory's, each device's) find it gone.
void ReportControlEnded(long long pid);

}  // namespace api
}  // namespace kel
