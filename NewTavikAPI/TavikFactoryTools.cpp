/*
 * Keeps the process's shared channel to the control application and runs the factories' requests
 * over it. A request takes RequestMutex, then RunOnChannel has MaintainServices open or replace
 * the channel and runs the request's lambda under ServicesMutex; the lambda sends a command and
 * copies the answer into the caller's local variable. Locks are taken in the order RequestMutex,
 * ConnectMutex, MaintainMutex, ServicesMutex, and new code must keep to it. ServicesReady, Manager
 * and the command objects belong together: CreateServices brings them into use and Deinit resets
 * them.
 */
#include "NewTavikAPI/internal/TavikFactoryTools.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/internal/TavikCommandCatalogue.h"

#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#ifndef KEL_TAVIK_DEBUG_ACCESS_CODE
#define KEL_TAVIK_DEBUG_ACCESS_CODE "Lynx-Orb"
#endif

namespace kel {
namespace api {

namespace Catalogue = TavikCommandCatalogue;
using kel::Interprocess::CommandManager;
using kel::Interprocess::CommandReturnType;

TavikFactoryToolsManager FactoryToolsManager;

namespace {

constexpr char DebugAccessCode[] = KEL_TAVIK_DEBUG_ACCESS_CODE;
// sizeof counts the terminating zero, hence 9 for 8 characters. A build that defines a code of
// another length stops here.
static_assert(sizeof(DebugAccessCode) == 9, "the debug access code has 8 characters");

}  // namespace

// Writes one line per ended process, however many requests find it gone. Only the last reported id
// is remembered: ids 412, 412, 530 give two lines. The lock is released before the console is
// written to.
void ReportControlEnded(long long pid) {
    static std::mutex mutex;
    static long long reported = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (pid == reported) return;
        reported = pid;
    }
    DefaultKelvaronConsole::GetConsole()->LogWriteLine(
        "[rgbi1001]Tavik Control (process " + std::to_string(pid) +
            ") has ended: requests to it fail until it is started again",
        false, false);
}

bool IsDebugAccessCode(const std::string& text) {
    return text.size() == std::strlen(DebugAccessCode) && text == DebugAccessCode;
}

// The manager keeps only a weak reference, so the factories alone decide how long the tools live.
// Looking up and creating under one lock prevents two factories starting together from each making
// their own tools.
std::shared_ptr<TavikFactoryTools> TavikFactoryToolsManager::Share() {
    std::lock_guard<std::mutex> lock(Mutex);
    std::shared_ptr<TavikFactoryTools> tools = Tools.lock();
    if (!tools) {
        tools = std::make_shared<TavikFactoryTools>();
        Tools = tools;
    }
    return tools;
}

// Prepares the command objects but opens no channel; that waits for the first MaintainServices. A
// logger is made only when logging is not yet enabled, and is kept in InternalLogger only if it is
// active.
TavikFactoryTools::TavikFactoryTools()
    : GetDevicesCommand(Catalogue::MakeCommand(Catalogue::GetDevices)),
      ConnectTavikCommand(Catalogue::MakeCommand(Catalogue::ConnectTavik)),
      ConnectTavikIPv4Command(Catalogue::MakeCommand(Catalogue::ConnectTavikIPv4)),
      GetTavikControlVersionCommand(Catalogue::MakeCommand(Catalogue::GetTavikControlVersion)),
      MinimizeTavikControlCommand(Catalogue::MakeCommand(Catalogue::MinimizeTavikControl)) {
    TraceScope("");
    if (!kel::KelvaronLogger::isEnabled(1)) {
        kel::KelvaronLogger::LoadConfig("");
        auto logger = std::make_shared<kel::KelvaronLogger>(10);
        if (logger->isActive()) {
            logger->AddFileName(__FILE__);
            logger->AddFunctionName(KEL_FUNCTION_NAME);
            logger->AddFileLine(__LINE__);
            logger->Register("TavikFactory Internal Logger", false);
            InternalLogger = logger;
        }
    }
}

TavikFactoryTools::~TavikFactoryTools() {
    TraceScope("");
    // Deinit expects its caller to hold this mutex, here as everywhere else.
    std::lock_guard<std::mutex> lock(ServicesMutex);
    Deinit();
}

bool TavikFactoryTools::MaintainServices() {
    TraceScope("");
    std::lock_guard<std::mutex> lock(MaintainMutex);
    // The inner lock ends with this block. It has to, because CreateServices locks ServicesMutex
    // again and a std::mutex must not be locked twice by the same thread.
    if (ServicesReady) {
        std::lock_guard<std::mutex> services(ServicesMutex);
        // A control application that went away leaves the manager without its output channel (the framework
        // removes a channel whose peer is gone); a restarted one can only be reached on a new channel.
        if (ChannelIntact()) return true;
        Deinit();
    }
    return CreateServices();
}

bool TavikFactoryTools::CreateServices() {
    TraceScope("");
    std::lock_guard<std::mutex> lock(ServicesMutex);
    if (ServicesReady) return true;
    // Read once, so the console and the channel of one opening agree on the mode; a later switch
    // affects only the next channel.
    const bool debug = DebugMode;
    if (debug) kel::FastDelayConsoleInit();
    Manager = CommandManager::Create(false, Catalogue::FactoryChannelName, Catalogue::ChannelDefaultTimeoutMs, debug);
    // One more try after half a second. Both MaintainMutex and ServicesMutex stay held during the
    // wait, so other requests wait too.
    if (!Manager) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        Manager =
            CommandManager::Create(false, Catalogue::FactoryChannelName, Catalogue::ChannelDefaultTimeoutMs, debug);
        if (!Manager) {
            Deinit();
            return false;
        }
    }
    // The chain stops at the first command that is refused. Deinit then discards the whole set, so
    // a partly registered channel is never kept.
    const bool registered = Manager->RegisterCommand(GetDevicesCommand) &&
                            Manager->RegisterCommand(ConnectTavikCommand) &&
                            Manager->RegisterCommand(ConnectTavikIPv4Command) &&
                            Manager->RegisterCommand(GetTavikControlVersionCommand) &&
                            Manager->RegisterCommand(MinimizeTavikControlCommand);
    if (!registered) {
        Deinit();
        return false;
    }
    if (!Manager->RegisterServices()) {
        std::cerr << "Failed to connect to Tavik Control App!!!" << std::endl;
        Deinit();
        return false;
    }
    // Set last, so that no failure path above leaves a half-built channel marked as usable.
    ServicesReady = true;
    return true;
}

// The caller must hold ServicesMutex; no lock is taken here, which lets a request's lambda call it
// from inside RunOnChannel. It also serves for a channel that was never fully opened.
void TavikFactoryTools::Deinit() {
    TraceScope("");
    ServicesReady = false;
    Manager = nullptr;
    // Fresh command objects, so that the next channel can register them.
    GetDevicesCommand = Catalogue::MakeCommand(Catalogue::GetDevices);
    ConnectTavikCommand = Catalogue::MakeCommand(Catalogue::ConnectTavik);
    ConnectTavikIPv4Command = Catalogue::MakeCommand(Catalogue::ConnectTavikIPv4);
    GetTavikControlVersionCommand = Catalogue::MakeCommand(Catalogue::GetTavikControlVersion);
    MinimizeTavikControlCommand = Catalogue::MakeCommand(Catalogue::MinimizeTavikControl);
}

// Every request holds RequestMutex for its whole run and ServicesMutex while it uses the channel, so the channel
// is never reopened under a running call. A call that found the control application gone (the framework then
// drops the channel) runs once more on a new channel when one opens: a restarted control application is
// reachable again at once.
template <class Call>
void TavikFactoryTools::RunOnChannel(Call&& call) {
    // The call may run twice, so it must tolerate repetition and overwrite its results each time.
    // If no new channel opens for the second round, the results of the first stand.
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (!MaintainServices()) return;
        std::lock_guard<std::mutex> services(ServicesMutex);
        // Checked again because MaintainServices has released its locks by now, and another thread
        // may have closed the channel in between.
        if (!ServicesReady) return;
        call();
        // Must come before the next round, whose MaintainServices drops this Manager and with it
        // the process id. Manager is null here when the call itself closed the channel.
        if (Manager && Manager->IsServerGone()) ReportControlEnded(Manager->GetServerProcessId());
        if (ChannelIntact()) return;
    }
}

// Reads state guarded by ServicesMutex, so the caller must hold it. The order of the tests
// matters: Manager is checked for null before it is used. A connection count of 0 is how a
// vanished peer shows.
bool TavikFactoryTools::ChannelIntact() const {
    return ServicesReady && Manager && Manager->IsRegistered() && Manager->GetOutputConnectionsCount() == 1;
}

std::vector<TavikDeviceInformation> TavikFactoryTools::GetDeviceList(bool RefreshDeviceDiscovery) {
    TraceScope("");
    std::vector<TavikDeviceInformation> list;
    std::lock_guard<std::mutex> request(RequestMutex);
    RunOnChannel([&] {
        TavikDeviceInformationInternalArray devices;
        devices.RefreshDeviceDiscovery = RefreshDeviceDiscovery;
        GetDevicesCommand(devices);
        // Emptied on each run, so entries from a first run on a lost channel are not mixed with
        // those of the second. A failed command leaves the list empty.
        list.clear();
        if (!GetDevicesCommand->GetLastStatus()) return;
        list.reserve(devices.DeviceList.size());
        for (const TavikDeviceInformationInternal& entry : devices.DeviceList) {
            TavikDeviceInformation information;
            information.Name = entry.Name;
            information.Type = entry.Type;
            information.HWIdentification = entry.HWIdentification;
            information.Status.Attached = entry.Status.Attached;
            information.Status.Ready = entry.Status.Ready;
            information.FirmwareVersion = entry.FirmwareVersion;
            list.push_back(information);
        }
    });
    return list;
}

std::string TavikFactoryTools::GetTavikControlVersion() {
    TraceScope("");
    std::string text;
    std::lock_guard<std::mutex> request(RequestMutex);
    RunOnChannel([&] {
        GetTavikControlVersionCommandParams version;
        const bool answered = GetTavikControlVersionCommand(version);
        // Both the call and the command's status must succeed. Otherwise the text is cleared,
        // which also removes an answer left by a first run.
        text = answered && GetTavikControlVersionCommand->GetLastStatus() ? version.ControlVersion : "";
    });
    return text;
}

bool TavikFactoryTools::ConnectTavik(const std::string& type, const std::string& hwid, const std::string& ip) {
    TraceScope("");
    bool accepted = false;
    std::lock_guard<std::mutex> request(RequestMutex);
    std::lock_guard<std::mutex> connect(ConnectMutex);
    RunOnChannel([&] {
        // The address alone chooses the command. Either branch assigns accepted anew, so after a
        // repeated run the later answer counts.
        if (!ip.empty()) {
            ConnectTavikCommandIPv4Params params(type, hwid, ip, 0);
            accepted = ConnectTavikIPv4Command(params) && ConnectTavikIPv4Command->GetLastStatus();
        } else {
            ConnectTavikCommandParams params;
            params.Type = type;
            params.HWIdentification = hwid;
            accepted = ConnectTavikCommand(params) && ConnectTavikCommand->GetLastStatus();
        }
    });
    return accepted;
}

// A failed ping closes the channel, which RunOnChannel sees as no longer intact. It then opens a
// new one and pings once more, so a control application restarted in the meantime is reported as
// running by this same call.
bool TavikFactoryTools::isTavikControlRunning() {
    TraceScope("");
    bool running = false;
    std::lock_guard<std::mutex> request(RequestMutex);
    RunOnChannel([&] {
        running = Manager->PingCommunication();
        // An unanswered ping leaves the channel in place; only a new channel reaches a restarted control
        // application.
        if (!running) Deinit();
    });
    return running;
}

bool TavikFactoryTools::MinimizeTavikControl() {
    TraceScope("");
    bool done = false;
    std::lock_guard<std::mutex> request(RequestMutex);
    // The status is read only if the command call itself succeeded, and done needs both.
    RunOnChannel([&] { done = MinimizeTavikControlCommand() && MinimizeTavikControlCommand->GetLastStatus(); });
    return done;
}

bool TavikFactoryTools::RemoveTavik(const std::string&) {
    TraceScope("");
    std::lock_guard<std::mutex> request(RequestMutex);
    MaintainServices();
    return false;
}

void TavikFactoryTools::StartConsoleOutput(const std::string& text) {
    TraceScope("");
    // Waits for a running request to finish before the mode changes. Nothing here switches the
    // mode off again, and text that does not match is ignored without a report.
    std::lock_guard<std::mutex> request(RequestMutex);
    if (IsDebugAccessCode(text)) DebugMode = true;
}

}  // namespace api
}  // namespace kel
