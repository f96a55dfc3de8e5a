// The command manager's threading state, shared by its parts: registry and connection
// (InterprocessCommandManager.cpp), worker, dispatch and request threads (InterprocessCommandManagerRequests.cpp),
// calls and built-in commands (InterprocessCommandManagerCalls.cpp).
//
// Lock order of a manager, outermost first:
//   TeardownMutex (held only to mark a teardown; never across one)
//   RegistryAccessMutex (process-wide; taken alone, except around the making of the queue in RegisterServices)
//   the list of ended servers (process-wide; a leaf)
//   CommandTableMutex (released once a request's command is found)
//   RequestThreadPool::Mutex (the ActionListMutex: requests running and threads parked)
//   QueueMutex (only to copy the queue pointer)
//   then the queue's own locks: NewWaitingActionMutex, OutputChannelsMutex, a channel's AccessMutex.
// No manager lock is held while a call waits on a peer (joining a segment, pinging, sending, waiting for an
// answer): the queue pointer is copied out, the command found and the lock let go first.
#pragma once

#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "Common/InterprocessTools/InterprocessCommandQueue.h"
#include "Common/InterprocessTools/internal/CommandQueueInternal.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace kel {
namespace Interprocess {

// The process-wide tools shared by every manager; the registry mutex guards the registry.
class CameraManagerStaticBoostTools {
public:
    boost::mutex RegistryAccessMutex;
    static std::weak_ptr<CameraManagerStaticBoostTools> SingletonInstance;
    static boost::mutex SingletonInstanceAccessMutex;
};

// Every thread a manager starts (worker and request threads) holds a token here from before it starts until its
// last step, so that the destructor can wait for threads that were detached rather than joined. Shared with the
// threads, so their last step never touches a manager that is gone.
class ManagerThreadTracker {
public:
    std::uint64_t Enter();
    void Leave(std::uint64_t token);
    // Waits until no thread but the caller (ownToken, 0 when the caller is none of them) is running.
    void WaitForOthers(std::uint64_t ownToken);

private:
    boost::mutex Mutex;
    boost::condition_variable Changed;
    std::vector<std::uint64_t> Running;
};

// One request being served.
class CameraManagerBoostTools_WorkerThreadAction {
public:
    CameraManagerBoostTools_WorkerThreadAction() {
        Running = false;
        AnswerWanted = true;
        Running = true;
    }
    std::atomic<bool> Running{false};
    std::atomic<bool> AnswerWanted{true};
    // Set by the request thread before it tears its own manager down: the worker then lets it go instead of
    // waiting for it, so the two never wait for each other.
    std::atomic<bool> Unregistering{false};
    boost::thread::id ThreadId;  // the request thread serving it
};
using RequestThreadAction = CameraManagerBoostTools_WorkerThreadAction;

// The request threads of one manager: parked between requests and woken for the next, at most MaxRequestThreads
// serving at once. Shared with its threads, so a thread that outlives its manager (one that tore it down) ends
// without touching it.
class RequestThreadPool : public std::enable_shared_from_this<RequestThreadPool> {
public:
    explicit RequestThreadPool(std::shared_ptr<ManagerThreadTracker> tracker) : Tracker(std::move(tracker)) {}

    // Serves job on a parked thread, or on a new one. False (nothing runs) when MaxRequestThreads requests are
    // being served or no thread can be started. n: the number of requests being served, given to job.
    bool Start(const std::shared_ptr<RequestThreadAction>& action,
               std::function<void(std::size_t n, std::uint64_t token)> job);
    // The request served by thread id is let go: no answer, not waited for; its thread leaves the pool.
    void DetachWorkerThreadAction(const boost::thread::id& id);
    // Waits until no request is served; one of the caller's own thread, or of a thread that tears the manager
    // down, is let go instead.
    void WaitForWorkerThreadActions();
    // Ends the parked threads and joins them (after WaitForWorkerThreadActions).
    void Stop();

private:
    struct PooledThread {
        boost::thread Thread;
        boost::condition_variable Wake;
        std::function<void(std::size_t, std::uint64_t)> Job;
        std::shared_ptr<RequestThreadAction> Action;
        std::size_t Serving = 0;
        std::uint64_t Token = 0;  // held while serving
        bool Leave = false;
    };
    static void Run(std::shared_ptr<RequestThreadPool> pool, std::shared_ptr<PooledThread> self);
    void LetGoThread(const boost::thread::id& id);

    const std::shared_ptr<ManagerThreadTracker> Tracker;
    boost::mutex Mutex;  // the ActionListMutex
    boost::condition_variable Changed;
    std::vector<std::shared_ptr<RequestThreadAction>> Actions;  // requests being served, in start order
    std::vector<std::shared_ptr<PooledThread>> Threads;         // threads of the pool (not those let go)
    std::vector<std::shared_ptr<PooledThread>> Parked;
};

class CameraManagerBoostTools {
public:
    boost::mutex CommandTableMutex;
    std::atomic<bool> WorkerRunning{false};
    std::atomic<bool> IgnoreRequests{false};
    std::atomic<bool> RequestsDrained{false};
    std::atomic<bool> WorkerAlive{false};
    boost::thread WorkerThread;
    // The queue is shared with calls in progress, the worker and the request threads, so that a teardown on one
    // thread never destroys it under another.
    mutable boost::mutex QueueMutex;
    std::shared_ptr<CommandMessageQueue> Queue;
    // A client's server as found when its queue connected; empty when not known. Under QueueMutex.
    std::shared_ptr<const internal::PeerSession> ServerSession;
    std::shared_ptr<ManagerThreadTracker> Threads = std::make_shared<ManagerThreadTracker>();
    std::shared_ptr<RequestThreadPool> Requests = std::make_shared<RequestThreadPool>(Threads);
    // The teardown runs once: the first UnRegister runs it, later ones wait for it to end.
    boost::mutex TeardownMutex;
    boost::condition_variable TeardownDone;
    bool TeardownRunning = false;
};

// What a request thread knows about the request it serves, for the operations its body calls.
struct RequestThreadContext {
    const CommandManager* Manager = nullptr;
    RequestThreadAction* Action = nullptr;
    std::int32_t SenderId = -1;
};

namespace internal {
RequestThreadContext*& CurrentRequest();
std::uint64_t& CurrentThreadToken();

constexpr const char* ManagerFile = "Common/InterprocessTools/InterprocessCommandManager";
constexpr const char* PingCommandName = "PingCommand";
constexpr const char* ConnectCommandName = "ConnectCommand";
constexpr const char* DisconnectCommandName = "DisconnectCommand";
}  // namespace internal

}  // namespace Interprocess
}  // namespace kel
