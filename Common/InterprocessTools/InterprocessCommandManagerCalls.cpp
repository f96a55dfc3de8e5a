// Calls through a manager (parameter memory, sending, the channel check after a failure) and the built-in
// commands' bodies.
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
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace kel {
namespace Interprocess {

using internal::AddSizes;
using internal::ConnectCommandName;
using internal::DisconnectCommandName;
using internal::PingCommandName;

namespace {

bool IsBuiltInName(const std::string& name) {
    return name == PingCommandName || name == DisconnectCommandName || name == ConnectCommandName;
}

// ThreadDeadline means something only while this flag is true. Both are per thread, so a deadline
// set by one caller never shortens the calls of another.
thread_local bool ThreadHasDeadline = false;
thread_local std::chrono::steady_clock::time_point ThreadDeadline;

}  // namespace

// ---- The calling thread's deadline ----

CallDeadlineScope::CallDeadlineScope(std::chrono::steady_clock::time_point deadline) noexcept
    : HadDeadline(ThreadHasDeadline), Previous(ThreadDeadline) {
    // A nested scope can only tighten the limit. With 500 ms left outside, an inner deadline 2000
    // ms away leaves 500 ms, while one 100 ms away holds until the destructor puts the outer one
    // back.
    if (!ThreadHasDeadline || deadline < ThreadDeadline) ThreadDeadline = deadline;
    ThreadHasDeadline = true;
}

// Restores both values, so scopes must end in the reverse order of their creation and on the
// thread that created them.
CallDeadlineScope::~CallDeadlineScope() {
    ThreadHasDeadline = HadDeadline;
    ThreadDeadline = Previous;
}

// Returns -1 when the thread has no deadline and 0 once it has passed, so callers must test for
// negative before comparing. Milliseconds are cut off, not rounded: 1.9 ms left gives 1.
long long CallDeadlineScope::Remaining() noexcept {
    if (!ThreadHasDeadline) return -1;
    const auto left = ThreadDeadline - std::chrono::steady_clock::now();
    return std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
}

// ---- Sending ----

std::shared_ptr<CommandParamMemory> CommandManager::RequestParamMemory(const unsigned long& fixed,
                                                                       const unsigned long& dynamic,
                                                                       int OutputID) const noexcept {
    // Every failure here ends in a null pointer, which SendCommand turns into ParamsNotAllocated.
    // A channel to the output is opened on demand, so the first request for an id may create it.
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
        // A total equal to the capacity still travels inside the message, the same bound Dispatch
        // checks on the receiving side. Only larger parameters need a block in the channel's
        // remote memory.
        if (total <= InMessageParamsCapacity) {
            memory = std::make_shared<CommandParamMemoryInMessage>(channel->RemoteMemory, fixed, dynamic, nullptr);
        } else {
            if (!channel->RemoteMemory) return nullptr;
            memory = std::make_shared<CommandParamMemoryRemote>(channel->RemoteMemory, fixed, dynamic);
        }
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    // A constructor cannot return failure, so the size reached is compared with the size asked
    // for; the caller gets the full amount or nothing.
    if (memory->GetSize() != total) return nullptr;
    // SendCommand takes no output id of its own: it reads the target channel back from this field.
    memory->GetCommandMessageBody()->ReceiverId = OutputID;
    return memory;
}

// Fills in the message that belongs to the memory, copies the parameters over, waits for the
// answer and then decides whether the channel is still worth keeping. The early returns happen
// before anything is sent.
CommandReturnType CommandManager::SendCommand(const std::string& name,
                                              const std::shared_ptr<CommandParamMemory>& memory,
                                              OperationTimeout timeout, const SimpleString<64>& text) noexcept {
    TraceScope(name);
    const std::shared_ptr<CommandMessageQueue> queue = Registered ? GetQueue() : nullptr;
    if (!queue) return CommandReturnType::CommandManagerNotRegistered;
    if (!memory) return CommandReturnType::ParamsNotAllocated;
    const std::shared_ptr<CommandMessage> message = memory->GetCommandMessageBody();
    message->MessageType = RequestMessage;
    message->ReturnType = CommandReturnType::NoValue;
    message->CommandName = name;
    // Both addresses travel along because each side can use only its own: the receiver finds its
    // block through ReceiverParams, and TurnIntoAnswer swaps the two for the way back.
    message->SenderParams = reinterpret_cast<std::uintptr_t>(memory->GetLocalDataPtr());
    message->ReceiverParams = reinterpret_cast<std::uintptr_t>(memory->GetRemoteDataPtr());
    message->FixedParamsSize = memory->GetFixedSize();
    message->DynamicParamsSize = memory->GetDynamicSize();
    message->ExtraText = text;
    // Must come before the send, as the receiver may read the block as soon as the message
    // arrives.
    if (!memory->CopyDataLocalToRemote()) return CommandReturnType::ParamsCopyFailed;
    const int channel = message->ReceiverId;
    const long long limit = timeout == OperationTimeout::Default ? static_cast<long long>(queue->GetTimeout())
                                                                 : static_cast<long long>(timeout);
    const long long left = CallDeadlineScope::Remaining();
    // A negative limit counts as endless, so any deadline is shorter. With a limit of 5000 and 300
    // ms left the call waits 300 ms and is marked as cut short; with a limit of 200 it keeps its
    // own timeout.
    const bool cutShort = left >= 0 && (limit < 0 || left < limit);
    if (cutShort) timeout = OperationTimeout(left);

    const CommandMessage answer = queue->SentAndWait(*message, memory, timeout);
    const CommandReturnType outcome = answer.ReturnType;
    // Remembered, so that no later client of this process waits for an answer from the ended server's queue.
    if (outcome == CommandReturnType::ReceiverProcessNotExisting && channel == 0) IsServerGone();
    // Built-in commands leave before the channel check, since that check itself sends a ping: a
    // ping that timed out would otherwise start another one.
    if (IsBuiltInName(name)) return outcome;
    // The caller ran out of time before the command's own limit, which says nothing about the
    // peer, so its channel stays.
    if (outcome == CommandReturnType::Timeout && cutShort) return outcome;
    if (outcome == CommandReturnType::ReceiverProcessNotExisting) {
        if (KelLogger.isActive())
            KelLogger.LogMessage("ReceiverProcessNotExisting and confirmed, removing channel " +
                                 std::to_string(channel));
        // No ping is needed for a process known to have ended. A later RequestParamMemory for this
        // id tries to open a new channel.
        queue->RemoveOutputChannel(channel);
    } else if (outcome == CommandReturnType::Timeout) {
        // A peer that still answers a ping is only slow: its channel stays. A ping the thread's deadline would
        // cut short tells nothing.
        const long long leftForPing = CallDeadlineScope::Remaining();
        if (leftForPing >= 0 && leftForPing < BuiltInTimeoutMs) return outcome;
        // This runs on the calling thread and adds to the time already waited. Whatever the ping
        // finds, the caller still gets Timeout.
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

// ---- Built-in command bodies ----

void CommandManager::PingCommandBody() { TraceScope(""); }

void CommandManager::ConnectCommandBody() {
    TraceScope("");
    // CurrentRequest is null when the body is called directly rather than on a request thread, and
    // then there is no sender whose channel could be checked.
    if (!IsServer || internal::CurrentRequest() == nullptr) return;
    // A hello starts a client's session; a channel left from an ended session of the same id (a pid given
    // again) would carry the answer to the ended one.
    if (const std::shared_ptr<CommandMessageQueue> queue = GetQueue())
        queue->RemoveOutputChannelOfGonePeer(internal::CurrentRequest()->SenderId);
}

// The server drops one client's channel, while a client shuts itself down.
void CommandManager::DisconnectCommandBody(int peerId) {
    TraceScope("");
    // A direct call gets -1, which passes neither role's check: the server refuses ids of 0 or
    // below, and a client accepts only sender 0.
    const std::int32_t sender = internal::CurrentRequest() != nullptr ? internal::CurrentRequest()->SenderId : -1;
    if (IsServer) {
        // Only the disconnecting client's own channel goes, after the answer to this request.
        if (peerId != sender || peerId <= 0) return;
        if (const std::shared_ptr<CommandMessageQueue> queue = GetQueue()) queue->RemoveOutputAfterAnswer(peerId);
        ++DisconnectsReceived;
        return;
    }
    // A client accepts the notice only from its server; it sends no answer and unregisters.
    if (sender != 0) return;
    if (internal::CurrentRequest() != nullptr && internal::CurrentRequest()->Manager == this) {
        // Takes this request off the pool's list, so that draining the requests does not wait for
        // the very thread that is about to unregister.
        Tools->Requests->DetachWorkerThreadAction(boost::this_thread::get_id());
        // ProcessRequestAsyncAction tests this flag after the body returns and then leaves without
        // touching the manager.
        internal::CurrentRequest()->Action->AnswerWanted = false;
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
