// Receiving: timed receives on the queue's helper thread, pairing answers with their waiting slots and moving
// their outputs into the callers' parameter memory, and draining the input queue.
#include "Common/InterprocessTools/InterprocessCommandQueue.h"

#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "Common/InterprocessTools/internal/CommandQueueInternal.h"
#include "Common/InterprocessTools/internal/Deadline.h"
#include "Common/InterprocessTools/internal/GuardedQueue.h"
#include "Common/InterprocessTools/internal/QueueHelperThread.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace kel {
namespace Interprocess {

using internal::AddSizes;
using internal::ConsoleLine;
using internal::HelperOutcome;
using internal::MinimumHelperGraceMs;
using internal::ServingSliceMs;

// ---- Receiving ----

bool CommandMessageQueue::ReceiveMessage(CommandMessage& message, OperationTimeout timeout) {
    TraceScope("");
    return Receive(message, timeout, false) == Received::Message;
}

CommandMessageQueue::Received CommandMessageQueue::Receive(CommandMessage& message, OperationTimeout timeout,
                                                           bool handleAnswers, const RequestHandler* serve,
                                                           std::size_t* handedOn) {
    const auto input = InputChannel;
    if (!input || !input->Guarded || !input->Opened || ReceivingStopped) return Received::Nothing;
    const long long limit = EffectiveTimeout(timeout);
    if (input->Ended()) {
        // Nothing will ever come: the caller (the worker, looking for its duties) is held a moment, not spun.
        constexpr long long EndedPauseMs = 100;
        std::this_thread::sleep_for(
            std::chrono::milliseconds(limit < 0 ? EndedPauseMs : std::min(limit, EndedPauseMs)));
        return Received::Nothing;
    }
    std::size_t receivedSize = 0;
    if (limit < 0) {
        unsigned int priority = 0;
        if (input->Guarded->Receive(&message, sizeof(CommandMessage), receivedSize, priority,
                                    boost::posix_time::pos_infin) != internal::GuardedQueue::Result::Done)
            return Received::Nothing;
    } else {
        auto outcome = std::make_shared<HelperOutcome>();
        std::unique_ptr<QueueHelperThread> receiver;
        try {
            receiver = ReceiveHelpers->Take();
            receiver->Post([this, input = input, outcome, limit, handleAnswers, serve]() mutable {
                const bool received = ReceiveOnHelper(*input, *outcome, limit, handleAnswers, serve);
                // The input channel goes with its queue's teardown, never later on this thread.
                input.reset();
                outcome->Finish(received);
            });
        } catch (const std::exception& error) {
            ReportException(std::string("Failed to receive: ") + error.what());
        }
        {
            std::lock_guard<std::mutex> lock(ReceivingMutex);
            CurrentReceive = outcome;
            if (ReceivingStopped) outcome->Abandon();
        }
        const long long grace = 5 * std::max(2 * limit, MinimumHelperGraceMs);
        const bool finished = outcome->WaitWhileProgressing(std::chrono::milliseconds(grace));
        {
            std::lock_guard<std::mutex> lock(ReceivingMutex);
            CurrentReceive.reset();
        }
        if (!finished) {
            receiver.reset();  // given up: whatever it receives later stays in its own storage and is dropped
            ReportWarning("Input Channel is Broken!");
            return Received::Nothing;
        }
        ReceiveHelpers->GiveBack(std::move(receiver));
        if (handedOn) *handedOn = outcome->HandedOn;
        if (!outcome->Succeeded) return Received::Nothing;
        if (outcome->Handled) return Received::Handled;
        message = outcome->Received;
        receivedSize = outcome->ReceivedSize;
    }
    if (receivedSize != CommandMessageSize) return Received::Nothing;
    WriteReceivedLine(message);
    return Received::Message;
}

bool CommandMessageQueue::ReceiveOnHelper(CommandMessageQueueChannel& input, internal::HelperOutcome& outcome,
                                          long long limit, bool handleAnswers, const RequestHandler* serve) {
    // An answer goes from the helper straight to its waiting caller, and a request to serve, which saves the
    // hand-off through the supervising thread; with serve the helper then goes on receiving for a while, which
    // saves two more. It hands messages on only while it is not given up, under the outcome's lock, so neither
    // the queue nor serve can go while it does.
    const auto sliceEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(ServingSliceMs);
    for (;;) {
        CommandMessage buffer;
        std::size_t size = 0;
        unsigned int priority = 0;
        const bool received = input.Guarded->Receive(&buffer, sizeof(buffer), size, priority, DeadlineAfter(limit)) ==
                              internal::GuardedQueue::Result::Done;
        std::unique_lock<std::mutex> lock(outcome.Mutex);
        if (outcome.GivenUp) {
            // Nobody waits for this helper any more, and the queue object may be gone; the message it got after
            // all (its lock came free) goes back into the queue for the next receive rather than being lost.
            if (received) input.Guarded->Send(&buffer, size, priority, boost::posix_time::min_date_time);
            return false;
        }
        const bool whole = received && size == CommandMessageSize;
        // A wake message is the worker's call back to its own duties (stopping, draining): it goes to the worker
        // at once rather than after the rest of the serving slice.
        const bool wake = whole && buffer.MessageType == RequestMessage && buffer.SenderId < 0 &&
                          buffer.GetCommandName() == WakeMessageName;
        bool handled = false;
        if (whole && handleAnswers && buffer.MessageType == AnswerMessage) {
            WriteReceivedLine(buffer);
            HandleAnswer(buffer);
            handled = true;
        } else if (whole && serve && buffer.MessageType == RequestMessage && !wake) {
            WriteReceivedLine(buffer);
            (*serve)(buffer);
            handled = true;
        }
        if (handled) ++outcome.HandedOn;
        if (handled && serve && std::chrono::steady_clock::now() < sliceEnd) {
            outcome.OperationStart = std::chrono::steady_clock::now();
            continue;
        }
        outcome.Handled = handled;
        outcome.Received = buffer;
        outcome.ReceivedSize = size;
        return received;
    }
}

void CommandMessageQueue::StopReceiving() noexcept {
    std::lock_guard<std::mutex> lock(ReceivingMutex);
    ReceivingStopped = true;
    if (CurrentReceive) CurrentReceive->Abandon();
}

void CommandMessageQueue::WriteReceivedLine(const CommandMessage& message) const {
    if (!Verbose) return;
    std::string line = "[rgbi0101]Message received: " + message.GetCommandName() + " - " + message.TypeText() +
                       " from " + std::to_string(message.SenderId);
    if (message.IsAnswer()) {
        char duration[64];
        std::snprintf(duration, sizeof(duration), "%f", GetQueueTime() - message.RequestSendTime);
        line += std::string(" Duration: ") + duration;
    }
    ConsoleLine(line);
}

bool CommandMessageQueue::ReceiveRequestOrProcessAnswer(CommandMessage& message) {
    TraceScope("");
    if (Receive(message, OperationTimeout::Default, true) != Received::Message) return false;
    if (message.MessageType == RequestMessage) return true;
    if (message.MessageType != AnswerMessage) return false;
    HandleAnswer(message);  // one received without a limit
    return false;
}

std::size_t CommandMessageQueue::ReceiveAndServe(const RequestHandler& serve) {
    TraceScope("");
    CommandMessage message;
    std::size_t handedOn = 0;
    if (Receive(message, OperationTimeout::Default, true, &serve, &handedOn) != Received::Message) return handedOn;
    // Received on this thread (no limit), or a message of another type that ended the step.
    if (message.MessageType == RequestMessage) {
        serve(message);
        ++handedOn;
    } else if (message.MessageType == AnswerMessage) {
        HandleAnswer(message);
        ++handedOn;
    }
    return handedOn;
}

bool CommandMessageQueue::HandleAnswer(const CommandMessage& answer) {
    const std::uint64_t slotIndex = answer.WaitingSlot;
    if (slotIndex >= Slots.size()) {
        ReleaseUnclaimedAnswerBlock(answer);
        return false;
    }
    boost::unique_lock<boost::mutex> lock(NewWaitingActionMutex);
    WaitingSlot& slot = *Slots[slotIndex];
    const double requestSendTime = answer.RequestSendTime;
    if (!slot.InUse || slot.AnswerReady || !(slot.SendTime == requestSendTime)) {  // NaN never pairs
        lock.unlock();
        ReportWarning("Received not requested Answer");
        ReleaseUnclaimedAnswerBlock(answer);
        return false;
    }
    slot.AnswerCopy.reset(new CommandMessage(answer));
    if (!slot.ParamMemory) {
        ReportWarning("Params not allocated on sender side");
    } else if (static_cast<CommandReturnType::Value>(answer.ReturnType) == CommandReturnType::Success) {
        const CommandReturnType outcome = AdoptAnswerOutputs(slot, answer);
        if (!outcome) slot.AnswerCopy->ReturnType = outcome;
    }
    slot.RequestCopy.reset();
    slot.ParamMemory.reset();
    slot.AnswerReady = true;
    // The caller is woken after the lock is let go, so that it does not wake only to wait for the lock. The slot
    // stays (the queue outlives this helper's hand-on); a slot taken again meanwhile only sees a spurious wake-up.
    lock.unlock();
    slot.Condition.notify_all();
    return true;
}

void CommandMessageQueue::ReleaseUnclaimedAnswerBlock(const CommandMessage& answer) {
    // An answer nobody waits for any more (its caller gave up) may name a block its sender allocated here for
    // the outputs: nobody else will ever free it. It is freed only when it is a block of the sender's own
    // service, of exactly the answer's size, and not claimed by a caller reading it.
    if (answer.HasParamsInMessage() || answer.ReceiverParams == 0 || answer.SenderId < 0) return;
    std::uint64_t total = 0;
    if (!AddSizes(answer.FixedParamsSize, answer.DynamicParamsSize, total) || total == 0) return;
    const auto channel = GetOutputChannel(answer.SenderId);
    const std::shared_ptr<MemCopy> service = channel ? channel->RemoteMemory : nullptr;
    if (!service) return;
    char* block = reinterpret_cast<char*>(static_cast<std::uintptr_t>(answer.ReceiverParams));
    if (!service->ClaimExternallyAllocatedMemory(block, total)) return;
    service->FreeExternallyAllocatedMemory(block);
}

CommandReturnType CommandMessageQueue::AdoptAnswerOutputs(WaitingSlot& slot, const CommandMessage& answer) {
    // Nothing in an answer is trusted: its block is taken only where it provably is, with the size it claims.
    const std::uint64_t fixed = answer.FixedParamsSize;
    const std::uint64_t dynamic = answer.DynamicParamsSize;
    std::uint64_t total = 0;
    if (!AddSizes(fixed, dynamic, total)) return CommandReturnType::ParamsNotAllocated;
    if (slot.RequestCopy && fixed != slot.RequestCopy->FixedParamsSize) return CommandReturnType::ParamsNotAllocated;
    CommandParamMemory& memory = *slot.ParamMemory;
    if (answer.HasParamsInMessage() || total == 0) {
        if (total > InMessageParamsCapacity) return CommandReturnType::ParamsNotAllocated;
        memory.AdoptAnswerInMessage(answer);
        return CommandReturnType::Success;
    }
    // The block must be one the peer allocated in this process through this call's remote memory service, of
    // exactly the answer's size: anything else would make this process read or free memory a peer named. Claiming
    // it keeps the peer from freeing it while it is read, and from naming it in a second answer.
    const std::uint64_t address = answer.ReceiverParams;
    const auto service = memory.GetRemoteMemory();
    if (address == 0 || !service) return CommandReturnType::ParamsNotAllocated;
    char* block = reinterpret_cast<char*>(static_cast<std::uintptr_t>(address));
    if (!service->ClaimExternallyAllocatedMemory(block, total)) return CommandReturnType::ParamsNotAllocated;
    memory.AdoptAnswerBlock(answer, block);
    return CommandReturnType::Success;
}

void CommandMessageQueue::ClearMessageQueues() {
    TraceScope("");
    const auto input = InputChannel;
    if (!input || !input->Guarded || !input->Opened) return;
    // Only what is there now, and never waiting: a message that arrives meanwhile belongs to the worker. A queue
    // whose lock is held now is left to the worker's receive.
    const std::size_t present = input->Guarded->Count();
    for (std::size_t i = 0; i < present; ++i) {
        CommandMessage message;
        std::size_t size = 0;
        unsigned int priority = 0;
        if (input->Guarded->Receive(&message, sizeof(message), size, priority, boost::posix_time::min_date_time) !=
            internal::GuardedQueue::Result::Done)
            break;
        ReportWarning("Command Message was not empty on command name: " + message.GetCommandName());
    }
}

}  // namespace Interprocess
}  // namespace kel
