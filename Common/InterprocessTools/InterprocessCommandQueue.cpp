#include "Common/InterprocessTools/internal/Deadline.h"
#include "Common/InterprocessTools/InterprocessCommandQueue.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "Common/InterprocessTools/IpcPermissions.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

namespace kel {
namespace Interprocess {

namespace bip = boost::interprocess;

namespace {

constexpr long long SendSupervisionPeriodMs = 100;  // liveness of a receiver is checked at least this often
constexpr long long AnswerWaitPeriodMs = 200;       // a waiting caller checks its limit and receiver this often
constexpr long long MinimumHelperGraceMs = 100;     // least time given to a receiving or waking helper thread
constexpr long long SegmentPingMs = 250;            // a joined parameter segment must answer within this

void ConsoleLine(const std::string& line) { DefaultKelvaronConsole::GetConsole()->WriteLine(line, false); }

bool AddSizes(std::uint64_t fixed, std::uint64_t dynamic, std::uint64_t& sum) {
    if (dynamic > std::numeric_limits<std::uint64_t>::max() - fixed) return false;
    sum = fixed + dynamic;
    return true;
}

// Completion state shared by a caller and the helper thread that does one timed queue operation for it. The
// helper owns copies of everything it touches, so a caller that gives it up leaves nothing of its own behind.
struct HelperOutcome {
    std::mutex Mutex;
    std::condition_variable Done;
    bool Finished = false;
    bool Succeeded = false;
    std::size_t ReceivedSize = 0;
    CommandMessage Received;

    void Finish(bool succeeded) {
        {
            std::lock_guard<std::mutex> lock(Mutex);
            Finished = true;
            Succeeded = succeeded;
        }
        Done.notify_all();
    }
    // True when the helper finished before the deadline.
    bool WaitUntil(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Done.wait_until(lock, deadline, [this] { return Finished; });
    }
};

// Puts message into queue with a deadline on a thread of its own. A thread that cannot be started is fatal.
std::thread StartTimedSend(const std::shared_ptr<CommandMessageQueueChannel>& channel,
                           const std::shared_ptr<HelperOutcome>& outcome, const CommandMessage& message,
                           unsigned int priority, const boost::posix_time::ptime& deadline) {
    try {
        return std::thread([channel, outcome, message, priority, deadline]() {
            bool sent = false;
            try {
                sent = channel->MessageQueue->timed_send(&message, CommandMessageSize, priority, deadline);
            } catch (...) {
                ReportWarningAt("Stucked frame did exit", __FILE__, "SendMessage", __LINE__);
                sent = false;
            }
            outcome->Finish(sent);
        });
    } catch (const std::exception& error) {
        ReportExceptionAt(std::string("Failed to send: ") + error.what(), __FILE__, "SendMessage", __LINE__);
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Channel

CommandMessageQueueChannel::CommandMessageQueueChannel(const std::string& baseName, bool create, int id,
                                                       OperationTimeout timeout,
                                                       std::shared_ptr<MemCopy> remoteMemory)
    : Name(CommandChannelName(baseName, id)), Create(create), Id(id), Timeout(timeout) {
    TraceScope("");
    if (create) {
        try {
            bip::message_queue::remove(Name.c_str());  // a queue left over from an earlier run
            MessageQueue.reset(new bip::message_queue(bip::create_only, Name.c_str(), CommandQueueCapacity,
                                                      CommandMessageSize, IpcObjectPermissions()));
            if (remoteMemory) {
                RemoteMemory = std::move(remoteMemory);
            } else {
                RemoteMemory =
                    std::make_shared<MemCopy>(ParamSegmentName(Name), ParamSegmentBufferSize, Timeout, true);
                if (!RemoteMemory->isInitiated()) ReportException("Channel was not opened");
            }
            Opened = true;
        } catch (const std::exception& error) {
            MessageQueue.reset();
            ReportException("Shared memory channel " + Name + " was not created: " + error.what());
        }
        return;
    }
    try {
        if (remoteMemory) {
            RemoteMemory = std::move(remoteMemory);
        } else {
            auto segment =
                std::make_shared<MemCopy>(ParamSegmentName(Name), ParamSegmentBufferSize, Timeout, true);
            // The peer's segment is outside input: a set-up that fails only leaves this channel closed.
            if (!segment->isInitiated()) throw std::runtime_error("Channel was not opened");
            if (!segment->Ping(SegmentPingMs, 0)) throw std::runtime_error("Ping Unsuccessful");
            RemoteMemory = std::move(segment);
        }
        MessageQueue.reset(new bip::message_queue(bip::open_only, Name.c_str()));
        // Every message is exactly 1032 bytes; a queue of another geometry would fail every send.
        if (MessageQueue->get_max_msg_size() != CommandMessageSize || MessageQueue->get_max_msg() == 0) {
            throw std::runtime_error("unexpected message queue geometry");
        }
        Opened = true;
    } catch (const std::exception& error) {
        MessageQueue.reset();
        RemoteMemory.reset();
        ReportWarning("Shared memory channel " + Name + " was not opened: " + error.what());
    }
}

CommandMessageQueueChannel::~CommandMessageQueueChannel() { Free(); }

void CommandMessageQueueChannel::Free() {
    if (MessageQueue) {
        MessageQueue.reset();
        if (Create) bip::message_queue::remove(Name.c_str());
    }
    RemoteMemory.reset();
    Opened = false;
}

// ---------------------------------------------------------------------------------------------------------------
// Queue

// One waiting slot. Free: InUse false. Outstanding: InUse, the request's SendTime and ReceiverId, its copy and
// the caller's parameter memory. Answered: InUse and AnswerReady, with the answer; the slot stays taken until
// its own caller has collected the answer or given up, so no answer can reach another caller and no caller can
// free another caller's slot. Everything under NewWaitingActionMutex.
struct CommandMessageQueue::WaitingSlot {
    boost::condition_variable Condition;
    bool AnswerReady = false;
    bool Waiting = false;
    bool InUse = false;
    int ReceiverId = -1;
    double SendTime = -1.0;
    std::unique_ptr<CommandMessage> RequestCopy;
    std::unique_ptr<CommandMessage> AnswerCopy;
    std::shared_ptr<CommandParamMemory> ParamMemory;
};

CommandMessageQueue::CommandMessageQueue(const std::string& name, bool isServer, const OperationTimeout& timeout,
                                         QueueConnectionType connectionType, bool verbose)
    : IsServer(isServer),
      ClockStart(std::chrono::steady_clock::now()),
      ConnectionType(connectionType),
      Timeout(timeout),
      Name(name),
      Verbose(verbose) {
    TraceScope("");
    for (auto& slot : Slots) slot.reset(new WaitingSlot());
    if (IsServer) {
        InputChannel = std::make_shared<CommandMessageQueueChannel>(Name, true, 0, Timeout, nullptr);
        ChannelsOpened = InputChannel->Opened;
        return;
    }
    InputChannel = std::make_shared<CommandMessageQueueChannel>(
        Name, true, static_cast<int>(GetPIDCrossPlatform()), Timeout, nullptr);
    // The server's input queue, reached through this client's own segment (so no ping).
    const auto server = AddOutputChannel(0, InputChannel->RemoteMemory);
    ChannelsOpened = InputChannel->Opened && server && server->Opened;
}

CommandMessageQueue::~CommandMessageQueue() {
    {
        boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
        OutputChannelIDs.clear();
        OutputChannels.clear();
    }
    InputChannel.reset();
    boost::lock_guard<boost::mutex> lock(NewWaitingActionMutex);
    for (auto& slot : Slots) {
        slot->ParamMemory.reset();
        slot->AnswerCopy.reset();
        slot->RequestCopy.reset();
    }
}

double CommandMessageQueue::GetQueueTime() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - ClockStart).count();
}

long long CommandMessageQueue::EffectiveTimeout(OperationTimeout timeout) const {
    const long long limit =
        timeout == OperationTimeout::Default ? static_cast<long long>(Timeout) : static_cast<long long>(timeout);
    return CappedLimit(limit);
}

std::size_t CommandMessageQueue::GetOutputChannelsCount() const {
    boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
    return OutputChannels.size();
}

std::vector<int> CommandMessageQueue::GetOutputChannelIDs() const {
    boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
    return OutputChannelIDs;
}

std::vector<int> CommandMessageQueue::GetPendingRemovals() const {
    boost::lock_guard<boost::mutex> lock(PendingRemovalMutex);
    return PendingRemoval;
}

// ---- Output channels ----

std::shared_ptr<CommandMessageQueueChannel> CommandMessageQueue::AddOutputChannel(
    int id, std::shared_ptr<MemCopy> remoteMemory) {
    TraceScope("");
    boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
    if (auto existing = GetOutputChannel(id)) return existing;
    if (id < 0) return nullptr;  // negative ids name no channel
    if (ConnectionType == QueueConnectionType::OneToOne && !OutputChannels.empty()) {
        ReportException("Can not add second output on One to One connection!");
    }
    // A client talks to its server only over its own segment; joining "<server channel>-MC" would take over
    // the server's segment.
    if (!remoteMemory && !IsServer && InputChannel) remoteMemory = InputChannel->RemoteMemory;
    auto channel = std::make_shared<CommandMessageQueueChannel>(Name, false, id, Timeout, std::move(remoteMemory));
    if (!channel->Opened) return nullptr;
    OutputChannels[id] = channel;
    OutputChannelIDs.push_back(id);
    if (Verbose) ConsoleLine("New API Output Channel " + std::to_string(id));
    return channel;
}

std::shared_ptr<CommandMessageQueueChannel> CommandMessageQueue::OpenOutputChannelForPeer(int id) {
    boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
    if (auto existing = GetOutputChannel(id)) return existing;
    if (id < 0) return nullptr;
    if (ConnectionType == QueueConnectionType::OneToOne && !OutputChannels.empty()) return nullptr;
    return AddOutputChannel(id, nullptr);
}

std::shared_ptr<CommandMessageQueueChannel> CommandMessageQueue::GetOutputChannel(int id) const {
    TraceScope("");
    if (id < 0) return nullptr;
    boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
    const auto found = OutputChannels.find(id);
    return found == OutputChannels.end() ? nullptr : found->second;
}

bool CommandMessageQueue::RemoveOutputChannel(int id) {
    TraceScope("");
    RemoveOutputChannelEntry(id, nullptr);
    return true;
}

void CommandMessageQueue::RemoveOutputChannelEntry(int id, const CommandMessageQueueChannel* expected) {
    std::shared_ptr<CommandMessageQueueChannel> channel;
    boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
    const auto found = OutputChannels.find(id);
    if (found == OutputChannels.end()) return;
    if (expected != nullptr && found->second.get() != expected) return;  // already replaced by a new channel
    channel = found->second;
    boost::lock_guard<boost::mutex> access(channel->AccessMutex);  // waits for a send in progress
    channel->Removed = true;
    OutputChannels.erase(found);
    {
        boost::lock_guard<boost::mutex> pending(PendingRemovalMutex);  // a leaf lock
        PendingRemoval.erase(std::remove(PendingRemoval.begin(), PendingRemoval.end(), id), PendingRemoval.end());
    }
    const auto position = std::find(OutputChannelIDs.begin(), OutputChannelIDs.end(), id);
    const bool listed = position != OutputChannelIDs.end();
    if (listed) OutputChannelIDs.erase(position);
    if (listed && Verbose) {
        if (OutputChannels.size() != OutputChannelIDs.size()) {
            ReportException("OutputChannels and OutputChannelIDs have different size!!!");
        }
        ConsoleLine("Output Channel " + std::to_string(id) +
                    " removed. Output Channels Count: " + std::to_string(OutputChannels.size()));
    }
}

void CommandMessageQueue::RemoveOutputAfterAnswer(int id) {
    TraceScope("");
    if (id < 0) return;
    boost::lock_guard<boost::mutex> lock(PendingRemovalMutex);
    if (std::find(PendingRemoval.begin(), PendingRemoval.end(), id) == PendingRemoval.end()) {
        PendingRemoval.push_back(id);
    }
}

void CommandMessageQueue::RunPendingRemoval(int channelId) {
    {
        boost::lock_guard<boost::mutex> lock(PendingRemovalMutex);
        const auto found = std::find(PendingRemoval.begin(), PendingRemoval.end(), channelId);
        if (found == PendingRemoval.end()) return;
        PendingRemoval.erase(found);
    }
    RemoveOutputChannel(channelId);
}

// ---- Sending ----

bool CommandMessageQueue::SendMessage(CommandMessage& message, OperationTimeout timeout) {
    return SendStamped(message, timeout, false);
}

bool CommandMessageQueue::SendStamped(CommandMessage& message, OperationTimeout timeout, bool keepSendTime) {
    TraceScopeAt(message.GetCommandName(), __FILE__, "SendMessage", __LINE__);
    const auto input = InputChannel;
    if (!input || !input->MessageQueue || !input->Opened) return false;
    const int receiverId = message.ReceiverId;
    if (receiverId < 0) return false;
    auto channel = GetOutputChannel(receiverId);
    if (!channel) channel = OpenOutputChannelForPeer(receiverId);
    if (!channel) return false;
    const long long limit = EffectiveTimeout(timeout);
    const std::string commandName = message.GetCommandName();
    const std::string route = commandName + " - " + message.TypeText() + " to " + std::to_string(receiverId);

    KelLogger.LogMessage("Before Lock(OutputChannel->AccessMutex)");
    boost::unique_lock<boost::mutex> access(channel->AccessMutex);
    KelLogger.LogMessage("After Lock(OutputChannel->AccessMutex)");
    if (channel->Removed || !channel->MessageQueue) return false;
    if (Verbose) ConsoleLine("[rgbi0011]Sending message: " + route);
    message.SenderId = input->Id;
    if (!keepSendTime) message.SendTime = GetQueueTime();
    const double sendStart = GetQueueTime();
    const unsigned int priority = static_cast<unsigned int>(message.Priority);

    if (limit < 0) {
        try {
            channel->MessageQueue->send(&message, CommandMessageSize, priority);
        } catch (const std::exception& error) {
            ReportException(std::string("Failed to send: ") + error.what());
        }
        access.unlock();
        RunPendingRemoval(receiverId);
        return true;
    }

    std::shared_ptr<HelperOutcome> outcome;
    try {
        outcome = std::make_shared<HelperOutcome>();
    } catch (const std::bad_alloc&) {
        ReportException("Failed in allocating memory!!!");
    }
    std::thread sender = StartTimedSend(channel, outcome, message, priority, DeadlineAfter(limit));
    const long long period = std::max<long long>(1, std::min(limit, SendSupervisionPeriodMs));
    for (;;) {
        if (outcome->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(period))) {
            sender.join();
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
            // The receiver's queue stayed full until the deadline: it no longer drains it.
            KelLogger.LogMessage("Removing Output channel after Timeout");
            RemoveOutputChannelEntry(receiverId, channel.get());
            return false;
        }
        // The helper ends at its deadline unless the queue itself is stuck; a full period of grace keeps a send
        // that is just finishing from being taken for a broken channel.
        const double elapsed = GetQueueTime() - sendStart;
        bool broken = elapsed > static_cast<double>(limit + SendSupervisionPeriodMs);
        if (!broken && receiverId != 0 && !IsPIDRunning(receiverId)) broken = true;
        if (broken) {
            ReportWarning("Output Channel is Broken!");
            sender.detach();  // it holds the channel, which closes when the helper lets go of it
            access.unlock();
            RemoveOutputChannelEntry(receiverId, channel.get());
            message.ReturnType = CommandReturnType::ReceiverProcessNotExisting;
            return false;
        }
    }
}

bool CommandMessageQueue::SendMessageSelf() {
    TraceScope("");
    const auto input = InputChannel;
    if (!input || !input->MessageQueue || !input->Opened) return false;
    const CommandMessage wake = MakeWakeMessage(GetQueueTime());
    const long long limit = EffectiveTimeout(OperationTimeout::Default);
    if (limit < 0) {
        try {
            input->MessageQueue->send(&wake, CommandMessageSize, 0);
        } catch (const std::exception& error) {
            ReportException(std::string("Failed to send: ") + error.what());
        }
        return true;
    }
    auto outcome = std::make_shared<HelperOutcome>();
    std::thread sender = StartTimedSend(input, outcome, wake, 0, DeadlineAfter(limit));
    const long long grace = 2 * std::max(2 * limit, MinimumHelperGraceMs);
    if (outcome->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(grace))) {
        sender.join();
        return true;
    }
    sender.detach();
    return false;
}

// ---- Waiting ----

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
                                                OperationTimeout timeout) {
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
    lock.unlock();
    const bool sent = SendStamped(message, timeout, true);
    lock.lock();
    if (!sent) {
        ReleaseSlot(slot);
        const bool receiverGone =
            static_cast<CommandReturnType::Value>(message.ReturnType) == CommandReturnType::ReceiverProcessNotExisting;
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
            if (slot.ReceiverId != 0 && !IsPIDRunning(slot.ReceiverId)) {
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

// ---- Receiving ----

bool CommandMessageQueue::ReceiveMessage(CommandMessage& message, OperationTimeout timeout) {
    TraceScope("");
    const auto input = InputChannel;
    if (!input || !input->MessageQueue || !input->Opened) return false;
    const long long limit = EffectiveTimeout(timeout);
    std::size_t receivedSize = 0;
    if (limit < 0) {
        unsigned int priority = 0;
        try {
            input->MessageQueue->receive(&message, sizeof(CommandMessage), receivedSize, priority);
        } catch (const std::exception& error) {
            ReportException(std::string("Failed to receive: ") + error.what());
        }
    } else {
        auto outcome = std::make_shared<HelperOutcome>();
        const auto deadline = DeadlineAfter(limit);
        std::thread receiver;
        try {
            receiver = std::thread([input, outcome, deadline]() {
                CommandMessage buffer;
                std::size_t size = 0;
                unsigned int priority = 0;
                bool received = false;
                try {
                    received = input->MessageQueue->timed_receive(&buffer, sizeof(buffer), size, priority, deadline);
                } catch (...) {
                    received = false;
                }
                {
                    std::lock_guard<std::mutex> lock(outcome->Mutex);
                    outcome->Received = buffer;
                    outcome->ReceivedSize = size;
                }
                outcome->Finish(received);
            });
        } catch (const std::exception& error) {
            ReportException(std::string("Failed to receive: ") + error.what());
        }
        const long long grace = 5 * std::max(2 * limit, MinimumHelperGraceMs);
        if (!outcome->WaitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(grace))) {
            receiver.detach();  // whatever it receives later stays in its own storage and is dropped
            ReportWarning("Input Channel is Broken!");
            return false;
        }
        receiver.join();
        if (!outcome->Succeeded) return false;
        message = outcome->Received;
        receivedSize = outcome->ReceivedSize;
    }
    if (receivedSize != CommandMessageSize) return false;
    if (Verbose) {
        std::string line = "[rgbi0101]Message received: " + message.GetCommandName() + " - " +
                           message.TypeText() + " from " + std::to_string(message.SenderId);
        if (message.IsAnswer()) {
            char duration[64];
            std::snprintf(duration, sizeof(duration), "%f", GetQueueTime() - message.RequestSendTime);
            line += std::string(" Duration: ") + duration;
        }
        ConsoleLine(line);
    }
    return true;
}

bool CommandMessageQueue::ReceiveRequestOrProcessAnswer(CommandMessage& message) {
    TraceScope("");
    if (!ReceiveMessage(message, OperationTimeout::Default)) return false;
    if (message.MessageType == RequestMessage) return true;
    if (message.MessageType != AnswerMessage) return false;
    HandleAnswer(message);
    return false;
}

bool CommandMessageQueue::HandleAnswer(const CommandMessage& answer) {
    const std::uint64_t slotIndex = answer.WaitingSlot;
    if (slotIndex >= Slots.size()) return false;
    boost::lock_guard<boost::mutex> lock(NewWaitingActionMutex);
    WaitingSlot& slot = *Slots[slotIndex];
    const double requestSendTime = answer.RequestSendTime;
    if (!slot.InUse || slot.AnswerReady || !(slot.SendTime == requestSendTime)) {  // NaN never pairs
        ReportWarning("Received not requested Answer");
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
    slot.Condition.notify_all();
    return true;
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
    if (!input || !input->MessageQueue || !input->Opened) return;
    try {
        // Only what is there now, and never waiting: a message that arrives meanwhile belongs to the worker.
        const std::size_t present = input->MessageQueue->get_num_msg();
        for (std::size_t i = 0; i < present; ++i) {
            CommandMessage message;
            std::size_t size = 0;
            unsigned int priority = 0;
            if (!input->MessageQueue->try_receive(&message, sizeof(message), size, priority)) break;
            ReportWarning("Command Message was not empty on command name: " + message.GetCommandName());
        }
    } catch (const std::exception&) {
        // A queue that cannot be read here is left to the worker's receive, which reports it.
    }
}

}  // namespace Interprocess
}  // namespace kel
