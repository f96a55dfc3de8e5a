// Long-lived helper threads for the timed queue operations of the command transport.
//
// A timed send or receive must never hold up its caller beyond its supervision: the queue library's operations
// take the queue's internal lock without a limit, so a peer that stops or dies while holding it would block the
// calling thread for good. Such an operation therefore runs on a helper thread that its caller supervises and may
// give up. Helpers are woken for each operation, not started: starting a thread per call costs far more than the
// operation itself, above all on a loaded machine.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace kel {
namespace Interprocess {

// One thread that runs posted jobs one after the other. A job must hold what it uses by shared ownership: a helper
// that is given up (destroyed while its job runs) is detached and ends on its own once that job returns.
class QueueHelperThread {
public:
    // Throws std::system_error when no thread can be started.
    QueueHelperThread();
    // Ends an idle thread and joins it; a thread that is still busy (a stuck operation, or the very thread
    // letting go of its last owner) is detached instead. Never throws.
    ~QueueHelperThread();
    QueueHelperThread(const QueueHelperThread&) = delete;
    QueueHelperThread& operator=(const QueueHelperThread&) = delete;

    // Hands job to the thread; the owner posts the next job only after the previous one has ended. Never throws
    // beyond std::bad_alloc of the job.
    void Post(std::function<void()> job);

private:
    struct Shared {
        std::mutex Mutex;
        std::condition_variable Wake;
        std::function<void()> Job;
        bool Busy = false;
        bool Stop = false;
    };
    static void Run(std::shared_ptr<Shared> shared);

    std::shared_ptr<Shared> State;
    std::thread Thread;
};

// Keeps one idle helper for the next operation of its owner (a channel's sends, a queue's receives). A caller
// takes the helper out for one operation and gives it back when the operation has ended; a caller that gives the
// operation up drops its helper instead, and the next caller gets a new one. Callers that overlap get a helper of
// their own, so no caller ever waits for another here.
class QueueHelperCache {
public:
    // The cached helper or a new one. Throws std::system_error when no thread can be started.
    std::unique_ptr<QueueHelperThread> Take();
    // Keeps helper for reuse, or lets it go when another one is kept already. Never throws.
    void GiveBack(std::unique_ptr<QueueHelperThread> helper) noexcept;

private:
    std::mutex Mutex;  // a leaf lock, held only to move the pointer
    std::unique_ptr<QueueHelperThread> Idle;
};

}  // namespace Interprocess
}  // namespace kel
