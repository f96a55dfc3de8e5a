// Windows: Boost 1.74 builds its process-shared mutex and condition from its spin emulation, so these use Boost's
// own operations, guarded where the emulation would wait without limit on words the peer can overwrite:
//   - the mutex is one word, 0 free and 1 held; try_lock and timed_lock compare-and-swap it, so an overwritten
//     word only makes them fail. An unlimited lock() would spin for good on a word that is neither 0 nor 1, which
//     no one ever sets back: the unlimited lock here gives up on such a word.
//   - the condition is three words: its own entry mutex, the pending command (sleep, notify one, notify all) and
//     the number of waiters. A wait takes the entry mutex with the caller's deadline. A notification takes it
//     without limit and then spins until the command is "sleep": a waiter that died inside a wait keeps it held
//     for good once notified, and overwritten words never clear. WakeAll takes the same steps with a bounded
//     entry, and gives up on a command that is not "sleep" under the entry mutex (only an overwrite leaves one).
// What remains unbounded is what pthread leaves unbounded too: a wait that ends takes the caller's mutex again
// without limit. Included through SharedSync.h only.
#pragma once

#include "Common/InterprocessTools/internal/Deadline.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/detail/atomic.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>
#include <boost/interprocess/sync/spin/wait.hpp>

#include <cstdint>

namespace kel {
namespace Interprocess {

// The words of Boost 1.74's spin emulation, as the peer's Boost has them too.
namespace SpinWords {
constexpr std::uint32_t MutexFree = 0;
constexpr std::uint32_t MutexHeld = 1;

struct Condition {
    std::uint32_t EntryMutex;
    std::uint32_t Command;
    std::uint32_t Waiters;
};
constexpr std::uint32_t CommandSleep = 0;
constexpr std::uint32_t CommandNotifyAll = 2;

static_assert(sizeof(boost::interprocess::interprocess_mutex) == sizeof(std::uint32_t),
              "Boost's Windows mutex is its spin mutex: one 32-bit word");
static_assert(sizeof(boost::interprocess::interprocess_condition) == sizeof(Condition),
              "Boost's Windows condition is its spin condition: entry mutex, command, waiter count");

inline volatile std::uint32_t* Word(void* object) { return static_cast<volatile std::uint32_t*>(object); }

// An overwritten mutex word: neither free nor held, so no lock or unlock ever changes it again.
inline bool MutexWordOverwritten(boost::interprocess::interprocess_mutex& mutex)
{
    return boost::interprocess::ipcdetail::atomic_read32(Word(&mutex)) > MutexHeld;
}

inline Condition& WordsOf(boost::interprocess::interprocess_condition& condition)
{
    return *reinterpret_cast<Condition*>(&condition);
}

inline boost::interprocess::interprocess_mutex& EntryMutexOf(boost::interprocess::interprocess_condition& condition)
{
    return *reinterpret_cast<boost::interprocess::interprocess_mutex*>(&WordsOf(condition).EntryMutex);
}
}  // namespace SpinWords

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

// Waits on the condition with the lock held (and released meanwhile). True when woken, possibly spuriously; false
// when the deadline passed or the condition's words were overwritten.
inline bool WaitUntil(boost::interprocess::interprocess_condition& condition, SharedLock& lock,
                      const boost::posix_time::ptime& deadline)
{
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

// Wakes every waiter: the steps of Boost's notify_all, with the entry mutex taken within a grace. When it is not
// granted (a waiter of a notification died, or the word was overwritten) the waiters wake at their deadlines.
inline void WakeAll(boost::interprocess::interprocess_condition& condition)
{
    constexpr long long EntryGraceMs = 100;
    namespace ipc = boost::interprocess::ipcdetail;
    SpinWords::Condition& words = SpinWords::WordsOf(condition);
    boost::interprocess::interprocess_mutex& entry = SpinWords::EntryMutexOf(condition);
    if (!entry.timed_lock(DeadlineAfter(EntryGraceMs))) return;
    const bool pending = ipc::atomic_read32(SpinWords::Word(&words.Waiters)) != 0 &&
                         ipc::atomic_cas32(SpinWords::Word(&words.Command), SpinWords::CommandNotifyAll,
                                           SpinWords::CommandSleep) == SpinWords::CommandSleep;
    // With the command posted, the entry mutex stays held: the last waiter to leave lets it go, as in Boost.
    if (!pending) entry.unlock();
}

}  // namespace Interprocess
}  // namespace kel
