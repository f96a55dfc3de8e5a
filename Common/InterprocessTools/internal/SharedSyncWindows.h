// Windows: Boost 1.74 builds its process-shared mutex and condition from its spin emulation, so these use Boost's
// own operations, guarded where the emulation would wait without limit on words the peer can overwrite:
//   - the mutex is one word, 0 free and 1 held; try_lock and timed_lock compare-and-swap it, so an overwritten
//     word only makes them fail. An unlimited lock() would spin for good on a word that is neither 0 nor 1, which
//     no one ever sets back: the unlimited lock here gives up on such a word.
//   - the condition is three words: its own entry mutex, the pending command (sleep, notify one, notify all) and
//     the number of waiters. A wait takes the entry mutex with the caller's deadline, but takes an overwritten
//     command for a notification, again and again: such a wait fails at once here. Notifications are SharedWake.h's bounded ones.
// What remains unbounded is what pthread leaves unbounded too: a wait that ends takes the caller's mutex again
// without limit. Included through SharedSync.h only.
#pragma once

#include "Common/InterprocessTools/internal/SharedWake.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/spin/wait.hpp>

#include <cstdint>

namespace kel {
namespace Interprocess {

// A lock on one shared mutex, released when it goes out of scope if it was obtained.
class SharedLock {
public:
    explicit SharedLock(boost::interprocess::interprocess_mutex& mutex) : mutex(&mutex) {}
    ~SharedLock() { Unlock(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;

    // False when the deadline passed first or the mutex word was overwritten.
    bool LockUntil(const boost::posix_time::ptime& deadline)
    {
        if (!deadline.is_pos_infinity()) {
            owned = mutex->timed_lock(deadline);
            return owned;
        }
        boost::interprocess::spin_wait pause;
        while (!mutex->try_lock()) {
            if (SpinWords::MutexWordOverwritten(*mutex)) return false;
            pause.yield();
        }
        owned = true;
        return owned;
    }
    // One attempt, never waiting.
    bool TryLock()
    {
        owned = mutex->try_lock();
        return owned;
    }
    // A spin word names no holder: a lock whose holder ended is one that is not taken by the deadline.
    LockOutcome LockWatchingHolderUntil(const boost::posix_time::ptime& deadline, bool)
    {
        return LockUntil(deadline) ? LockOutcome::Taken : LockOutcome::NotTaken;
    }
    void Unlock()
    {
        if (owned) {
            mutex->unlock();
            owned = false;
        }
    }
    bool Owns() const { return owned; }
    boost::interprocess::interprocess_mutex& Mutex() const { return *mutex; }

private:
    boost::interprocess::interprocess_mutex* mutex;
    bool owned = false;
};

// Wakes every waiter (see SharedWakeWindows.h).
inline void WakeAll(boost::interprocess::interprocess_condition& condition) { WakeEveryWaiter(condition); }

// Waits on the condition with the lock held (and released meanwhile). True when woken, possibly spuriously; false
// when the deadline passed or the condition's words were overwritten. thenWake (if any) has every waiter woken
// first, with the lock still held: Boost's wait gives the mutex back inside.
inline bool WaitUntil(boost::interprocess::interprocess_condition& condition, SharedLock& lock,
                      const boost::posix_time::ptime& deadline,
                      boost::interprocess::interprocess_condition* thenWake = nullptr)
{
    if (thenWake != nullptr) WakeAll(*thenWake);
    if (!lock.Owns()) return false;
    const SpinWords::Condition& words = SpinWords::WordsOf(condition);
    if (words.EntryMutex > SpinWords::MutexHeld || words.Command > SpinWords::CommandNotifyAll) return false;
    // Boost's wait takes a lock object; this one adopts the hold and hands it back afterwards.
    boost::interprocess::scoped_lock<boost::interprocess::interprocess_mutex> held(lock.Mutex(),
                                                                                boost::interprocess::accept_ownership);
    const bool woken = condition.timed_wait(held, deadline);
    held.release();
    return woken;
}

}  // namespace Interprocess
}  // namespace kel
