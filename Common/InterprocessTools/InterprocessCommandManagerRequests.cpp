// Serving: the worker thread, the dispatch of requests, and the pool of request threads that run their bodies.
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

#include <boost/chrono.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace kel {
namespace Interprocess {

using internal::AddSizes;

namespace {
// A server looks for clients that died without a word at least this often.
constexpr long long LivenessSweepPeriodMs = 1000;

// request, owning also `also`: whatever holds the request (its request thread, to its end) holds `also` too.
std::shared_ptr<CommandMessage> SharingOwnership(const std::shared_ptr<CommandMessage>& request,
                                                 std::shared_ptr<void> also) {
    const auto both = std::make_shared<std::pair<std::shared_ptr<CommandMessage>, std::shared_ptr<void>>>(
        request, std::move(also));
    return std::shared_ptr<CommandMessage>(both, both->first.get());
}
}  // namespace

// ---- Threads of a manager ----

RequestThreadContext*& internal::CurrentRequest() {
    static thread_local RequestThreadContext* current = nullptr;
    return current;
}

std::uint64_t& internal::CurrentThreadToken() {
    static thread_local std::uint64_t token = 0;
    return token;
}

std::uint64_t ManagerThreadTracker::Enter() {
    static std::atomic<std::uint64_t> lastToken{0};  // unique across managers: threads of one may end another
    const std::uint64_t token = ++lastToken;
    boost::lock_guard<boost::mutex> lock(Mutex);
    Running.push_back(token);
    return token;
}

void ManagerThreadTracker::Leave(std::uint64_t token) {
    boost::lock_guard<boost::mutex> lock(Mutex);
    Running.erase(std::remove(Running.begin(), Running.end(), token), Running.end());
    Changed.notify_all();
}

void ManagerThreadTracker::WaitForOthers(std::uint64_t ownToken) {
    boost::unique_lock<boost::mutex> lock(Mutex);
    while (std::any_of(Running.begin(), Running.end(), [&](std::uint64_t t) { return t != ownToken; }))
        Changed.wait(lock);
}

// ---- Request threads ----

bool RequestThreadPool::Start(const std::shared_ptr<RequestThreadAction>& action,
                              std::function<void(std::size_t, std::uint64_t)> job) {
    boost::unique_lock<boost::mutex> lock(Mutex);
    if (Actions.size() >= CommandManager::MaxRequestThreads) return false;
    std::shared_ptr<PooledThread> thread;
    if (!Parked.empty()) {
        thread = std::move(Parked.back());
        Parked.pop_back();
    } else {
        try {
            thread = std::make_shared<PooledThread>();
            thread->Thread = boost::thread(&RequestThreadPool::Run, shared_from_this(), thread);
            Threads.push_back(thread);
        } catch (...) {
            return false;  // no thread (resources, or memory for its start data): the request is refused
        }
    }
    action->ThreadId = thread->Thread.get_id();
    Actions.push_back(action);
    thread->Serving = Actions.size();
    thread->Action = action;
    thread->Token = Tracker->Enter();
    thread->Job = std::move(job);
    // Woken after the lock is let go, so that it does not wake only to wait for the lock.
    lock.unlock();
    thread->Wake.notify_one();
    return true;
}

void RequestThreadPool::Run(std::shared_ptr<RequestThreadPool> pool, std::shared_ptr<PooledThread> self) {
    boost::unique_lock<boost::mutex> lock(pool->Mutex);
    for (;;) {
        while (!self->Job && !self->Leave) self->Wake.wait(lock);
        if (!self->Job) break;
        auto job = std::move(self->Job);
        self->Job = nullptr;
        const std::shared_ptr<RequestThreadAction> action = self->Action;
        const std::size_t serving = self->Serving;
        const std::uint64_t token = self->Token;
        lock.unlock();
        job(serving, token);
        job = nullptr;  // the request and the command go before the request counts as ended
        lock.lock();
        action->Running = false;
        pool->Actions.erase(std::remove(pool->Actions.begin(), pool->Actions.end(), action), pool->Actions.end());
        self->Action.reset();
        pool->Changed.notify_all();
        // The token goes last: the manager's destructor may be waiting for it, and from then on the manager
        // may be gone.
        pool->Tracker->Leave(token);
        if (self->Leave) break;
        pool->Parked.push_back(self);
    }
}

void RequestThreadPool::DetachWorkerThreadAction(const boost::thread::id& id) {
    boost::lock_guard<boost::mutex> lock(Mutex);
    for (auto it = Actions.begin(); it != Actions.end(); ++it) {
        if ((*it)->ThreadId != id) continue;
        (*it)->AnswerWanted = false;
        Actions.erase(it);
        LetGoThread(id);
        Changed.notify_all();
        return;
    }
}

void RequestThreadPool::LetGoThread(const boost::thread::id& id) {
    for (auto it = Threads.begin(); it != Threads.end(); ++it) {
        if ((*it)->Thread.get_id() != id) continue;
        (*it)->Leave = true;  // ends after its request instead of parking
        (*it)->Thread.detach();
        Threads.erase(it);
        return;
    }
}

void RequestThreadPool::WaitForWorkerThreadActions() {
    boost::unique_lock<boost::mutex> lock(Mutex);
    for (;;) {
        for (auto it = Actions.begin(); it != Actions.end();) {
            if ((*it)->ThreadId == boost::this_thread::get_id() || (*it)->Unregistering) {
                (*it)->AnswerWanted = false;
                LetGoThread((*it)->ThreadId);
                it = Actions.erase(it);
            } else {
                ++it;
            }
        }
        if (Actions.empty()) return;
        // Unregistering is set without this lock: look again now and then.
        Changed.wait_for(lock, boost::chrono::milliseconds(5));
    }
}

void RequestThreadPool::Stop() {
    std::vector<std::pair<std::shared_ptr<PooledThread>, bool>> threads;  // and whether it is serving
    {
        boost::lock_guard<boost::mutex> lock(Mutex);
        for (const auto& thread : Threads) {
            thread->Leave = true;
            thread->Wake.notify_one();
            threads.emplace_back(thread, thread->Job || thread->Action);
        }
        Threads.clear();
        Parked.clear();
    }
    for (const auto& entry : threads) {
        boost::thread& thread = entry.first->Thread;
        // A thread still serving (its manager torn down from its own body) ends on its own.
        if (entry.second || thread.get_id() == boost::this_thread::get_id()) {
            thread.detach();
        } else {
            thread.join();
        }
    }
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
    // A receive that neither the wake nor its own limit ends within the liveness period (its helper stuck where
    // no limit reaches) is given up: the stop never waits for it longer.
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(LivenessSweepPeriodMs);
    while (Tools->WorkerThread.joinable()) {
        if (Tools->WorkerThread.try_join_for(boost::chrono::milliseconds(100))) break;
        if (!queue) continue;
        if (std::chrono::steady_clock::now() >= giveUpAt) {
            queue->StopReceiving();
        } else {
            queue->SendMessageSelf();  // a wake message lost to a full queue
        }
    }
    return true;
}

void CommandManager::WorkerThreadAction() {
    SetThreadName(boost::this_thread::get_id(), "CommandManagerWorkerThread-" + Name);
    const std::shared_ptr<CommandMessageQueue> queue = GetQueue();
    auto lastSweep = std::chrono::steady_clock::now();
    // Runs on whichever thread received the request; a failure ends that request only.
    const CommandMessageQueue::RequestHandler serve = [this, &queue](const CommandMessage& request) {
        try {
            Dispatch(*queue, std::make_shared<CommandMessage>(request));
        } catch (const std::exception& error) {
            ReportWarning(std::string("Request dispatch failed: ") + error.what());
        } catch (...) {
            ReportWarning("Request dispatch failed");
        }
    };
    while (Tools->WorkerRunning && queue) {
        try {
            queue->ReceiveAndServe(serve);
            if (Tools->IgnoreRequests) {
                Tools->Requests->WaitForWorkerThreadActions();
                Tools->RequestsDrained = true;
            }
            // A client that died without a word is let go within a bounded time even while nobody calls it:
            // its channel, the segment connection and the helper thread go with it.
            const auto now = std::chrono::steady_clock::now();
            if (IsServer && now - lastSweep >= std::chrono::milliseconds(LivenessSweepPeriodMs)) {
                lastSweep = now;
                queue->RemoveDeadOutputChannels();
            }
        } catch (const std::exception& error) {
            ReportWarning(std::string("Request dispatch failed: ") + error.what());
        } catch (...) {
            ReportWarning("Request dispatch failed");
        }
    }
    Tools->Requests->WaitForWorkerThreadActions();
    Tools->Requests->Stop();
    Tools->WorkerAlive = false;
}

void CommandManager::AnswerInPlace(CommandMessageQueue& queue, CommandMessage& request, CommandReturnType outcome) {
    // A refusal never waits on the peer: the worker must stay free for the next message whoever sent this one.
    request.TurnIntoAnswer(outcome);
    queue.SendRefusal(request);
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
    if (claim) return claim;
    // A peer can have allocated a block here only through a segment this side has joined, that is over an
    // open channel: none is opened for the check (the worker never waits on a peer).
    const std::shared_ptr<CommandMessageQueueChannel> output = queue.GetOutputChannel(request.SenderId);
    return output ? HoldExternallyAllocatedMemory(output->RemoteMemory, block, total) : nullptr;
}

void CommandManager::Dispatch(CommandMessageQueue& queue, const std::shared_ptr<CommandMessage>& request) {
    CommandMessage& message = *request;
    if (Tools->IgnoreRequests) return AnswerInPlace(queue, message, CommandReturnType::CommandIgnored);
    const bool fromThisProcess = IsRequestFromThisProcess(message);  // the registry mutex is taken alone

    std::shared_ptr<CommandInterface> command;
    {
        // Held only for the look-up: the checks below may read a peer's segment table.
        boost::lock_guard<boost::mutex> table(Tools->CommandTableMutex);
        const auto found = CommandIndex.find(message.GetCommandName());
        if (found != CommandIndex.end() && found->second >= 0 &&
            static_cast<std::size_t>(found->second) < Commands.size())
            command = Commands[found->second];
    }
    if (!command) return AnswerInPlace(queue, message, CommandReturnType::UnknownCommand);
    if (command->GetInternalOperatingParamsSize() != message.FixedParamsSize)
        return AnswerInPlace(queue, message, CommandReturnType::UncompatibleParamSize);
    std::uint64_t total = 0;
    std::shared_ptr<void> claim;  // keeps a block in this process from being freed by the peer while it is served
    const bool located = AddSizes(message.FixedParamsSize, message.DynamicParamsSize, total) &&
                         (message.HasParamsInMessage() ? total <= InMessageParamsCapacity
                                                       : (claim = ClaimRequestBlock(queue, message)) != nullptr);
    if (!located) return AnswerInPlace(queue, message, CommandReturnType::ParamsNotAllocated);
    ProcessRequestAsync(queue, claim ? SharingOwnership(request, std::move(claim)) : request, command,
                        fromThisProcess);
}

bool CommandManager::ProcessRequestAsync(CommandMessageQueue& queue, const std::shared_ptr<CommandMessage>& request,
                                         const std::shared_ptr<CommandInterface>& command, bool fromThisProcess) {
    auto action = std::make_shared<RequestThreadAction>();
    // What a body sees is per request, although its thread serves many: a root scope logger of its own (so
    // the thread's log handler starts and ends with the request), the thread name, the answer-wanted flag.
    auto job = [this, request = request, command = command, action, fromThisProcess](std::size_t n, std::uint64_t token) mutable {
        internal::CurrentThreadToken() = token;
        try {
            KelvaronLogger root(0);
            RequestThreadContext context;
            context.Manager = this;
            context.Action = action.get();
            context.SenderId = request->SenderId;
            internal::CurrentRequest() = &context;
            SetThreadName(boost::this_thread::get_id(),
                          "CommandManagerWorkerThreadAction-" + Name + "(" + std::to_string(n) + ")");
            ProcessRequestAsyncAction(request, command, action, fromThisProcess);
        } catch (...) {
            // A logger that cannot open its folders ends this request, not the process.
        }
        internal::CurrentRequest() = nullptr;
        internal::CurrentThreadToken() = 0;
        request.reset();
        command.reset();
    };
    if (Tools->Requests->Start(action, std::move(job))) return true;
    AnswerInPlace(queue, *request, CommandReturnType::ProcessingPipeFull);
    return false;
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


}  // namespace Interprocess
}  // namespace kel
