// Queue channels: the channel objects, the queue's construction and its table of output channels. Sending and
// waiting: InterprocessCommandQueueSending.cpp; receiving: InterprocessCommandQueueReceiving.cpp.
#include "Common/InterprocessTools/InterprocessCommandQueue.h"

#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "Common/InterprocessTools/IpcPermissions.h"
#include "Common/InterprocessTools/internal/CommandQueueInternal.h"
#include "Common/InterprocessTools/internal/Deadline.h"
#include "Common/InterprocessTools/internal/QueueHelperThread.h"
#include "Common/InterprocessTools/internal/GuardedQueue.h"
#include "Common/InterprocessTools/internal/SharedObjectFolder.h"
#include "Common/InterprocessTools/internal/SharedWake.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kel {
namespace Interprocess {

namespace bip = boost::interprocess;
using internal::SegmentPingMs;

namespace {

// The channels of clients of baseName whose process has ended (killed) without removing its named objects: nobody
// else would ever remove them, so the server removes them when it is made again. Only our own names, and only
// where no process has the id now.
void RemoveNamesOfEndedClients(const std::string& baseName) noexcept {
    try {
        const std::string prefix = baseName + "(";
        std::vector<int> ended;
        for (const std::string& name : OwnSharedObjectNames(prefix)) {
            const std::size_t close = name.find(')', prefix.size());
            if (close == std::string::npos) continue;
            const std::string digits = name.substr(prefix.size(), close - prefix.size());
            if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
                continue;
            const int id = std::stoi(digits);
            if (id > 0 && std::find(ended.begin(), ended.end(), id) == ended.end() && !IsPIDRunning(id))
                ended.push_back(id);
        }
        for (const int id : ended) {
            const std::string channel = CommandChannelName(baseName, id);
            bip::message_queue::remove(channel.c_str());
            MemCopy::RemoveNames(ParamSegmentName(channel));
        }
    } catch (...) {
        // Names that cannot be listed or removed stay; nothing depends on their going.
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Channel

CommandMessageQueueChannel::CommandMessageQueueChannel(const std::string& baseName, bool create, int id,
                                                       OperationTimeout timeout,
                                                       std::shared_ptr<MemCopy> remoteMemory) noexcept
    : Name(CommandChannelName(baseName, id)), Create(create), Id(id), Timeout(timeout),
      SendHelpers(std::make_unique<QueueHelperCache>()) {
    TraceScope("");
    if (create) {
        // A name another local account made first cannot be removed or created (the shared folder is sticky):
        // this channel then stays unopened, as one that cannot be opened, rather than ending the process.
        std::string failure;
        try {
            bip::message_queue::remove(Name.c_str());  // a queue left over from an earlier run
            if (id == 0) RemoveNamesOfEndedClients(baseName);
            MessageQueue.reset(new bip::message_queue(bip::create_only, Name.c_str(), CommandQueueCapacity,
                                                      CommandMessageSize, IpcObjectPermissions()));
            Guarded = OpenGuarded();
            if (!Guarded) throw std::runtime_error("the queue's memory cannot be mapped");
            if (remoteMemory) {
                RemoteMemory = std::move(remoteMemory);
            } else {
                // The segment's names carry this endpoint's id, so they are this endpoint's alone. A segment left
                // under them by an earlier channel of the same id (a client made again in the same process) may
                // still be served by the peer's side of that old connection: joining it would connect to nobody.
                MemCopy::RemoveNames(ParamSegmentName(Name));
                auto segment =
                    std::make_shared<MemCopy>(ParamSegmentName(Name), ParamSegmentBufferSize, Timeout, true);
                // The remote memory's own warning tells which of its names failed, and why.
                if (!segment->isInitiated())
                    throw std::runtime_error("its parameter segment " + ParamSegmentName(Name) + " was not set up");
                RemoteMemory = std::move(segment);
            }
            Opened = true;
        } catch (const bip::interprocess_exception& error) {
            failure = error.what() + NameHolderNote(SharedMemoryEntry(Name));  // only the queue raises these
        } catch (const std::exception& error) {
            failure = error.what();
        }
        if (!Opened) {
            Free();
            ReportWarning("Shared memory channel " + Name + " was not created: " + failure +
                          SharedObjectFolderProblem());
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
        Guarded = OpenGuarded();
        if (!Guarded) throw std::runtime_error("unexpected message queue layout");
        if (Id > 0) Peer = internal::PeerSession::Of(Id, Name);
        if (Id == 0) Peer = internal::PeerSession::OfServer(Name);
        Opened = true;
    } catch (const std::exception& error) {
        MessageQueue.reset();
        Guarded.reset();
        RemoteMemory.reset();
        ReportWarning("Shared memory channel " + Name + " was not opened: " + error.what());
    }
}

CommandMessageQueueChannel::~CommandMessageQueueChannel() { Free(); }

std::shared_ptr<const internal::PeerSession> internal::PeerSession::Of(int id, const std::string& queueName) {
    auto session = std::make_shared<PeerSession>();
    session->Id = id;
    session->QueueName = queueName;
    session->ProcessStart = ProcessStartTime(id);
    session->Queue = ShmObjectIdentity::OfSharedMemory(queueName);
    return session;
}

std::shared_ptr<const internal::PeerSession> internal::PeerSession::OfServer(const std::string& serverQueueName) {
    const ShmObjectIdentity queue = ShmObjectIdentity::OfSharedMemory(serverQueueName);
    const long long pid = ProcessMappingObject(ShmObjectIdentity::OfSharedMemory(ParamSegmentName(serverQueueName)));
    if (pid <= 0 || pid > std::numeric_limits<int>::max() || !queue.Known()) return nullptr;
    auto session = std::make_shared<PeerSession>();
    session->Id = static_cast<int>(pid);
    session->QueueName = serverQueueName;
    session->ProcessStart = ProcessStartTime(pid);
    session->Queue = queue;
    return session;
}

bool internal::PeerSession::Ended() const noexcept {
    if (!IsPIDRunning(Id)) return true;
    if (ProcessStart != 0 && ProcessStartTime(Id) != ProcessStart) return true;
    return Queue.Known() && !(ShmObjectIdentity::OfSharedMemory(QueueName) == Queue);
}

std::unique_ptr<internal::GuardedQueue> CommandMessageQueueChannel::OpenGuarded() const noexcept {
    // Every client sends into a server's input queue; any other queue is one client session's.
    return internal::GuardedQueue::Open(Name, CommandQueueCapacity, CommandMessageSize,
                                        Id == 0 ? internal::GuardedQueue::EndedHolder::Recover
                                                : internal::GuardedQueue::EndedHolder::EndsTheQueue);
}

bool CommandMessageQueueChannel::Ended() const noexcept { return Guarded && Guarded->HasEnded(); }

bool CommandMessageQueueChannel::PeerGone() const noexcept {
    if (Id < 0) return false;
    if (Ended()) return true;
    // A server is known only by the session found when its channel was opened.
    if (Id == 0) return Peer && Peer->Ended();
    return Peer ? Peer->Ended() : !IsPIDRunning(Id);
}

bool CommandMessageQueueChannel::TrySendAtOnce(const CommandMessage& message, unsigned int priority) noexcept {
    if (!Guarded) return false;
    // A peer's queue operation holds the lock for microseconds: a few looks tell that from a stuck lock without
    // ever waiting on it.
    constexpr int Looks = 3;
    for (int look = 0; look < Looks; ++look) {
        if (look > 0) std::this_thread::yield();
        switch (Guarded->Send(&message, CommandMessageSize, priority, boost::posix_time::min_date_time)) {
        case internal::GuardedQueue::Result::Done:
            return true;
        case internal::GuardedQueue::Result::Ended:
            return false;
        case internal::GuardedQueue::Result::NotNow:
            break;
        }
    }
    return false;
}

bool CommandMessageQueueChannel::SendUntil(const CommandMessage& message, unsigned int priority,
                                           const boost::posix_time::ptime& deadline) noexcept {
    return Guarded && Guarded->Send(&message, CommandMessageSize, priority, deadline) ==
                          internal::GuardedQueue::Result::Done;
}

void CommandMessageQueueChannel::Free() noexcept {
    if (MessageQueue) {
        MessageQueue.reset();
        if (Create) bip::message_queue::remove(Name.c_str());
    }
    Guarded.reset();
    RemoteMemory.reset();
    Opened = false;
}

// ---------------------------------------------------------------------------------------------------------------
// Queue

CommandMessageQueue::CommandMessageQueue(const std::string& name, bool isServer, const OperationTimeout& timeout,
                                         QueueConnectionType connectionType, bool verbose) noexcept
    : IsServer(isServer),
      ClockStart(std::chrono::steady_clock::now()),
      ConnectionType(connectionType),
      Timeout(timeout),
      Name(name),
      Verbose(verbose),
      ReceiveHelpers(std::make_unique<QueueHelperCache>()),
      RefusalHelpers(std::make_unique<QueueHelperCache>()) {
    TraceScope("");
    for (auto& slot : Slots) slot.reset(new WaitingSlot());
    if (IsServer) {
        InputChannel = std::make_shared<CommandMessageQueueChannel>(Name, true, 0, Timeout, nullptr);
        ChannelsOpened = InputChannel->Opened;
        return;
    }
    InputChannel = std::make_shared<CommandMessageQueueChannel>(
        Name, true, static_cast<int>(GetPIDCrossPlatform()), Timeout, nullptr);
    // The server's input queue, reached through this client's own segment (so no ping). Without that segment
    // (the input channel could not be created) there is nothing to reach it through.
    if (!InputChannel->Opened) return;
    const auto server = AddOutputChannel(0, InputChannel->RemoteMemory);
    ChannelsOpened = server && server->Opened;
}

CommandMessageQueue::~CommandMessageQueue() {
    // The last chance for the names of clients that died without a word: nobody else would ever remove them.
    if (IsServer) ForgetEndedClients();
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
    if (id < 0) return nullptr;  // negative ids name no channel
    {
        boost::unique_lock<boost::recursive_mutex> lock(OutputChannelsMutex);
        // One opening per peer at a time: two would both set up a connection to the peer's one segment.
        while (std::find(OpeningIDs.begin(), OpeningIDs.end(), id) != OpeningIDs.end()) OpeningDone.wait(lock);
        if (auto existing = GetOutputChannel(id)) return existing;
        if (ConnectionType == QueueConnectionType::OneToOne && !OutputChannels.empty()) {
            ReportException("Can not add second output on One to One connection!");
        }
        OpeningIDs.push_back(id);
    }
    // A client talks to its server only over its own segment; joining "<server channel>-MC" would take over
    // the server's segment.
    if (!remoteMemory && !IsServer && InputChannel) remoteMemory = InputChannel->RemoteMemory;
    // Opening joins and pings the peer's segment: done without the table lock, so that lookups and sends to
    // other peers never wait for a slow or stopped one.
    std::shared_ptr<CommandMessageQueueChannel> channel;
    try {
        channel = std::make_shared<CommandMessageQueueChannel>(Name, false, id, Timeout, std::move(remoteMemory));
    } catch (...) {
        channel.reset();
    }
    boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
    OpeningIDs.erase(std::find(OpeningIDs.begin(), OpeningIDs.end(), id));
    OpeningDone.notify_all();
    if (!channel || !channel->Opened) return nullptr;
    if (ConnectionType == QueueConnectionType::OneToOne && !OutputChannels.empty()) {
        ReportException("Can not add second output on One to One connection!");
    }
    OutputChannels[id] = channel;
    OutputChannelIDs.push_back(id);
    if (IsServer && channel->Peer) {
        // One session per id: an earlier one of this id has ended, and its successor replaced its names.
        KnownClients.erase(std::remove_if(KnownClients.begin(), KnownClients.end(),
                                          [id](const auto& known) { return known->Id == id; }),
                           KnownClients.end());
        KnownClients.push_back(channel->Peer);
    }
    if (Verbose) internal::ConsoleLine("New API Output Channel " + std::to_string(id));
    return channel;
}

std::shared_ptr<CommandMessageQueueChannel> CommandMessageQueue::OpenOutputChannelForPeer(int id) {
    if (auto existing = GetOutputChannel(id)) return existing;
    if (!MayOpenChannelTo(id)) return nullptr;
    {
        boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
        if (ConnectionType == QueueConnectionType::OneToOne && !OutputChannels.empty()) return nullptr;
    }
    return AddOutputChannel(id, nullptr);
}

bool CommandMessageQueue::MayOpenChannelTo(int id) const {
    // A client's only peer is its server (0). A server's peers are clients, named by their process ids: 0 is
    // the server itself, and an id whose process does not run (a forged or dead sender) has no one to talk to.
    if (!IsServer) return id == 0;
    if (id <= 0 || !IsPIDRunning(id)) return false;
    // The peer's queue must exist before its segment is joined and pinged: a sender without one is refused in
    // no time instead of after the ping's limit.
    try {
        bip::message_queue probe(bip::open_only, CommandChannelName(Name, id).c_str());
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::shared_ptr<CommandMessageQueueChannel> CommandMessageQueue::GetOutputChannel(int id) const noexcept {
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
    // Let go of after the table lock: the last holder closes the channel.
    std::shared_ptr<CommandMessageQueueChannel> channel;
    boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
    const auto found = OutputChannels.find(id);
    if (found == OutputChannels.end()) return;
    if (expected != nullptr && found->second.get() != expected) return;  // already replaced by a new channel
    channel = found->second;
    // Only marked: a send in progress on it may hold it up to its own limit, which must cost neither the
    // remover nor anyone waiting for the table.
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
        internal::ConsoleLine("Output Channel " + std::to_string(id) +
                    " removed. Output Channels Count: " + std::to_string(OutputChannels.size()));
    }
}

std::vector<int> CommandMessageQueue::RemoveDeadOutputChannels() {
    std::vector<std::shared_ptr<CommandMessageQueueChannel>> channels;
    {
        boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
        for (const auto& entry : OutputChannels) channels.push_back(entry.second);
    }
    std::vector<int> removed = ForgetEndedClients();
    for (const auto& channel : channels) {
        if (!channel->PeerGone()) continue;
        RemoveOutputChannelEntry(channel->Id, channel.get());
        removed.push_back(channel->Id);
    }
    std::sort(removed.begin(), removed.end());
    removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
    return removed;
}

void CommandMessageQueue::RemoveOutputChannelOfGonePeer(int id) noexcept {
    const auto channel = GetOutputChannel(id);
    if (channel && channel->PeerGone()) RemoveOutputChannelEntry(id, channel.get());
}

std::vector<int> CommandMessageQueue::ForgetEndedClients() noexcept {
    std::vector<int> ended;
    try {
        std::vector<std::shared_ptr<const internal::PeerSession>> known;
        {
            boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
            known = KnownClients;
        }
        for (const auto& session : known) {
            if (!session->Ended()) continue;
            {
                boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
                KnownClients.erase(std::remove(KnownClients.begin(), KnownClients.end(), session), KnownClients.end());
            }
            // A client that died without a word left its named objects behind; nobody else would ever remove them.
            RemoveClientNames(*session);
            ended.push_back(session->Id);
        }
    } catch (...) {
        // Out of memory for the lists: the names stay for the next look.
    }
    return ended;
}

void CommandMessageQueue::RemoveClientNames(const internal::PeerSession& session) noexcept {
    try {
        if (session.Queue.Known() && !(ShmObjectIdentity::OfSharedMemory(session.QueueName) == session.Queue)) return;
        bip::message_queue::remove(session.QueueName.c_str());
        MemCopy::RemoveNames(ParamSegmentName(session.QueueName));
        if (Verbose)
            internal::ConsoleLine("Named objects of the ended client " + std::to_string(session.Id) + " removed");
    } catch (...) {
        // Left for the client's next run, whose creating side removes stale objects of its names.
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
    {
        // A client that disconnected removes its named objects itself.
        boost::lock_guard<boost::recursive_mutex> lock(OutputChannelsMutex);
        KnownClients.erase(std::remove_if(KnownClients.begin(), KnownClients.end(),
                                          [channelId](const auto& known) { return known->Id == channelId; }),
                           KnownClients.end());
    }
    RemoveOutputChannel(channelId);
}

}  // namespace Interprocess
}  // namespace kel
