// Linux: Boost's process-shared mutex and condition are pthread objects whose words the peer can overwrite, so
// these take them the guarded way of SharedWake.h: the mutex through its lock word, and only when its kind is the
// plain process-shared one; the condition with glibc's steps and sleeps that all end by a deadline. Included
// through SharedSync.h only.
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
// it as of a mutex, since it cannot see the lock word.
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

// Wakes every waiter (see SharedWakePosix.h).
inline void WakeAll(boost::interprocess::interprocess_condition& condition) { WakeEveryWaiter(condition); }

// Waits on the condition with the lock held (and released meanwhile). True when woken, possibly spuriously; false
// when the deadline passed, or at once when the condition is not one a peer's wake can reach. The condition is
// waited on with glibc's steps but bounded sleeps (SharedWakePosix.h), and this thread is counted as a waiter
// before the peer's mutex is given back, so that no wake is missed. The peer's mutex is given back and taken again
// by its words, so a kind glibc would assert on never reaches glibc, and taking it again ends a moment after the
// deadline at the latest (Owns() then tells).
// thenWake (if any) has every waiter woken once the mutex is given back, or at once when there is no wait: a peer
// woken while this side still held the mutex would only find it taken and sleep on it a second time.
inline bool WaitUntil(boost::interprocess::interprocess_condition& condition, SharedLock& lock,
                      const boost::posix_time::ptime& deadline,
                      boost::interprocess::interprocess_condition* thenWake = nullptr)
{
    namespace pt = boost::posix_time;
    const pt::time_duration RetakeGrace = pt::milliseconds(WaitRetakeGraceMilliseconds);
    const auto wake = [thenWake] {
        if (thenWake != nullptr) WakeAll(*thenWake);
    };
    if (!lock.Owns() || !CanWaitOn(condition) || pt::microsec_clock::universal_time() >= deadline) {
        wake();
        return false;
    }
    const bool unlimited = deadline.is_pos_infinity();
    const timespec limit = unlimited ? timespec{} : boost::interprocess::ipcdetail::ptime_to_timespec(deadline);
    const bool woken = WaitOnPeerCondition(
        condition,
        [&] {
            lock.Unlock();
            wake();
        },
        unlimited ? nullptr : &limit);
    const pt::ptime retakeBy = std::max(deadline, pt::microsec_clock::universal_time() + RetakeGrace);
    return lock.LockUntil(retakeBy) && woken;
}

}  // namespace Interprocess
}  // namespace kel
