/*
 * Runs posted jobs one at a time on a parked thread, and keeps at most one idle helper for reuse.
 * Post fills a single job slot and wakes Run, which empties the slot, runs the job unlocked and
 * parks again. The thread holds its own share of the state, so it can outlive the helper that
 * started it.
 */
#include "Common/InterprocessTools/internal/QueueHelperThread.h"

namespace kel {
namespace Interprocess {

QueueHelperThread::QueueHelperThread() : State(std::make_shared<Shared>()), Thread(&QueueHelperThread::Run, State) {}

QueueHelperThread::~QueueHelperThread() {
    bool busy = false;
    {
        std::lock_guard<std::mutex> lock(State->Mutex);
        State->Stop = true;
        // A job still in the slot counts as busy: Run looks at the slot before Stop, so that job
        // is run even after the detach.
        busy = State->Busy || static_cast<bool>(State->Job);
    }
    State->Wake.notify_one();
    if (!Thread.joinable()) return;
    if (busy || Thread.get_id() == std::this_thread::get_id()) {
        Thread.detach();
    } else {
        try {
            Thread.join();
        } catch (...) {
            // Destroying a thread that is still joinable would terminate the process.
            Thread.detach();
        }
    }
}

void QueueHelperThread::Post(std::function<void()> job) {
    {
        std::lock_guard<std::mutex> lock(State->Mutex);
        // There is one slot and no queue: a job that Run has not taken yet is replaced.
        State->Job = std::move(job);
    }
    State->Wake.notify_one();
}

void QueueHelperThread::Run(std::shared_ptr<Shared> shared) {
    std::unique_lock<std::mutex> lock(shared->Mutex);
    for (;;) {
        shared->Wake.wait(lock, [&] { return shared->Job || shared->Stop; });
        if (!shared->Job) return;
        std::function<void()> job = std::move(shared->Job);
        shared->Job = nullptr;
        shared->Busy = true;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job reports its own failures; nothing may leave the thread.
        }
        job = nullptr;  // lets go of what the job held (possibly this helper's last owner) before parking
        lock.lock();
        // Busy stays set until here, so a destructor set off by releasing the job above detaches
        // instead of joining its own thread.
        shared->Busy = false;
        if (shared->Stop) return;
    }
}

std::unique_ptr<QueueHelperThread> QueueHelperCache::Take() {
    {
        std::lock_guard<std::mutex> lock(Mutex);
        if (Idle) return std::move(Idle);
    }
    return std::make_unique<QueueHelperThread>();
}

void QueueHelperCache::GiveBack(std::unique_ptr<QueueHelperThread> helper) noexcept {
    std::unique_ptr<QueueHelperThread> surplus;
    std::lock_guard<std::mutex> lock(Mutex);
    if (Idle) {
        surplus = std::move(helper);  // let go after the lock: its destructor joins the thread
    } else {
        Idle = std::move(helper);
    }
}

}  // namespace Interprocess
}  // namespace kel
