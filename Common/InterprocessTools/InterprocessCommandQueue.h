// The manager's end of the command transport: one input channel that the queue creates and its worker receives
// from, and output channels, one per peer, through which requests and answers are sent; ten waiting slots in
// which callers wait for their answers. Names and the message layout: InterprocessCommandMessage.h.
//
// Lock order: NewWaitingActionMutex, then OutputChannelsMutex, then a channel's AccessMutex. A thread never takes
// OutputChannelsMutex while it holds an AccessMutex, nor waits for an AccessMutex while it holds
// OutputChannelsMutex (removing a channel only marks it), and SentAndWait does not hold NewWaitingActionMutex
// while its request is being sent. A sender waits for a channel's AccessMutex at most until its own deadline. No
// lock is held while waiting on a peer: a channel is opened (its segment joined and pinged) outside
// OutputChannelsMutex and entered only if still absent; timed sends and receives run on helper threads
// (internal/QueueHelperThread.h), reused from call to call.
#pragma once

#include "Common/InterprocessTools/InterprocessCommandMessage.h"
#include "Common/InterprocessTools/InterprocessCommandParamMemory.h"
#include "Common/InterprocessTools/OperationStatus.h"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/recursive_mutex.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace kel {
namespace Interprocess {

class MemCopy;
class QueueHelperCache;
namespace internal {
struct HelperOutcome;
struct PeerSession;
class GuardedQueue;
}  // namespace internal

// OneToOne: at most one output channel (clients). OneToMany: any number (servers). A manager passes its server
// flag as this value.
enum class QueueConnectionType : std::int32_t { OneToOne = 0, OneToMany = 1 };

// One named message queue (10 messages of 1032 bytes) with the parameter segment of the remote memory service
// that belongs to it. Opened by its constructor or never; Free makes it unusable for good. Shared by the table of
// its queue and by any send in progress, and closed when the last holder lets go.
class CommandMessageQueueChannel {
public:
    // Creating side (create true): removes a stale queue of that name, creates it exclusively with the
    // owner-only mode (KELVARON_IPC_MODE widens it), and uses remoteMemory or creates the segment Name + "-MC";
    // a failure (a name another account holds) is the warning "Shared memory channel <name> was not created:
    // <error>", naming that account, and leaves the channel unopened, with nothing of it left behind.
    // Opening side: uses remoteMemory as given, or joins the segment Name + "-MC" and pings it (250 ms), then
    // opens the existing queue; a failure is the warning "Shared memory channel <name> was not opened: <error>"
    // and leaves the channel unopened (Opened false). Never throws.
    CommandMessageQueueChannel(const std::string& baseName, bool create, int id, OperationTimeout timeout,
                               std::shared_ptr<MemCopy> remoteMemory) noexcept;
    ~CommandMessageQueueChannel();
    CommandMessageQueueChannel(const CommandMessageQueueChannel&) = delete;
    CommandMessageQueueChannel& operator=(const CommandMessageQueueChannel&) = delete;

    // Closes the queue (a creating channel also removes its name, so no one opens it any more) and drops the
    // segment reference. Never throws.
    void Free() noexcept;

    // Puts message into the queue on this thread when that cannot wait on the peer: the queue has room and its
    // lock is free. False when it was not sent; the caller then sends the supervised way. Safe beside other
    // senders on the channel (the queue's own lock orders them). Never throws.
    bool TrySendAtOnce(const CommandMessage& message, unsigned int priority) noexcept;
    // Puts message into the queue, waiting for the queue's lock and for room until deadline (positive infinity:
    // no limit); false when it could not by then, or the queue has ended (Ended). Never throws.
    bool SendUntil(const CommandMessage& message, unsigned int priority,
                   const boost::posix_time::ptime& deadline) noexcept;

    // Held by a sender for its whole send on this channel (a refusal, which never waits, does without it). A
    // sender with a limit waits for it at most until its own deadline.
    boost::timed_mutex AccessMutex;
    const std::string Name;  // base name + "(" + id + ")"
    std::unique_ptr<boost::interprocess::message_queue> MessageQueue;
    std::shared_ptr<MemCopy> RemoteMemory;  // the channel's parameter segment; may be shared with another channel
    const bool Create;                      // this endpoint created the queue and removes its name on Free
    bool Opened = false;                    // queue and segment usable; set by the constructor only
    const int Id;
    const OperationTimeout Timeout;
    // Taken out of its queue's table: a send that starts afterwards fails; one in progress ends on its own.
    std::atomic<bool> Removed{false};
    // The helper threads of the timed sends on this channel, reused from send to send.
    const std::unique_ptr<QueueHelperCache> SendHelpers;
    // The queue's operations, done on its shared memory by deadlines (internal/GuardedQueue.h): a server's input
    // queue (id 0), which every client sends into, is recovered when a holder of its lock ended; any other queue
    // belongs to one client session and ends with such a holder. Set whenever Opened is.
    std::unique_ptr<internal::GuardedQueue> Guarded;
    // The client session an opening channel of id > 0 reaches (a server's channel to a client); empty otherwise.
    std::shared_ptr<const internal::PeerSession> Peer;

    // True when the queue has ended: a holder of its lock ended (a server's input queue is recovered instead). A
    // channel whose queue ended reaches nobody any more. Never throws.
    bool Ended() const noexcept;
    // True when the peer of a channel to a client (id > 0) has gone: its process ended, its pid or its queue
    // name now belong to another session, or its queue ended. For the server's channel, id 0: true when the
    // process found serving it when the channel was opened has ended, the server's queue name names another
    // queue, or its queue ended; otherwise false (also when no such process was found). Never throws.
    bool PeerGone() const noexcept;

private:
    std::unique_ptr<internal::GuardedQueue> OpenGuarded() const noexcept;
};

class CommandMessageQueue {
public:
    // Starts the queue clock, then creates the input channel: id 0 for a server, the process id for a client.
    // A client also adds its output channel 0 (the server's input queue) over its own segment. GetChannelsOpened
    // tells whether everything needed is open; a client whose server is not there gets the "was not opened"
    // warning and false. Failures to create are fatal (see CommandMessageQueueChannel). Never throws.
    CommandMessageQueue(const std::string& name, bool isServer, const OperationTimeout& timeout,
                        QueueConnectionType connectionType, bool verbose) noexcept;
    // Releases the channels (each closed when no send holds it any more); the manager stops its worker first. A
    // server removes the named objects of the client sessions that have ended, as RemoveDeadOutputChannels does.
    ~CommandMessageQueue();
    CommandMessageQueue(const CommandMessageQueue&) = delete;
    CommandMessageQueue& operator=(const CommandMessageQueue&) = delete;

    // ---- Output channels ----

    // The output channel of id, opened now if needed. Without remoteMemory a server joins the peer's segment
    // (id's channel name + "-MC") and a client reuses its own input segment. Empty when it cannot be opened.
    // A second output on a OneToOne queue is fatal ("Can not add second output on One to One connection!").
    std::shared_ptr<CommandMessageQueueChannel> AddOutputChannel(int id, std::shared_ptr<MemCopy> remoteMemory);
    // The output channel of id for a message going to that peer: like AddOutputChannel without a segment, but
    // empty instead of the fatal report when a OneToOne queue already has another output (ids taken from a
    // peer's messages must never end the process). Use this for ids that come from received messages: a new
    // channel is opened only to a peer that can be one (a client's server; a running client process of a
    // server) and whose queue exists, so forged or dead senders leave no channel behind.
    std::shared_ptr<CommandMessageQueueChannel> OpenOutputChannelForPeer(int id);
    // The output channel of id, or empty (always empty for a negative id).
    std::shared_ptr<CommandMessageQueueChannel> GetOutputChannel(int id) const noexcept;
    // Takes the channel out of the tables and marks it Removed, without waiting for a send in progress on it (that
    // send ends within its own limit; the channel closes when its last holder lets go). Always true.
    bool RemoveOutputChannel(int id);
    // Notes id (>= 0) for removal right after the next send on that channel (the answer to a disconnecting
    // peer's request). Several removals may wait at once.
    void RemoveOutputAfterAnswer(int id);

    // ---- Sending, waiting, receiving. timeout Default (-2) means the queue's timeout; negative: no limit ----

    // Puts message into the queue of its ReceiverId (opening that channel if needed); stamps SenderId and
    // SendTime. With a limit the send runs on a helper thread supervised every 100 ms (or every timeout ms when
    // that is below 100): a queue that stays full until the deadline removes the channel; a receiver that has gone
    // (CommandMessageQueueChannel::PeerGone) or a send that outlives the limit is "Output Channel is Broken!":
    // ReturnType becomes ReceiverProcessNotExisting and the channel is removed and closed. False when
    // nothing was sent, without a report for a negative ReceiverId or an unusable channel, and when another send
    // on the channel held it past this send's limit (the channel stays). A failing blocking send is fatal
    // ("Failed to send: <error>").
    bool SendMessage(CommandMessage& message, OperationTimeout timeout);
    // Sends an answer that carries no outputs (a refusal) to its ReceiverId without ever waiting on the peer:
    // over the peer's output channel when there is one, else straight into the peer's queue without setting up
    // a channel. False when it could not be put there at once (queue full, stuck or missing). Never throws.
    bool SendRefusal(CommandMessage& answer) noexcept;
    // Removes every output channel whose peer has gone (see CommandMessageQueueChannel::PeerGone). A server also removes the named objects of each client session it had a
    // channel to that ended without disconnecting: its queue, segment and segment set-up lock, whose names carry
    // the client's id (only the client removes them otherwise), as long as they are still that session's.
    // Returns the ids let go.
    std::vector<int> RemoveDeadOutputChannels();
    // Removes the output channel of id when its peer has gone (a client of that id says hello: a new session,
    // which the old channel would not reach). Never throws.
    void RemoveOutputChannelOfGonePeer(int id) noexcept;
    // Puts the "WakeDummy" request into the own input queue, to wake the worker. With a limit: true when the
    // helper thread ended within two periods of twice the limit. False without an open input channel.
    bool SendMessageSelf();
    // One remote call: takes the lowest free waiting slot (none: UploadChannelFull, nothing sent), sends the
    // request and waits until the worker hands over the matching answer, the limit passes (Timeout) or the
    // receiver's process is gone (ReceiverProcessNotExisting); a failed send gives ReceiverProcessNotExisting
    // when the receiver was found gone, else Timeout. Returns the answer, or a default message whose ReturnType
    // says why there is none. On Success paramMemory holds the outputs. Never throws.
    CommandMessage SentAndWait(CommandMessage& message, const std::shared_ptr<CommandParamMemory>& paramMemory,
                               OperationTimeout timeout) noexcept;
    // Receives the next message of the input channel. True for a message of exactly 1032 bytes; false when the
    // limit passed, the input channel is not open, the message had another size or a stuck receive was given up
    // ("Input Channel is Broken!"). A failing blocking receive is fatal ("Failed to receive: <error>").
    bool ReceiveMessage(CommandMessage& message, OperationTimeout timeout);
    // The worker's step, with the queue's timeout: true when a request was received into message. Answers are
    // handled here: paired with their waiting slot by WaitingSlot and exact RequestSendTime, checked, moved into
    // the caller's parameter memory and handed to the waiting caller; false is returned for them, for other
    // message types and when nothing came. Unpaired answers: "Received not requested Answer".
    bool ReceiveRequestOrProcessAnswer(CommandMessage& message);
    // The worker's step with messages handed on where they are received: answers to their waiting callers,
    // requests to serve. The receiving thread goes on receiving while messages come, for at most about
    // ServingSliceMs, which saves thread hand-offs; each receive has the queue's timeout and is supervised.
    // serve must not wait on a peer for long. Returns how many messages were handed on.
    using RequestHandler = std::function<void(const CommandMessage&)>;
    std::size_t ReceiveAndServe(const RequestHandler& serve);
    // Gives up the receive in progress (a helper stuck where no limit reaches it, such as inside the C library on
    // a condition a dead peer left locked) and makes every later receive return nothing at once: for a worker that
    // is stopping and has waited for it long enough. Never throws.
    void StopReceiving() noexcept;
    // Drops the messages that are in the input queue now, with a warning per message, without ever waiting,
    // so a message that arrives meanwhile is left for the worker.
    void ClearMessageQueues();

    // ---- Queries ----

    bool GetChannelsOpened() const { return ChannelsOpened; }
    std::shared_ptr<CommandMessageQueueChannel> GetInputChannel() const { return InputChannel; }
    std::size_t GetOutputChannelsCount() const;
    // The output channel ids in the order the channels were added.
    std::vector<int> GetOutputChannelIDs() const;
    // Ids waiting for removal after their next send.
    std::vector<int> GetPendingRemovals() const;
    bool GetIsServer() const { return IsServer; }
    OperationTimeout GetTimeout() const { return Timeout; }
    const std::string& GetName() const { return Name; }
    bool GetVerbose() const { return Verbose; }
    // Milliseconds since construction on the monotonic clock: the time base of every SendTime of this queue.
    double GetQueueTime() const;

private:
    struct WaitingSlot;

    long long EffectiveTimeout(OperationTimeout timeout) const;
    // SendMessage; with keepSendTime the SendTime already in message (the one its waiting slot recorded) stays.
    bool SendStamped(CommandMessage& message, OperationTimeout timeout, bool keepSendTime);
    void RunPendingRemoval(int channelId);
    // A send that found the receiver's queue ended ("Output Channel is Broken!"): the channel goes, and message's
    // ReturnType says ReceiverProcessNotExisting. Returns false.
    bool ChannelEnded(CommandMessage& message, int receiverId, const CommandMessageQueueChannel& channel);
    // RemoveOutputChannel; with expected set, only when the table still holds that very channel.
    void RemoveOutputChannelEntry(int id, const CommandMessageQueueChannel* expected);
    enum class Received { Nothing, Message, Handled };
    // ReceiveMessage; with handleAnswers an answer is handed to its waiting caller on the receiving helper, and
    // with serve a request is given to it there.
    // handedOn, when given, counts the messages handed on.
    Received Receive(CommandMessage& message, OperationTimeout timeout, bool handleAnswers,
                     const RequestHandler* serve = nullptr, std::size_t* handedOn = nullptr);
    // The receiving helper's job (see Receive); its outcome says what it got or did, and the result whether a
    // message was received (the outcome is finished by the caller of this job).
    bool ReceiveOnHelper(CommandMessageQueueChannel& input, internal::HelperOutcome& outcome, long long limit,
                         bool handleAnswers, const RequestHandler* serve);
    void WriteReceivedLine(const CommandMessage& message) const;
    bool MayOpenChannelTo(int id) const;
    // Whether the receiver id of a waiting call has gone; its channel, when it has one, is then removed.
    bool ReceiverGone(int id);
    // Takes the ended sessions out of KnownClients and removes their names.
    std::vector<int> ForgetEndedClients() noexcept;
    // Removes the queue, segment and set-up lock names of an ended client session while its queue name still
    // names its queue (a later session of the same id removed them itself and made its own).
    void RemoveClientNames(const internal::PeerSession& session) noexcept;
    // Puts message into channel's queue directly or on a refusal helper given a short grace; false otherwise.
    bool SendRefusalAtOnce(const std::shared_ptr<CommandMessageQueueChannel>& channel, const CommandMessage& message,
                           unsigned int priority);
    bool HandleAnswer(const CommandMessage& answer);
    void ReleaseUnclaimedAnswerBlock(const CommandMessage& answer);
    CommandReturnType AdoptAnswerOutputs(WaitingSlot& slot, const CommandMessage& answer);
    void ReleaseSlot(WaitingSlot& slot);

    const bool IsServer;
    const std::chrono::steady_clock::time_point ClockStart;
    const QueueConnectionType ConnectionType;
    const OperationTimeout Timeout;
    std::array<std::unique_ptr<WaitingSlot>, CommandWaitingSlots> Slots;
    const std::string Name;
    mutable boost::mutex NewWaitingActionMutex;
    std::shared_ptr<CommandMessageQueueChannel> InputChannel;
    mutable boost::recursive_mutex OutputChannelsMutex;
    std::unordered_map<int, std::shared_ptr<CommandMessageQueueChannel>> OutputChannels;
    std::vector<int> OutputChannelIDs;
    std::vector<int> OpeningIDs;                   // channels being opened, outside the lock
    // Client sessions (server only) that a channel was opened to and that have not disconnected, one per id:
    // whose named objects the server removes once they have ended.
    std::vector<std::shared_ptr<const internal::PeerSession>> KnownClients;
    boost::condition_variable_any OpeningDone;     // with OutputChannelsMutex
    bool ChannelsOpened = false;
    const bool Verbose;
    mutable boost::mutex PendingRemovalMutex;  // leaf lock
    std::vector<int> PendingRemoval;
    std::atomic<bool> ReceivingStopped{false};
    std::mutex ReceivingMutex;  // leaf lock, over CurrentReceive
    std::shared_ptr<internal::HelperOutcome> CurrentReceive;  // the supervised receive in progress
    // The helper threads of the timed receives of the input channel, reused from receive to receive.
    const std::unique_ptr<QueueHelperCache> ReceiveHelpers;
    // The helper threads of refusals, which may go to peers without a channel.
    const std::unique_ptr<QueueHelperCache> RefusalHelpers;
};

}  // namespace Interprocess
}  // namespace kel
