// One named endpoint of the command framework: a server that any number of clients connect to, or a client of
// the server of the same name. It keeps the table of the commands it serves, owns the message queue its
// messages travel through, receives on one worker thread and runs every request's body on a request thread of
// its own (at most 20 at once). A process-wide registry keeps manager names unique within each role.
//
// Life: Create, RegisterCommand for each served command (before or after connecting), RegisterServices once;
// releasing the last shared pointer disconnects (the peers are told with "DisconnectCommand") and destroys it.
// Requests are served by a pool of parked request threads. The full lock order, manager to queue, is written
// where the locks are declared (internal/CommandManagerTools.h).
#pragma once

#include "Common/CommonTypes/SimpleString.h"
#include "Common/InterprocessTools/InterprocessCommand.h"
#include "Common/InterprocessTools/InterprocessCommandTypes.h"
#include "Common/InterprocessTools/OperationStatus.h"

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kel {
namespace Interprocess {

class CameraManagerBoostTools;
class CameraManagerStaticBoostTools;
class CameraManagerBoostTools_WorkerThreadAction;
class CommandMessageQueue;
class MemCopy;
struct CommandMessage;

// While it lives, every command the constructing thread sends, through any manager, waits for its answer at most
// until deadline: a caller that promises to return by a time bounds the commands it makes on the way. A call
// cut short so is no sign that its peer has gone (its channel stays). Scopes nest; the earliest deadline counts.
class CallDeadlineScope {
public:
    explicit CallDeadlineScope(std::chrono::steady_clock::time_point deadline) noexcept;
    ~CallDeadlineScope();
    CallDeadlineScope(const CallDeadlineScope&) = delete;
    CallDeadlineScope& operator=(const CallDeadlineScope&) = delete;

    // Milliseconds left until this thread's deadline (0 once it has passed); -1 when no scope is open.
    static long long Remaining() noexcept;

private:
    bool HadDeadline;
    std::chrono::steady_clock::time_point Previous;
};

class CommandManager {
public:
    // Timeout of the built-in commands' calls.
    static constexpr long long BuiltInTimeoutMs = 500;
    // Request threads of one manager running at once; a further request is answered ProcessingPipeFull.
    static constexpr std::size_t MaxRequestThreads = 20;

    // A new, named, unregistered manager of that role. Timeout is the queue's default timeout (a call given -2
    // waits this long); DebugMode writes console traces of every message. Never fails.
    static std::shared_ptr<CommandManager> Create(bool IsServer, const std::string& Name,
                                                  const OperationTimeout& Timeout, bool DebugMode) noexcept;
    // Disconnects (UnRegister) and waits for every thread of the manager to end. Never throws.
    ~CommandManager();
    CommandManager(const CommandManager&) = delete;
    CommandManager& operator=(const CommandManager&) = delete;

    // Renames an unregistered manager; renaming a registered one is fatal ("Can not change name of Registered
    // CommandManager").
    void SetName(const std::string& Name);
    const std::string& GetName() const { return Name; }
    bool GetIsServer() const { return IsServer; }
    bool IsRegistered() const { return Registered; }

    // Adds command to the table under its name and binds it to this manager. False, with a warning, when the
    // name is taken ("Command with name <name> is already registered!") or the command belongs to another live
    // manager ("Command is already registered to different Command Manager!"). Entries are never removed.
    bool RegisterCommand(const std::shared_ptr<CommandInterface>& command);

    // Connects: registry entry, queue "<Name>-ComandMessages", built-in commands, worker thread; a client then
    // says hello to its server with "ConnectCommand" (500 ms; repeated until the manager's timeout while the
    // server's process is known to run, see IsServerGone). True at once when already registered. False, with
    // a warning, when a live manager of the same role has the name ("CommandManager with name <name> is already
    // registered.") or the queue does not connect ("Failed to Connect Message Queue."); false after UnRegister
    // when the server does not answer the hello with Success, and at once for a client whose server's queue is
    // one whose server this process found ended. A teardown still running on another thread is
    // waited for first. Throws boost::thread_resource_error when no thread can be started.
    bool RegisterServices();

    // Tells every peer that this manager goes ("DisconnectCommand", 500 ms each), leaves the registry, stops the
    // worker (which waits for the request threads) and destroys the queue. Runs once however many threads call
    // it; a caller that finds it running waits until it is done. Safe from a request thread. Never throws.
    void UnRegister() noexcept;

    // From now on every request is answered CommandIgnored. Returns once the requests that were running have
    // ended or the worker has stopped; at once when unregistered, and without waiting when called from one of
    // this manager's request threads (which the worker itself waits for). Always true.
    bool IgnoreAllExternalRequests();

    // True when registered and "PingCommand" is answered with Success on the single output connection.
    bool PingCommunication();
    // A client: true when the process that served its server's queue when it connected has ended, or that name
    // now names another queue; its calls then fail at once. False for a server, before connecting, and when
    // that process could not be found (the calls' limits tell then). Never throws.
    bool IsServerGone() const noexcept;
    // The process id of that server process; 0 when not known.
    long long GetServerProcessId() const noexcept;
    // A server: how many times a client said that it disconnects ("DisconnectCommand" with its own id), also one
    // whose hello this server never answered in time. 0 for a client.
    std::size_t GetDisconnectsReceived() const { return DisconnectsReceived; }

    // Connection queries: 0 / empty / -1 when not registered.
    int GetOutputConnectionsCount() const;
    std::vector<int> GetOutputConnectionIDs() const;
    int GetThisConnectionID() const;
    // The remote memory service of the input channel or of output channel id; empty when not registered, the
    // channel does not exist or has been removed.
    std::shared_ptr<MemCopy> GetInputConnectionMemCopy() const;
    std::shared_ptr<MemCopy> GetOutputConnectionMemCopy(int id) const;

    // Parameter memory for a call on output channel OutputID (opened if needed): in the message up to 739
    // bytes, else in the peer's memory. Empty when unregistered, the channel cannot be opened or the peer cannot
    // allocate. Never throws.
    std::shared_ptr<CommandParamMemory> RequestParamMemory(const unsigned long& fixed, const unsigned long& dynamic,
                                                           int OutputID) const noexcept;
    // Sends the request named name with memory's block and waits for the answer (timeout -2: the manager's).
    // CommandManagerNotRegistered / ParamsNotAllocated / ParamsCopyFailed without sending; otherwise the outcome
    // of the exchange. After ReceiverProcessNotExisting the channel is removed; after Timeout it is removed when
    // the peer does not answer "PingCommand" either (not for the built-in commands, nor for a call that the
    // thread's CallDeadlineScope cut short). Never throws.
    CommandReturnType SendCommand(const std::string& name, const std::shared_ptr<CommandParamMemory>& memory,
                                  OperationTimeout timeout, const SimpleString<64>& text) noexcept;

    // The registry: weak pointers to the registered managers, index 0 clients, 1 servers. Use only under the
    // registry mutex (the manager's own operations do).
    static std::array<std::vector<std::weak_ptr<CommandManager>>, 2>& GetRegisteredCommandManagers();

private:
    CommandManager(bool IsServer, const OperationTimeout& Timeout, bool DebugMode);

    std::shared_ptr<CommandMessageQueue> GetQueue() const;
    void RegisterBuiltInCommands();
    bool TerminateWorkerThread();
    void WorkerThreadAction();
    void Dispatch(CommandMessageQueue& queue, const std::shared_ptr<CommandMessage>& request);
    bool ProcessRequestAsync(CommandMessageQueue& queue, const std::shared_ptr<CommandMessage>& request,
                             const std::shared_ptr<CommandInterface>& command, bool fromThisProcess);
    void ProcessRequestAsyncAction(const std::shared_ptr<CommandMessage>& request,
                                   const std::shared_ptr<CommandInterface>& command,
                                   const std::shared_ptr<CameraManagerBoostTools_WorkerThreadAction>& action,
                                   bool fromThisProcess);
    void AnswerInPlace(CommandMessageQueue& queue, CommandMessage& request, CommandReturnType outcome);
    bool IsRequestFromThisProcess(const CommandMessage& request) const;
    // Claims the request's block in this process for as long as the returned handle lives; empty when the block is
    // not one a peer allocated here with the request's size (or is being served already).
    std::shared_ptr<void> ClaimRequestBlock(CommandMessageQueue& queue, const CommandMessage& request) const;
    bool IsOwnRequestThread() const;

    void PingCommandBody();
    void ConnectCommandBody();
    void DisconnectCommandBody(int peerId);

    std::vector<std::shared_ptr<CommandInterface>> Commands;
    std::unordered_map<std::string, int> CommandIndex;
    std::string Name;
    std::shared_ptr<CameraManagerStaticBoostTools> StaticTools;
    std::unique_ptr<CameraManagerBoostTools> Tools;
    std::weak_ptr<CommandManager> Self;
    std::string QueueName;
    std::atomic<bool> Registered{false};
    std::atomic<std::size_t> DisconnectsReceived{0};
    const bool IsServer;
    const OperationTimeout Timeout;
    const bool DebugMode;

    PCommand<void()> PingHandle;
    PCommand<void()> ConnectHandle;
    PCommand<void(int)> DisconnectHandle;
};

}  // namespace Interprocess
}  // namespace kel
