#include "Common/InterprocessTools/InterprocessCommandManager.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/InterprocessTools/InterprocessCommandMessage.h"
#include "Common/InterprocessTools/InterprocessCommandQueue.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace kel {
namespace Interprocess {

namespace {

constexpr const char* ManagerFile = "Common/InterprocessTools/InterprocessCommandManager";
constexpr const char* PingCommandName = "PingCommand";
constexpr const char* ConnectCommandName = "ConnectCommand";
constexpr const char* DisconnectCommandName = "DisconnectCommand";

bool IsBuiltInName(const std::string& name) {
    return name == PingCommandName || name == DisconnectCommandName || name == ConnectCommandName;
}

template <class T>
bool SameOwner(const std::weak_ptr<T>& a, const std::weak_ptr<T>& b) {
    return !a.owner_before(b) && !b.owner_before(a);
}

// fixed + dynamic, false when the sum does not fit 64 bits.
bool AddSizes(std::uint64_t fixed, std::uint64_t dynamic, std::uint64_t& total) {
    if (dynamic > std::numeric_limits<std::uint64_t>::max() - fixed) return false;
    total = fixed + dynamic;
    return true;
}

// request, owning also `also`: whatever holds the request (its request thread, to its end) holds `also` too.
std::shared_ptr<CommandMessage> SharingOwnership(const std::shared_ptr<CommandMessage>& request,
                                                 std::shared_ptr<void> also) {
    const auto both = std::make_shared<std::pair<std::shared_ptr<CommandMessage>, std::shared_ptr<void>>>(
        request, std::move(also));
    return std::shared_ptr<CommandMessage>(both, both->first.get());
}

}  // namespace

// ---- Threading state ----

// The process-wide tools shared by every manager; the registry mutex guards the registry.
class CameraManagerStaticBoostTools {
public:
    boost::mutex RegistryAccessMutex;
    static std::weak_ptr<CameraManagerStaticBoostTools> SingletonInstance;
    static boost::mutex SingletonInstanceAccessMutex;
};
std::weak_ptr<CameraManagerStaticBoostTools> CameraManagerStaticBoostTools::SingletonInstance;
boost::mutex CameraManagerStaticBoostTools::SingletonInstanceAccessMutex;

// Every thread a manager starts (worker and request threads) holds a token here from before it starts until its
// last step, so that the destructor can wait for threads that were detached rather than joined. Shared with the
// threads, so their last step never touches a manager that is gone.
class ManagerThreadTracker {
public:
    std::uint64_t Enter() {
        static std::atomic<std::uint64_t> lastToken{0};  // unique across managers: threads of one may end another
        const std::uint64_t token = ++lastToken;
        boost::lock_guard<boost::mutex> lock(Mutex);
        Running.push_back(token);
        return token;
    }
    void Leave(std::uint64_t token) {
        boost::lock_guard<boost::mutex> lock(Mutex);
        Running.erase(std::remove(Running.begin(), Running.end(), token), Running.end());
        Changed.notify_all();
    }
    // Waits until no thread but the caller (ownToken, 0 when the caller is none of them) is running.
    void WaitForOthers(std::uint64_t ownToken) {
        boost::unique_lock<boost::mutex> lock(Mutex);
        while (std::any_of(Running.begin(), Running.end(), [&](std::uint64_t t) { return t != ownToken; }))
            Changed.wait(lock);
    }

private:
    boost::mutex Mutex;
    boost::condition_variable Changed;
    std::vector<std::uint64_t> Running;
};

// One request thread.
class CameraManagerBoostTools_WorkerThreadAction {
public:
    CameraManagerBoostTools_WorkerThreadAction() {
        Running = false;
        AnswerWanted = true;
        Running = true;
    }
    boost::thread Thread;
    std::atomic<bool> Running{false};
    std::atomic<bool> AnswerWanted{true};
    // Set by the request thread before it tears its own manager down: the worker then detaches it instead of
    // joining it, so the two never wait for each other.
    std::atomic<bool> Unregistering{false};
    std::uint64_t Token = 0;
};
using RequestThreadAction = CameraManagerBoostTools_WorkerThreadAction;

class CameraManagerBoostTools {
public:
    boost::mutex CommandTableMutex;
    std::atomic<bool> WorkerRunning{false};
    std::atomic<bool> IgnoreRequests{false};
    std::atomic<bool> RequestsDrained{false};
    std::atomic<bool> WorkerAlive{false};
    boost::thread WorkerThread;
    boost::mutex ActionListMutex;
    std::vector<std::weak_ptr<RequestThreadAction>> Actions;
    // The queue is shared with calls in progress, the worker and the request threads, so that a teardown on one
    // thread never destroys it under another.
    mutable boost::mutex QueueMutex;
    std::shared_ptr<CommandMessageQueue> Queue;
    std::shared_ptr<ManagerThreadTracker> Threads = std::make_shared<ManagerThreadTracker>();
    // The teardown runs once: the first UnRegister runs it, later ones wait for it to end.
    boost::mutex TeardownMutex;
    boost::condition_variable TeardownDone;
    bool TeardownRunning = false;

    // Removes the request thread id from the list, detached and without an answer. Nothing when not listed.
    void DetachWorkerThreadAction(const boost::thread::id& id) {
        boost::lock_guard<boost::mutex> lock(ActionListMutex);
        for (auto it = Actions.begin(); it != Actions.end(); ++it) {
            std::shared_ptr<RequestThreadAction> action = it->lock();
            if (action && action->Thread.get_id() == id) {
                action->AnswerWanted = false;
                action->Thread.detach();
                Actions.erase(it);
                return;
            }
        }
    }

    // Waits for every listed request thread; a thread that is tearing the manager down is detached instead.
    void WaitForWorkerThreadActions() {
        for (;;) {
            std::shared_ptr<RequestThreadAction> action;
            {
                boost::lock_guard<boost::mutex> lock(ActionListMutex);
                if (Actions.empty()) return;
                action = Actions.front().lock();
                Actions.erase(Actions.begin());
            }
            if (!action) continue;
            if (action->Thread.get_id() == boost::this_thread::get_id()) {
                action->AnswerWanted = false;
                action->Thread.detach();
                continue;
            }
            while (action->Thread.joinable()) {
                if (action->Unregistering) {
                    action->AnswerWanted = false;
                    action->Thread.detach();
                    break;
                }
                action->Thread.try_join_for(boost::chrono::milliseconds(5));
            }
        }
    }
};

namespace {
// What a request thread knows about itself, for the operations its body calls.
struct RequestThreadContext {
    const CommandManager* Manager = nullptr;
    RequestThreadAction* Action = nullptr;
    std::int32_t SenderId = -1;
};
thread_local RequestThreadContext* CurrentRequest = nullptr;
thread_local std::uint64_t CurrentThreadToken = 0;
}  // namespace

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
                                                       const OperationTimeout& Timeout, bool DebugMode) {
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
        Tools->Threads->WaitForOthers(CurrentThreadToken);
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
        queue = std::make_shared<CommandMessageQueue>(
            QueueName, IsServer, Timeout, IsServer ? QueueConnectionType::OneToMany : QueueConnectionType::OneToOne,
            DebugMode);
        if (!queue->GetChannelsOpened()) {
            queue.reset();
            lock.unlock();
            ReportWarningAt("Failed to Connect Message Queue.", ManagerFile, "RegisterServices", 1436);
            return false;
        }
        {
            boost::lock_guard<boost::mutex> queueLock(Tools->QueueMutex);
            Tools->Queue = queue;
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
            CurrentThreadToken = token;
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

    // The client's hello: its server must answer.
    ConnectHandle->Call();
    if (ConnectHandle->GetLastStatus()) return true;
    UnRegister();
    return false;
}

void CommandManager::UnRegister() {
    TraceScope("");
    if (!Registered) return;
    // A request thread of this manager makes sure the worker does not wait for it. The teardown takes no
    // reference to the manager: whoever lets go of the last one runs the destructor, which waits for it.
    if (IsOwnRequestThread()) {
        CurrentRequest->Action->Unregistering = true;
        Tools->DetachWorkerThreadAction(boost::this_thread::get_id());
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
    if (!input) return nullptr;
    boost::lock_guard<boost::mutex> lock(input->AccessMutex);
    return input->Removed ? nullptr : input->RemoteMemory;
}

std::shared_ptr<MemCopy> CommandManager::GetOutputConnectionMemCopy(int id) const {
    if (!Registered) return nullptr;
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    const auto channel = queue ? queue->GetOutputChannel(id) : nullptr;
    if (!channel) return nullptr;
    boost::lock_guard<boost::mutex> lock(channel->AccessMutex);
    return channel->Removed ? nullptr : channel->RemoteMemory;
}

bool CommandManager::IsOwnRequestThread() const {
    return CurrentRequest != nullptr && CurrentRequest->Manager == this;
}

// ---- Sending ----

std::shared_ptr<CommandParamMemory> CommandManager::RequestParamMemory(const unsigned long& fixed,
                                                                       const unsigned long& dynamic,
                                                                       int OutputID) const {
    if (OutputID < 0 || !Registered) return nullptr;
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    if (!queue) return nullptr;
    std::shared_ptr<CommandMessageQueueChannel> channel = queue->GetOutputChannel(OutputID);
    if (!channel) channel = queue->AddOutputChannel(OutputID, nullptr);
    if (!channel) return nullptr;
    std::uint64_t total = 0;
    if (!AddSizes(fixed, dynamic, total)) return nullptr;
    std::shared_ptr<CommandParamMemory> memory;
    try {
        if (total <= InMessageParamsCapacity) {
            memory = std::make_shared<CommandParamMemoryInMessage>(channel->RemoteMemory, fixed, dynamic, nullptr);
        } else {
            if (!channel->RemoteMemory) return nullptr;
            memory = std::make_shared<CommandParamMemoryRemote>(channel->RemoteMemory, fixed, dynamic);
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (memory->GetSize() != total) return nullptr;
    memory->GetCommandMessageBody()->ReceiverId = OutputID;
    return memory;
}

CommandReturnType CommandManager::SendCommand(const std::string& name,
                                              const std::shared_ptr<CommandParamMemory>& memory,
                                              OperationTimeout timeout, const SimpleString<64>& text) {
    TraceScope(name);
    const std::shared_ptr<CommandMessageQueue> queue = Registered ? GetQueue() : nullptr;
    if (!queue) return CommandReturnType::CommandManagerNotRegistered;
    if (!memory) return CommandReturnType::ParamsNotAllocated;
    const std::shared_ptr<CommandMessage> message = memory->GetCommandMessageBody();
    message->MessageType = RequestMessage;
    message->ReturnType = CommandReturnType::NoValue;
    message->CommandName = name;
    message->SenderParams = reinterpret_cast<std::uintptr_t>(memory->GetLocalDataPtr());
    message->ReceiverParams = reinterpret_cast<std::uintptr_t>(memory->GetRemoteDataPtr());
    message->FixedParamsSize = memory->GetFixedSize();
    message->DynamicParamsSize = memory->GetDynamicSize();
    message->ExtraText = text;
    if (!memory->CopyDataLocalToRemote()) return CommandReturnType::ParamsCopyFailed;
    const int channel = message->ReceiverId;

    const CommandMessage answer = queue->SentAndWait(*message, memory, timeout);
    const CommandReturnType outcome = answer.ReturnType;
    if (IsBuiltInName(name)) return outcome;
    if (outcome == CommandReturnType::ReceiverProcessNotExisting) {
        if (KelLogger.isActive())
            KelLogger.LogMessage("ReceiverProcessNotExisting and confirmed, removing channel " +
                                 std::to_string(channel));
        queue->RemoveOutputChannel(channel);
    } else if (outcome == CommandReturnType::Timeout) {
        // A peer that still answers a ping is only slow: its channel stays.
        PingHandle->CallToSpecificOutput(channel);
        if (!PingHandle->GetLastStatus()) {
            if (KelLogger.isActive())
                KelLogger.LogMessage("Timeout Detected and confirmed, removing channel " + std::to_string(channel));
            queue->RemoveOutputChannel(channel);
        }
    }
    return outcome;
}

bool CommandManager::PingCommunication() {
    TraceScope("");
    if (!Registered) return false;
    PingHandle->Call();
    return static_cast<bool>(PingHandle->GetLastStatus());
}

// ---- Serving ----

bool CommandManager::IgnoreAllExternalRequests() {
    TraceScope("");
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    if (!queue) return true;
    Tools->IgnoreRequests = true;
    queue->SendMessageSelf();
    // The worker waits for this very thread before it reports the requests drained.
    if (IsOwnRequestThread()) return true;
    int waited = 0;
    while (!Tools->RequestsDrained && Tools->WorkerAlive) {
        boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
        if (++waited % 100 == 0) queue->SendMessageSelf();  // a wake message lost to a full queue
    }
    return true;
}

bool CommandManager::TerminateWorkerThread() {
    TraceScope("");
    Tools->WorkerRunning = false;
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    if (queue) queue->SendMessageSelf();
    if (Tools->WorkerThread.get_id() == boost::this_thread::get_id()) {
        Tools->WorkerThread.detach();
        return true;
    }
    while (Tools->WorkerThread.joinable()) {
        if (Tools->WorkerThread.try_join_for(boost::chrono::milliseconds(100))) break;
        if (queue) queue->SendMessageSelf();  // a wake message lost to a full queue
    }
    return true;
}

void CommandManager::WorkerThreadAction() {
    SetThreadName(boost::this_thread::get_id(), "CommandManagerWorkerThread-" + Name);
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    while (Tools->WorkerRunning && queue) {
        try {
            auto message = std::make_shared<CommandMessage>();
            if (queue->ReceiveRequestOrProcessAnswer(*message)) Dispatch(*queue, message);
            if (Tools->IgnoreRequests) {
                Tools->WaitForWorkerThreadActions();
                Tools->RequestsDrained = true;
            }
        } catch (const std::exception& error) {
            ReportWarning(std::string("Request dispatch failed: ") + error.what());
        } catch (...) {
            ReportWarning("Request dispatch failed");
        }
    }
    Tools->WaitForWorkerThreadActions();
    Tools->WorkerAlive = false;
}

void CommandManager::AnswerInPlace(CommandMessageQueue& queue, CommandMessage& request, CommandReturnType outcome) {
    request.TurnIntoAnswer(outcome);
    queue.SendMessage(request, OperationTimeout());
}

bool CommandManager::IsRequestFromThisProcess(const CommandMessage& request) const {
    // Another process could put any SenderId into its message, so the id must also name a manager of this name
    // and of the other role that lives in this process.
    const long long pid = GetPIDCrossPlatform();
    int peerRole = -1;
    if (IsServer && request.SenderId == pid) peerRole = 0;
    if (!IsServer && request.SenderId == 0) peerRole = 1;
    if (peerRole < 0) return false;
    std::vector<std::shared_ptr<CommandManager>> seen;  // let go after the registry mutex
    bool found = false;
    {
        boost::lock_guard<boost::mutex> lock(StaticTools->RegistryAccessMutex);
        for (const auto& entry : GetRegisteredCommandManagers()[peerRole]) {
            std::shared_ptr<CommandManager> manager = entry.lock();
            if (manager && manager->Name == Name) found = true;
            if (manager) seen.push_back(std::move(manager));
        }
    }
    return found;
}

std::shared_ptr<void> CommandManager::ClaimRequestBlock(CommandMessageQueue& queue,
                                                        const CommandMessage& request) const {
    std::uint64_t total = 0;
    if (!AddSizes(request.FixedParamsSize, request.DynamicParamsSize, total) || total == 0) return nullptr;
    void* block = reinterpret_cast<void*>(static_cast<std::uintptr_t>(request.ReceiverParams));
    if (block == nullptr) return nullptr;
    const auto input = queue.GetInputChannel();
    std::shared_ptr<void> claim = input ? HoldExternallyAllocatedMemory(input->RemoteMemory, block, total) : nullptr;
    if (claim || request.SenderId < 0) return claim;
    std::shared_ptr<CommandMessageQueueChannel> output = queue.GetOutputChannel(request.SenderId);
    if (!output) output = queue.OpenOutputChannelForPeer(request.SenderId);
    return output ? HoldExternallyAllocatedMemory(output->RemoteMemory, block, total) : nullptr;
}

void CommandManager::Dispatch(CommandMessageQueue& queue, const std::shared_ptr<CommandMessage>& request) {
    CommandMessage& message = *request;
    if (Tools->IgnoreRequests) return AnswerInPlace(queue, message, CommandReturnType::CommandIgnored);
    const bool fromThisProcess = IsRequestFromThisProcess(message);  // the registry mutex is taken alone

    boost::unique_lock<boost::mutex> table(Tools->CommandTableMutex);
    const auto found = CommandIndex.find(message.GetCommandName());
    if (found == CommandIndex.end() || found->second < 0 ||
        static_cast<std::size_t>(found->second) >= Commands.size() || !Commands[found->second]) {
        table.unlock();
        return AnswerInPlace(queue, message, CommandReturnType::UnknownCommand);
    }
    const std::shared_ptr<CommandInterface> command = Commands[found->second];
    if (command->GetInternalOperatingParamsSize() != message.FixedParamsSize) {
        table.unlock();
        return AnswerInPlace(queue, message, CommandReturnType::UncompatibleParamSize);
    }
    std::uint64_t total = 0;
    std::shared_ptr<void> claim;  // keeps a block in this process from being freed by the peer while it is served
    const bool located = AddSizes(message.FixedParamsSize, message.DynamicParamsSize, total) &&
                         (message.HasParamsInMessage() ? total <= InMessageParamsCapacity
                                                       : (claim = ClaimRequestBlock(queue, message)) != nullptr);
    if (!located) {
        table.unlock();
        return AnswerInPlace(queue, message, CommandReturnType::ParamsNotAllocated);
    }
    ProcessRequestAsync(queue, claim ? SharingOwnership(request, std::move(claim)) : request, command,
                        fromThisProcess);
}

bool CommandManager::ProcessRequestAsync(CommandMessageQueue& queue, const std::shared_ptr<CommandMessage>& request,
                                         const std::shared_ptr<CommandInterface>& command, bool fromThisProcess) {
    boost::unique_lock<boost::mutex> lock(Tools->ActionListMutex);
    auto& actions = Tools->Actions;
    for (auto it = actions.begin(); it != actions.end();) {
        const std::shared_ptr<RequestThreadAction> action = it->lock();
        if (!action) {
            it = actions.erase(it);
        } else if (action->Running) {
            ++it;
        } else {
            if (action->Thread.joinable() && action->Thread.get_id() != boost::this_thread::get_id())
                action->Thread.join();
            it = actions.erase(it);
        }
    }
    if (actions.size() >= MaxRequestThreads) {
        lock.unlock();
        AnswerInPlace(queue, *request, CommandReturnType::ProcessingPipeFull);
        return false;
    }
    auto action = std::make_shared<RequestThreadAction>();
    const std::shared_ptr<ManagerThreadTracker> tracker = Tools->Threads;
    action->Token = tracker->Enter();
    try {
        action->Thread = boost::thread([this, request = request, command = command, action = action, fromThisProcess,
                                        tracker]() mutable {
            CurrentThreadToken = action->Token;
            try {
                KelvaronLogger root(0);
                RequestThreadContext context;
                context.Manager = this;
                context.Action = action.get();
                context.SenderId = request->SenderId;
                CurrentRequest = &context;
                std::size_t n = 0;
                {
                    boost::lock_guard<boost::mutex> listLock(Tools->ActionListMutex);
                    n = Tools->Actions.size();
                }
                SetThreadName(boost::this_thread::get_id(),
                              "CommandManagerWorkerThreadAction-" + Name + "(" + std::to_string(n) + ")");
                ProcessRequestAsyncAction(request, command, action, fromThisProcess);
            } catch (...) {
                // A logger that cannot open its folders ends this request, not the process.
            }
            CurrentRequest = nullptr;
            request.reset();
            command.reset();
            action->Running = false;
            const std::uint64_t token = action->Token;
            action.reset();
            tracker->Leave(token);
        });
    } catch (...) {
        // No thread (resources, or memory for its start data): refuse this request; the worker goes on.
        tracker->Leave(action->Token);
        lock.unlock();
        AnswerInPlace(queue, *request, CommandReturnType::ProcessingPipeFull);
        return false;
    }
    actions.push_back(action);
    return true;
}

void CommandManager::ProcessRequestAsyncAction(const std::shared_ptr<CommandMessage>& request,
                                               const std::shared_ptr<CommandInterface>& command,
                                               const std::shared_ptr<RequestThreadAction>& action,
                                               bool fromThisProcess) {
    CommandMessage& message = *request;
    unsigned char* fixed = message.HasParamsInMessage()
                               ? message.InMessageParams
                               : reinterpret_cast<unsigned char*>(static_cast<std::uintptr_t>(message.ReceiverParams));
    unsigned char* dynamic = fixed + message.FixedParamsSize;
    char* out = nullptr;
    int outSize = 0;
    CommandReturnType outcome;
    if (auto* servable = dynamic_cast<ServableCommand*>(command.get())) {
        ServableCommand::RequestBlock block;
        block.FixedParams = fixed;
        block.DynamicParams = dynamic;
        block.DynamicSize = message.DynamicParamsSize;
        block.FromThisProcess = fromThisProcess;
        outcome = servable->ServeRequest(block, out, outSize);
    } else {
        try {
            const bool ran = command->CallFromPtr(fixed, dynamic, out, outSize);
            outcome = !ran ? CommandReturnType::CommandHasNoBody
                           : (out != nullptr ? CommandReturnType::Success : CommandReturnType::CommandExecutionFailed);
        } catch (...) {
            outcome = CommandReturnType::CommandExecutionFailed;
        }
    }
    const std::unique_ptr<char, decltype(&std::free)> answerBlock(out, &std::free);
    // A thread that was detached (no answer wanted) or that tore its manager down sends nothing and touches the
    // manager no more.
    if (!action->AnswerWanted || action->Unregistering) return;
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    if (!queue) return;

    message.TurnIntoAnswer(outcome);
    if (outcome == CommandReturnType::Success) {
        const std::uint64_t size = static_cast<std::uint64_t>(outSize < 0 ? 0 : outSize);
        if (size < message.FixedParamsSize) {
            outcome = CommandReturnType::CommandExecutionFailed;
        } else if (size <= InMessageParamsCapacity) {
            if (size > 0) std::memcpy(message.InMessageParams, out, size);
            message.SetParamsInMessage(true);
            message.DynamicParamsSize = size - message.FixedParamsSize;
        } else {
            message.DynamicParamsSize = size - message.FixedParamsSize;
            message.SenderParams = 0;
            message.ReceiverParams = 0;
            message.SetParamsInMessage(false);
            const std::shared_ptr<MemCopy> memory = GetOutputConnectionMemCopy(message.ReceiverId);
            void* block = nullptr;
            if (!memory || !memory->Allocate(size, block, OperationTimeout(), 0) || block == nullptr) {
                outcome = CommandReturnType::ParamsCopyFailed;
            } else if (!memory->CopyTo(out, block, size, OperationTimeout(), 0)) {
                memory->Free(block, OperationTimeout(), 0);
                outcome = CommandReturnType::ParamsCopyFailed;
            } else {
                message.ReceiverParams = reinterpret_cast<std::uintptr_t>(block);
            }
        }
    }
    message.Priority = AnswerPriority;
    message.ReturnType = outcome;
    queue->SendMessage(message, OperationTimeout());
}

// ---- Built-in command bodies ----

void CommandManager::PingCommandBody() { TraceScope(""); }

void CommandManager::ConnectCommandBody() { TraceScope(""); }

void CommandManager::DisconnectCommandBody(int peerId) {
    TraceScope("");
    const std::int32_t sender = CurrentRequest != nullptr ? CurrentRequest->SenderId : -1;
    if (IsServer) {
        // Only the disconnecting client's own channel goes, after the answer to this request.
        if (peerId != sender || peerId <= 0) return;
        if (const std::shared_ptr<CommandMessageQueue> queue = GetQueue()) queue->RemoveOutputAfterAnswer(peerId);
        return;
    }
    // A client accepts the notice only from its server; it sends no answer and unregisters.
    if (sender != 0) return;
    if (CurrentRequest != nullptr && CurrentRequest->Manager == this) {
        Tools->DetachWorkerThreadAction(boost::this_thread::get_id());
        CurrentRequest->Action->AnswerWanted = false;
    }
    UnRegister();
}

// ---- The typed call path's view of the manager ----

namespace CommandCallPath {

std::vector<int> GetOutputConnectionIDs(const CommandManager& manager) { return manager.GetOutputConnectionIDs(); }

std::shared_ptr<CommandParamMemory> RequestParamMemory(const CommandManager& manager, std::uint64_t fixed,
                                                       std::uint64_t dynamic, int outputId) {
    const unsigned long fixedSize = fixed;
    const unsigned long dynamicSize = dynamic;
    return manager.RequestParamMemory(fixedSize, dynamicSize, outputId);
}

CommandReturnType SendCommand(CommandManager& manager, const std::string& name,
                              const std::shared_ptr<CommandParamMemory>& memory, OperationTimeout timeout) {
    return manager.SendCommand(name, memory, timeout, SimpleString<64>());
}

void WriteBroadcastLine(const std::string& name, std::size_t outputs) {
    DefaultKelvaronConsole::GetConsole()->WriteLine(
        "[rgbi0011]Broadcasting command " + name + " to " + std::to_string(outputs) + " outputs:", false);
}

}  // namespace CommandCallPath

}  // namespace Interprocess
}  // namespace kel
