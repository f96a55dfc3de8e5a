// Registry, creation, registration, connection and the connection queries of the command manager.
#include "Common/InterprocessTools/InterprocessCommandManager.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/InterprocessTools/InterprocessCommandMessage.h"
#include "Common/InterprocessTools/InterprocessCommandQueue.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "Common/InterprocessTools/internal/CommandManagerTools.h"
#include "Common/InterprocessTools/internal/CommandQueueInternal.h"
#include "Common/InterprocessTools/internal/ShmObjectIdentity.h"

#include <boost/chrono.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kel {
namespace Interprocess {

using internal::ConnectCommandName;
using internal::DisconnectCommandName;
using internal::ManagerFile;
using internal::PingCommandName;

namespace {

template <class T>
bool SameOwner(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// Servers that clients of this process found ended while their queues are still there (a server that was killed
// cannot remove them): a client does not connect to such a queue, as nobody will ever answer there. Kept for the
// whole process, as the managers that found them may all be gone when the next one connects.
struct EndedServerList {
    boost::mutex Mutex;
    std::vector<std::shared_ptr<const internal::PeerSession>> Sessions;
};

EndedServerList& EndedServers() {
    static EndedServerList list;
    return list;
}

// Whether serverQueue is the queue of a server found ended. Entries whose queue name names another queue by now
// (a server started again, or the queue removed) are dropped on the way.
bool IsQueueOfEndedServer(const std::string& serverQueue) {
    boost::lock_guard<boost::mutex> lock(EndedServers().Mutex);
    auto& ended = EndedServers().Sessions;
    ended.erase(std::remove_if(ended.begin(), ended.end(),
                               [](const std::shared_ptr<const internal::PeerSession>& session) {
                                   return !(ShmObjectIdentity::OfSharedMemory(session->QueueName) == session->Queue);
                               }),
                ended.end());
    return std::any_of(ended.begin(), ended.end(), [&](const std::shared_ptr<const internal::PeerSession>& session) {
        return session->QueueName == serverQueue;
    });
}

}  // namespace

std::weak_ptr<CameraManagerStaticBoostTools> CameraManagerStaticBoostTools::SingletonInstance;
boost::mutex CameraManagerStaticBoostTools::SingletonInstanceAccessMutex;

// ---- Creation, registry, registration ----

CommandManager::CommandManager(bool isServer, const OperationTimeout& timeout, bool debugMode)
    : Tools(std::make_unique<CameraManagerBoostTools>()), IsServer(isServer), Timeout(timeout),
      DebugMode(debugMode) {
    boost::lock_guard<boost::mutex> lock(CameraManagerStaticBoostTools::SingletonInstanceAccessMutex);
    StaticTools = CameraManagerStaticBoostTools::SingletonInstance.lock();
    if (!StaticTools) {
        StaticTools = std::make_shared<CameraManagerStaticBoostTools>();
        CameraManagerStaticBoostTools::SingletonInstance = StaticTools;
    }
}

std::shared_ptr<CommandManager> CommandManager::Create(bool IsServer, const std::string& Name,
                                                       const OperationTimeout& Timeout, bool DebugMode) noexcept {
    TraceScope("");
    std::shared_ptr<CommandManager> manager(new CommandManager(IsServer, Timeout, DebugMode));
    manager->SetName(Name);
    manager->Self = manager;
    return manager;
}

CommandManager::~CommandManager() {
    try {
        // The disconnect broadcast of UnRegister goes through the manager itself, so it still reaches the peers
        // although nobody owns the manager any more.
        UnRegister();
        Tools->Requests->Stop();
        Tools->Threads->WaitForOthers(internal::CurrentThreadToken());
    } catch (...) {
        std::abort();
    }
}

std::array<std::vector<std::weak_ptr<CommandManager>>, 2>& CommandManager::GetRegisteredCommandManagers() {
    static std::array<std::vector<std::weak_ptr<CommandManager>>, 2> registry;
    return registry;
}

void CommandManager::SetName(const std::string& name) {
    if (Registered)
        ReportExceptionAt("Can not change name of Registered CommandManager", ManagerFile, "SetName", 129);
    Name = name;
}

bool CommandManager::RegisterCommand(const std::shared_ptr<CommandInterface>& command) {
    TraceScope("");
    if (!command) return false;
    const std::shared_ptr<CommandManager> owner = command->GetManager().lock();
    if (owner && owner.get() != this) {
        ReportWarningAt("Command is already registered to different Command Manager!", ManagerFile,
                        "RegisterCommand", 1389);
        return false;
    }
    const std::string name = command->GetName();
    {
        boost::unique_lock<boost::mutex> lock(Tools->CommandTableMutex);
        if (CommandIndex.count(name) != 0) {
            lock.unlock();
            ReportWarningAt("Command with name " + name + " is already registered!", ManagerFile,
                            "RegisterCommand", 1396);
            return false;
        }
        CommandIndex[name] = static_cast<int>(Commands.size());
        Commands.push_back(command);
    }
    command->SetManager(Self);
    return true;
}

void CommandManager::RegisterBuiltInCommands() {
    PingHandle->Body = [this]() { PingCommandBody(); };
    PingHandle->SetName(PingCommandName);
    PingHandle->SetTimeout(OperationTimeout(BuiltInTimeoutMs));
    ConnectHandle->Body = [this]() { ConnectCommandBody(); };
    ConnectHandle->SetName(ConnectCommandName);
    ConnectHandle->SetTimeout(OperationTimeout(BuiltInTimeoutMs));
    DisconnectHandle->Body = [this](int peerId) { DisconnectCommandBody(peerId); };
    DisconnectHandle->SetName(DisconnectCommandName);
    DisconnectHandle->SetTimeout(OperationTimeout(BuiltInTimeoutMs));
    RegisterCommand(PingHandle);
    RegisterCommand(ConnectHandle);
    RegisterCommand(DisconnectHandle);
}

bool CommandManager::RegisterServices() {
    TraceScope("");
    if (Registered) return true;
    // A teardown in progress (a client unregistering on its server's "DisconnectCommand") has already cleared
    // Registered; connecting again before it has stopped the old worker and destroyed the old queue would race
    // it for both. A request thread of this manager does not wait: the teardown may be waiting for it.
    if (!IsOwnRequestThread()) {
        boost::unique_lock<boost::mutex> lock(Tools->TeardownMutex);
        while (Tools->TeardownRunning) Tools->TeardownDone.wait(lock);
    }
    // Managers found in the registry are let go only after its mutex: the last reference to one may go here.
    std::vector<std::shared_ptr<CommandManager>> seen;
    std::shared_ptr<CommandMessageQueue> queue;
    {
        boost::unique_lock<boost::mutex> lock(StaticTools->RegistryAccessMutex);
        auto& list = GetRegisteredCommandManagers()[IsServer ? 1 : 0];
        bool taken = false;
        for (auto it = list.begin(); it != list.end();) {
            if (SameOwner(*it, Self)) {
                ++it;
                continue;
            }
            std::shared_ptr<CommandManager> manager = it->lock();
            if (!manager) {
                it = list.erase(it);
                continue;
            }
            if (manager->Name == Name) taken = true;
            seen.push_back(std::move(manager));
            ++it;
        }
        if (taken) {
            lock.unlock();
            ReportWarningAt("CommandManager with name " + Name + " is already registered.", ManagerFile,
                            "RegisterServices", 1476);
            return false;
        }
        QueueName = CommandQueueBaseName(Name);
        if (!IsServer && IsQueueOfEndedServer(CommandChannelName(QueueName, 0))) {
            lock.unlock();
            ReportWarningAt("Failed to Connect Message Queue.", ManagerFile, "RegisterServices", 1436);
            return false;
        }
        queue = std::make_shared<CommandMessageQueue>(
            QueueName, IsServer, Timeout, IsServer ? QueueConnectionType::OneToMany : QueueConnectionType::OneToOne,
            DebugMode);
        if (!queue->GetChannelsOpened()) {
            queue.reset();
            lock.unlock();
            ReportWarningAt("Failed to Connect Message Queue.", ManagerFile, "RegisterServices", 1436);
            return false;
        }
        const auto server = IsServer ? nullptr : queue->GetOutputChannel(0);
        {
            boost::lock_guard<boost::mutex> queueLock(Tools->QueueMutex);
            Tools->Queue = queue;
            Tools->ServerSession = server ? server->Peer : nullptr;
        }
        list.push_back(Self);
    }

    RegisterBuiltInCommands();

    Tools->WorkerRunning = true;
    Tools->WorkerAlive = true;
    const std::shared_ptr<ManagerThreadTracker> tracker = Tools->Threads;
    const std::uint64_t token = tracker->Enter();
    try {
        Tools->WorkerThread = boost::thread([this, tracker, token]() {
            internal::CurrentThreadToken() = token;
            try {
                WorkerThreadAction();
            } catch (...) {
                // Nothing may leave a thread; the manager then reads as stopped rather than hanging its owner.
                Tools->WorkerAlive = false;
            }
            tracker->Leave(token);
        });
    } catch (...) {
        // Leave no half-registered manager behind: out of the registry, no queue.
        tracker->Leave(token);
        Tools->WorkerAlive = false;
        Tools->WorkerRunning = false;
        {
            boost::lock_guard<boost::mutex> lock(StaticTools->RegistryAccessMutex);
            auto& list = GetRegisteredCommandManagers()[IsServer ? 1 : 0];
            list.erase(std::remove_if(list.begin(), list.end(),
                                      [this](const std::weak_ptr<CommandManager>& entry) {
                                          return SameOwner(entry, Self);
                                      }),
                       list.end());
        }
        {
            boost::lock_guard<boost::mutex> lock(Tools->QueueMutex);
            Tools->Queue.reset();
        }
        throw;
    }
    Registered = true;
    queue->ClearMessageQueues();
    if (IsServer) return true;

    // The client's hello: its server must answer. A server whose process is known to run answers late on a
    // loaded machine (it sets up its channel to this client first, pinging this client's segment), so it is
    // asked again until this manager's own limit; a server not known to run gets one hello.
    const auto helloDeadline =
        boost::chrono::steady_clock::now() + boost::chrono::milliseconds(std::max<long long>(Timeout, 0));
    ConnectHandle->Call();
    while (static_cast<CommandReturnType::Value>(ConnectHandle->GetLastStatus()) == CommandReturnType::Timeout &&
           GetServerProcessId() != 0 && !IsServerGone() && boost::chrono::steady_clock::now() < helloDeadline) {
        ConnectHandle->Call();
    }
    if (ConnectHandle->GetLastStatus()) return true;
    UnRegister();
    return false;
}

void CommandManager::UnRegister() noexcept {
    TraceScope("");
    if (!Registered) return;
    // A request thread of this manager makes sure the worker does not wait for it. The teardown takes no
    // reference to the manager: whoever lets go of the last one runs the destructor, which waits for it.
    if (IsOwnRequestThread()) {
        internal::CurrentRequest()->Action->Unregistering = true;
        Tools->Requests->DetachWorkerThreadAction(boost::this_thread::get_id());
    }
    {
        boost::unique_lock<boost::mutex> lock(Tools->TeardownMutex);
        if (Tools->TeardownRunning) {
            while (Tools->TeardownRunning) Tools->TeardownDone.wait(lock);
            return;
        }
        if (!Registered) return;
        Tools->TeardownRunning = true;
    }

    DisconnectHandle->BroadcastOn(*this, GetThisConnectionID());

    std::vector<std::shared_ptr<CommandManager>> seen;  // let go after the registry mutex
    {
        boost::lock_guard<boost::mutex> lock(StaticTools->RegistryAccessMutex);
        auto& list = GetRegisteredCommandManagers()[IsServer ? 1 : 0];
        for (auto it = list.begin(); it != list.end();) {
            if (SameOwner(*it, Self)) {
                it = list.erase(it);
                continue;
            }
            std::shared_ptr<CommandManager> manager = it->lock();
            if (!manager || manager->Name == Name) {
                it = list.erase(it);
            } else {
                ++it;
            }
            if (manager) seen.push_back(std::move(manager));
        }
        Registered = false;
    }

    TerminateWorkerThread();
    std::shared_ptr<CommandMessageQueue> queue;
    {
        boost::lock_guard<boost::mutex> lock(Tools->QueueMutex);
        queue = std::move(Tools->Queue);
    }
    queue.reset();  // closed here unless a call in progress still holds it
    {
        boost::lock_guard<boost::mutex> lock(Tools->TeardownMutex);
        Tools->TeardownRunning = false;
        Tools->TeardownDone.notify_all();
    }
}

// ---- Queries ----

bool CommandManager::IsServerGone() const noexcept {
    std::shared_ptr<const internal::PeerSession> session;
    {
        boost::lock_guard<boost::mutex> lock(Tools->QueueMutex);
        session = Tools->ServerSession;
    }
    if (IsServer || !session || !session->Ended()) return false;
    try {
        boost::lock_guard<boost::mutex> lock(EndedServers().Mutex);
        auto& ended = EndedServers().Sessions;
        if (std::find(ended.begin(), ended.end(), session) == ended.end()) ended.push_back(session);
    } catch (...) {
        // Not remembered: a later client then only waits out its hello.
    }
    return true;
}

long long CommandManager::GetServerProcessId() const noexcept {
    boost::lock_guard<boost::mutex> lock(Tools->QueueMutex);
    return Tools->ServerSession ? Tools->ServerSession->Id : 0;
}

std::shared_ptr<CommandMessageQueue> CommandManager::GetQueue() const {
    boost::lock_guard<boost::mutex> lock(Tools->QueueMutex);
    return Tools->Queue;
}

int CommandManager::GetOutputConnectionsCount() const {
    if (!Registered) return 0;
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    return queue ? static_cast<int>(queue->GetOutputChannelsCount()) : 0;
}

std::vector<int> CommandManager::GetOutputConnectionIDs() const {
    if (!Registered) return {};
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    return queue ? queue->GetOutputChannelIDs() : std::vector<int>();
}

int CommandManager::GetThisConnectionID() const {
    if (!Registered) return -1;
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    const auto input = queue ? queue->GetInputChannel() : nullptr;
    return input ? input->Id : -1;
}

std::shared_ptr<MemCopy> CommandManager::GetInputConnectionMemCopy() const {
    if (!Registered) return nullptr;
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    const auto input = queue ? queue->GetInputChannel() : nullptr;
    // RemoteMemory stays as it is while the channel lives; no send on the channel is waited for.
    if (!input || input->Removed) return nullptr;
    return input->RemoteMemory;
}

std::shared_ptr<MemCopy> CommandManager::GetOutputConnectionMemCopy(int id) const {
    if (!Registered) return nullptr;
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    const auto channel = queue ? queue->GetOutputChannel(id) : nullptr;
    if (!channel || channel->Removed) return nullptr;
    return channel->RemoteMemory;
}

bool CommandManager::IsOwnRequestThread() const {
    return internal::CurrentRequest() != nullptr && internal::CurrentRequest()->Manager == this;
}


}  // namespace Interprocess
}  // namespace kel
