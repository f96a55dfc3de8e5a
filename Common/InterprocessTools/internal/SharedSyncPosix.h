// Linux: Boost's process-shared mutex and condition are pthread objects whose words the peer can overwrite, so
// these take them the guarded way of SharedWake.h: the mutex through its lock word, and only when its kind is the
// plain process-shared one; a condition only when its words let glibc's call through. Words the peer changes while
// glibc is already inside a wait or a wake on the condition are beyond these checks. Included through SharedSync.h
// only.
#pragma once

#include "Common/InterprocessTools/internal/SharedWake.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/posix/ptime_to_timespec.hpp>

#include <pthread.h>

#include <algorithm>

#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#endif

namespace kel {
namespace Interprocess {

// A lock on one shared mutex, released when it goes out of scope if it was obtained. ThreadSanitizer is told of
// it as of a mutex: glibc's condition wait, which it watches, gives the mutex back and takes it again.
class SharedLock {
public:
    explicit SharedLock(boost::interprocess::interprocess_mutex& mutex) : mutex(&mutex) {}
    ~SharedLock() { Unlock(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

    // False when the deadline passed first, or at it when the mutex is of another kind (at once without one).
    bool LockUntil(const boost::posix_time::ptime& deadline)
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
        if (deadline.is_pos_infinity()) {
            owned = LockPeerMutexUntil(*mutex, nullptr);
        } else {
            const timespec limit = boost::interprocess::ipcdetail::ptime_to_timespec(deadline);
            owned = LockPeerMutexUntil(*mutex, &limit);
        }
#if defined(__SANITIZE_THREAD__)
        __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (owned ? 0 : __tsan_mutex_try_lock_failed), 0);
#endif
        return owned;
    }
    // One attempt, never waiting.
    bool TryLock()
    {
#if defined(__SANITIZE_THREAD__)
        __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
        owned = TryLockPeerMutex(*mutex);
#if defined(__SANITIZE_THREAD__)
        __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (owned ? 0 : __tsan_mutex_try_lock_failed), 0);
#endif
        return owned;
    }
    // See SharedSync.h. The holder is looked at before each wait of at most HolderLookMs.
    LockOutcome LockWatchingHolderUntil(const boost::posix_time::ptime& deadline, bool takeOver)
    {
        namespace pt = boost::posix_time;
        MutexHolderWatch watch;
        for (;;) {
            if (TryLock()) return LockOutcome::Taken;
            if (watch.HolderEnded(*mutex)) {
                if (!takeOver) return LockOutcome::HolderEnded;
#if defined(__SANITIZE_THREAD__)
                __tsan_mutex_pre_lock(mutex, __tsan_mutex_try_lock);
#endif
                owned = TakeOverPeerMutex(*mutex, watch.Holder());
#if defined(__SANITIZE_THREAD__)
                __tsan_mutex_post_lock(mutex, __tsan_mutex_try_lock | (owned ? 0 : __tsan_mutex_try_lock_failed), 0);
#endif
                if (owned) return LockOutcome::TakenFromEndedHolder;
                continue;  // another took it over, or it was given back: look again
            }
            const pt::ptime now = pt::microsec_clock::universal_time();
            if (now >= deadline) return LockOutcome::NotTaken;
            if (LockUntil(std::min(deadline, now + pt::milliseconds(HolderLookMs)))) return LockOutcome::Taken;
        }
    }
    // True when someone waited for the mutex (and was woken).
    bool Unlock()
    {
        if (!owned) return false;
#if defined(__SANITIZE_THREAD__)
        __tsan_mutex_pre_unlock(mutex, 0);
#endif
        const bool waited = UnlockPeerMutex(*mutex);
#if defined(__SANITIZE_THREAD__)
        __tsan_mutex_post_unlock(mutex, 0);
#endif
        owned = false;
        return waited;
    }
    bool Owns() const { return owned; }
    boost::interprocess::interprocess_mutex& Mutex() const { return *mutex; }

private:
    boost::interprocess::interprocess_mutex* mutex;
    bool owned = false;
};

// Waits on the condition with the lock held (and released meanwhile). True when woken, possibly spuriously; false
// when the deadline passed, or at once when the condition's words would let glibc's wait sleep for good. glibc's
// wait is given a mutex of this thread's own: the peer's mutex is given back and taken again here by its words, so
// a kind glibc would assert on never reaches glibc, and taking it again ends a moment after the deadline at the
// latest (Owns() then tells). A wake that comes between giving the mutex back and the start of glibc's wait is
// missed, so that wait lasts one slice at most and ends as a spurious wake-up: a short one when someone waited
// for the mutex (it is about to act, and its wake may come that soon), a longer one otherwise.
inline bool WaitUntil(boost::interprocess::interprocess_condition& condition, SharedLock& lock,
                      const boost::posix_time::ptime& deadline)
{
    namespace pt = boost::posix_time;
    const pt::time_duration ContendedSlice = pt::microseconds(100), Slice = pt::milliseconds(10),
                            RetakeGrace = pt::milliseconds(100);
    if (!lock.Owns() || !ConditionWords::RunsThroughSoon(condition, ConditionWords::Call::Wait)) return false;
    const pt::ptime now = pt::microsec_clock::universal_time();
    if (now >= deadline) return false;
    pthread_mutex_t own = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&own);
    const bool contended = lock.Unlock();
    const timespec sliceEnd = boost::interprocess::ipcdetail::ptime_to_timespec(
        std::min(deadline, now + (contended ? ContendedSlice : Slice)));
    pthread_cond_timedwait(reinterpret_cast<pthread_cond_t*>(&condition), &own, &sliceEnd);
    pthread_mutex_unlock(&own);
    pthread_mutex_destroy(&own);
    const pt::ptime retakeBy = std::max(deadline, pt::microsec_clock::universal_time() + RetakeGrace);
    return lock.LockUntil(retakeBy) && pt::microsec_clock::universal_time() < deadline;
}

// Wakes every waiter (see SharedWakePosix.h).
inline void WakeAll(boost::interprocess::interprocess_condition& condition) { WakeEveryWaiter(condition); }

}  // namespace Interprocess
}  // namespace kel
