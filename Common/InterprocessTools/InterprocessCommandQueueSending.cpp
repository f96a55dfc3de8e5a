// Sending and waiting: timed sends on the channels' helper threads under supervision, refusals that never wait,
// the wake message, and the waiting slots of remote calls.
#include "Common/InterprocessTools/InterprocessCommandQueue.h"

#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/InterprocessTools/internal/CommandQueueInternal.h"
#include "Common/InterprocessTools/internal/Deadline.h"
#include "Common/InterprocessTools/internal/QueueHelperThread.h"

#include <boost/chrono.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <new>

namespace kel {
namespace Interprocess {

using internal::AnswerWaitPeriodMs;
using internal::ConsoleLine;
using internal::HelperOutcome;
using internal::MinimumHelperGraceMs;
using internal::SendSupervisionPeriodMs;

namespace {

// How long a refusal's send may take before its helper is given up: the worker that refuses never waits longer.
constexpr long long RefusalGraceMs = 20;

// Puts message into the channel's queue with a deadline, on a helper from helpers. A helper that cannot be
// started is fatal.
std::unique_ptr<QueueHelperThread> StartTimedSend(QueueHelperCache& helpers,
                                                  const std::shared_ptr<CommandMessageQueueChannel>& channel,
                                                  const std::shared_ptr<HelperOutcome>& outcome,
                                                  const CommandMessage& message, unsigned int priority,
                                                  const boost::posix_time::ptime& deadline) {
    try {
        std::unique_ptr<QueueHelperThread> helper = helpers.Take();
        helper->Post([channel = channel, outcome, message, priority, deadline]() mutable {
            const bool sent = channel->SendUntil(message, priority, deadline);
            // Let go of the channel before the caller learns the send is over: the caller's teardown must be the
            // one that closes it (and its segment), not this thread at some later moment.
            channel.reset();
            outcome->Finish(sent);
        });
        return helper;
    } catch (const std::exception& error) {
        ReportExceptionAt(std::string("Failed to send: ") + error.what(), __FILE__, "SendMessage", __LINE__);
    }
}

}  // namespace

// ---- Sending ----

bool CommandMessageQueue::SendMessage(CommandMessage& message, OperationTimeout timeout) {
    return SendStamped(message, timeout, false);
}

bool CommandMessageQueue::SendStamped(CommandMessage& message, OperationTimeout timeout, bool keepSendTime) {
    TraceScopeAt(message.GetCommandName(), __FILE__, "SendMessage", __LINE__);
    const auto input = InputChannel;
    if (!input || !input->MessageQueue || !input->Opened) return false;
    if (input->Ended()) {
        // No answer could ever come back.
        message.ReturnType = CommandReturnType::ReceiverProcessNotExisting;
        return false;
    }
    const int receiverId = message.ReceiverId;
    if (receiverId < 0) return false;
    auto channel = GetOutputChannel(receiverId);
    if (!channel) channel = OpenOutputChannelForPeer(receiverId);
    if (!channel) {
        // A removal noted for a peer that cannot be reached (a forged disconnect) must not wait for a later
        // peer that gets the same id.
        RunPendingRemoval(receiverId);
        return false;
    }
    const long long limit = EffectiveTimeout(timeout);
    const std::string commandName = message.GetCommandName();
    const std::string route = commandName + " - " + message.TypeText() + " to " + std::to_string(receiverId);

    // The whole send, the wait for the channel included, keeps to the limit: another send that holds the channel
    // (one to a peer that stopped draining may hold it for its own, longer limit) costs this one no more.
    const double sendStart = GetQueueTime();
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(std::max(limit, 0LL));
    KelLogger.LogMessage("Before Lock(OutputChannel->AccessMutex)");
    boost::unique_lock<boost::timed_mutex> access(channel->AccessMutex, boost::defer_lock);
    if (limit < 0) {
        access.lock();
    } else if (!access.try_lock_until(deadline)) {
        if (Verbose) ConsoleLine("[rgbi1001]Message timeout: " + route);
        return false;
    }
    KelLogger.LogMessage("After Lock(OutputChannel->AccessMutex)");
    if (channel->Removed || !channel->MessageQueue) return false;
    if (Verbose) ConsoleLine("[rgbi0011]Sending message: " + route);
    message.SenderId = input->Id;
    if (!keepSendTime) message.SendTime = GetQueueTime();
    const unsigned int priority = static_cast<unsigned int>(message.Priority);

    if (limit < 0) {
        const bool sent = channel->SendUntil(message, priority, boost::posix_time::pos_infin);
        access.unlock();
        if (!sent) return ChannelEnded(message, receiverId, *channel);
        RunPendingRemoval(receiverId);
        return true;
    }

    // A queue with room and a free lock takes the message at once: no helper, no hand-off.
    if (channel->TrySendAtOnce(message, priority)) {
        if (Verbose) ConsoleLine("[rgbi0011]Message sent: " + route);
        access.unlock();
        RunPendingRemoval(receiverId);
        return true;
    }
    if (channel->Ended()) {
        access.unlock();
        return ChannelEnded(message, receiverId, *channel);
    }
    std::shared_ptr<HelperOutcome> outcome;
    try {
        outcome = std::make_shared<HelperOutcome>();
    } catch (const std::bad_alloc&) {
        ReportException("Failed in allocating memory!!!");
    }
    const long long remaining = std::max<long long>(
        0, boost::chrono::duration_cast<boost::chrono::milliseconds>(deadline - boost::chrono::steady_clock::now())
               .count());
    std::unique_ptr<QueueHelperThread> sender =
        StartTimedSend(*channel->SendHelpers, channel, outcome, message, priority, DeadlineAfter(remaining));
    const long long period = std::max<long long>(1, std::min(limit, SendSupervisionPeriodMs));
    for (;;) {
        if (outcome->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(period))) {
            channel->SendHelpers->GiveBack(std::move(sender));
            const bool sent = outcome->Succeeded;
            if (Verbose) {
                if (sent) {
                    ConsoleLine("[rgbi0011]Message sent: " + route);
                } else {
                    KelLogger.LogMessage("Output Channel Timeout");
                    ConsoleLine("[rgbi1001]Message timeout: " + route);
                }
            }
            access.unlock();
            if (sent) {
                RunPendingRemoval(receiverId);
                return true;
            }
            if (channel->Ended()) return ChannelEnded(message, receiverId, *channel);
            // The receiver's queue stayed full until the deadline: it no longer drains it.
            KelLogger.LogMessage("Removing Output channel after Timeout");
            RemoveOutputChannelEntry(receiverId, channel.get());
            return false;
        }
        // The helper ends at its deadline unless the queue itself is stuck; a full period of grace keeps a send
        // that is just finishing from being taken for a broken channel.
        const double elapsed = GetQueueTime() - sendStart;
        bool broken = elapsed > static_cast<double>(limit + SendSupervisionPeriodMs);
        if (!broken && channel->PeerGone()) broken = true;
        if (broken) {
            ReportWarning("Output Channel is Broken!");
            // Given up: it holds the channel, which closes when the helper lets go of it; the channel's next
            // sender (none, as it leaves the table now) would get a new helper.
            sender.reset();
            access.unlock();
            RemoveOutputChannelEntry(receiverId, channel.get());
            message.ReturnType = CommandReturnType::ReceiverProcessNotExisting;
            return false;
        }
    }
}

bool CommandMessageQueue::ChannelEnded(CommandMessage& message, int receiverId,
                                       const CommandMessageQueueChannel& channel) {
    ReportWarning("Output Channel is Broken!");
    RemoveOutputChannelEntry(receiverId, &channel);
    message.ReturnType = CommandReturnType::ReceiverProcessNotExisting;
    return false;
}

bool CommandMessageQueue::SendRefusal(CommandMessage& answer) noexcept {
    try {
        const auto input = InputChannel;
        const int receiverId = answer.ReceiverId;
        if (!input || !input->Opened || receiverId < 0) return false;
        answer.SenderId = input->Id;
        answer.SendTime = GetQueueTime();
        const unsigned int priority = static_cast<unsigned int>(answer.Priority);
        std::shared_ptr<CommandMessageQueueChannel> channel = GetOutputChannel(receiverId);
        if (channel) {
            // A known peer: the answer goes through its channel, but only if it fits at once; a peer whose queue
            // is full or busy keeps its channel and is left to its own calls' supervision. The channel's access
            // lock is not taken: a send stuck on the peer holds it, and another of this process's threads holds
            // it just while answering the same peer, which must not cost the refusal. The queue orders concurrent
            // senders by its own lock, and a channel being removed meanwhile only takes the refusal along.
            if (!channel->MessageQueue) return false;
            return SendRefusalAtOnce(channel, answer, priority);
        }
        // No channel: the refusal needs no parameter segment, so none is joined and no channel is kept. The peer's
        // queue is opened for this one message, and only when its process runs.
        if (!MayOpenChannelTo(receiverId)) return false;
        auto bare = std::make_shared<CommandMessageQueueChannel>(Name, false, receiverId, Timeout,
                                                                 input->RemoteMemory);
        if (!bare->Opened) return false;
        return SendRefusalAtOnce(bare, answer, priority);
    } catch (...) {
        return false;
    }
}

bool CommandMessageQueue::SendRefusalAtOnce(const std::shared_ptr<CommandMessageQueueChannel>& channel,
                                            const CommandMessage& message, unsigned int priority) {
    if (channel->TrySendAtOnce(message, priority)) return true;
    // The queue library takes the queue's lock without a limit even for a send that must not wait: a peer that
    // stopped while holding it would hold this thread too. So unless the lock is free, the send runs on a
    // helper, which is given a short grace and then given up.
    auto outcome = std::make_shared<HelperOutcome>();
    std::unique_ptr<QueueHelperThread> sender =
        StartTimedSend(*RefusalHelpers, channel, outcome, message, priority, DeadlineAfter(0));
    if (!outcome->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(RefusalGraceMs)))
        return false;  // the helper is given up
    RefusalHelpers->GiveBack(std::move(sender));
    return outcome->Succeeded;
}

bool CommandMessageQueue::SendMessageSelf() {
    TraceScope("");
    const auto input = InputChannel;
    if (!input || !input->MessageQueue || !input->Opened) return false;
    const CommandMessage wake = MakeWakeMessage(GetQueueTime());
    const long long limit = EffectiveTimeout(OperationTimeout::Default);
    if (limit < 0) return input->SendUntil(wake, 0, boost::posix_time::pos_infin);
    auto outcome = std::make_shared<HelperOutcome>();
    std::unique_ptr<QueueHelperThread> sender =
        StartTimedSend(*input->SendHelpers, input, outcome, wake, 0, DeadlineAfter(limit));
    const long long grace = 2 * std::max(2 * limit, MinimumHelperGraceMs);
    if (outcome->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(grace))) {
        input->SendHelpers->GiveBack(std::move(sender));
        return true;
    }
    return false;  // the helper is given up
}

// ---- Waiting ----

bool CommandMessageQueue::ReceiverGone(int id) {
    const auto channel = GetOutputChannel(id);
    if (!channel) return id > 0 && !IsPIDRunning(id);
    if (!channel->PeerGone()) return false;
    // Whatever the call: the channel reaches nobody any more.
    RemoveOutputChannelEntry(id, channel.get());
    return true;
}

void CommandMessageQueue::ReleaseSlot(WaitingSlot& slot) {
    slot.Waiting = false;
    slot.AnswerReady = false;
    slot.InUse = false;
    slot.SendTime = -1.0;
    slot.ReceiverId = -1;
    slot.RequestCopy.reset();
    slot.AnswerCopy.reset();
    slot.ParamMemory.reset();
}

CommandMessage CommandMessageQueue::SentAndWait(CommandMessage& message,
                                                const std::shared_ptr<CommandParamMemory>& paramMemory,
                                                OperationTimeout timeout) noexcept {
    TraceScope(message.GetCommandName());
    CommandMessage result;
    const long long limit = EffectiveTimeout(timeout);

    KelLogger.LogMessage("Before Lock(NewWaitingActionMutex)");
    boost::unique_lock<boost::mutex> lock(NewWaitingActionMutex);
    KelLogger.LogMessage("After Lock(NewWaitingActionMutex)");
    std::size_t index = 0;
    while (index < Slots.size() && Slots[index]->InUse) ++index;
    if (index == Slots.size()) {
        result.ReturnType = CommandReturnType::UploadChannelFull;
        return result;
    }
    // The slot is made outstanding, with the send time the request will carry, before the request goes out:
    // the lock is not held across the send, so an answer may be handled before this thread looks again, and a
    // send held up by a full queue never stops the worker from delivering answers (two processes that call
    // each other would otherwise wait for each other until their limits).
    WaitingSlot& slot = *Slots[index];
    message.WaitingSlot = index;
    message.MessageType = RequestMessage;
    message.SendTime = GetQueueTime();
    slot.InUse = true;
    slot.Waiting = true;
    slot.AnswerReady = false;
    slot.AnswerCopy.reset();
    slot.SendTime = message.SendTime;
    slot.ReceiverId = message.ReceiverId;
    slot.RequestCopy.reset(new CommandMessage(message));
    slot.ParamMemory = paramMemory;
    // Once the request is out, the worker may write its answer into message (the parameter memory's own message):
    // the send works on a copy taken under the lock, and this thread does not touch message again until the
    // answer is ready.
    CommandMessage outgoing(message);
    lock.unlock();
    const bool sent = SendStamped(outgoing, timeout, true);
    lock.lock();
    if (!sent) {
        ReleaseSlot(slot);
        const bool receiverGone =
            static_cast<CommandReturnType::Value>(outgoing.ReturnType) == CommandReturnType::ReceiverProcessNotExisting;
        result.ReturnType = receiverGone ? CommandReturnType::ReceiverProcessNotExisting : CommandReturnType::Timeout;
        return result;
    }

    const auto answered = [&slot] { return slot.AnswerReady; };
    if (limit < 0) {
        slot.Condition.wait(lock, answered);
    } else {
        const double start = GetQueueTime();
        const long long period = std::min(limit, AnswerWaitPeriodMs);
        while (!slot.AnswerReady) {
            slot.Condition.wait_for(lock, boost::chrono::milliseconds(period), answered);
            if (slot.AnswerReady) break;
            if (GetQueueTime() - start > static_cast<double>(limit)) {
                result.ReturnType = CommandReturnType::Timeout;
                KelLogger.LogMessage("Timeout");
                ReleaseSlot(slot);
                return result;
            }
            if (InputChannel && InputChannel->Ended()) {
                // Its answer can never be received.
                result.ReturnType = CommandReturnType::ReceiverProcessNotExisting;
                ReleaseSlot(slot);
                return result;
            }
            // Looking at the receiver's session reads /proc, and closing its channel may wait on the segment's
            // teardown: neither under the slots' lock, which every answer's hand-on takes.
            const int receiver = slot.ReceiverId;
            lock.unlock();
            const bool receiverGone = ReceiverGone(receiver);
            lock.lock();
            if (receiverGone && !slot.AnswerReady) {
                result.ReturnType = CommandReturnType::ReceiverProcessNotExisting;
                KelLogger.LogMessage("ReceiverProcessNotExisting");
                ReleaseSlot(slot);
                return result;
            }
        }
    }
    if (slot.AnswerCopy) {
        result = *slot.AnswerCopy;
    } else {
        result.ReturnType = CommandReturnType::UnknownError;
    }
    ReleaseSlot(slot);
    return result;
}

}  // namespace Interprocess
}  // namespace kel
