// Windows: Boost 1.74's spin emulation of a condition is three 32-bit words: its own entry mutex, the pending
// command (sleep, notify one, notify all) and the number of waiters. Boost's notification takes the entry mutex
// without limit, then spins until the command is "sleep", posts its own and leaves the entry mutex held for the
// last waiter it woke to let go. A waiter that died inside a wait stays counted and so keeps the entry mutex held
// for good once notified; overwritten words never clear. These take the same steps with the entry mutex taken
// within a grace, and give up on a command that is not "sleep" under it (only an overwrite leaves one); the
// waiters then wake at their own deadlines. Included through SharedWake.h only.
#pragma once

#include "Common/InterprocessTools/internal/Deadline.h"

#include <boost/interprocess/detail/atomic.hpp>
#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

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
constexpr std::uint32_t CommandNotifyOne = 1;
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

// Posts command to the condition's waiters, if it has any, as Boost's notify does.
inline void PostToWaiters(boost::interprocess::interprocess_condition& condition, std::uint32_t command)
{
    constexpr long long EntryGraceMs = 100;
    namespace ipc = boost::interprocess::ipcdetail;
    SpinWords::Condition& words = SpinWords::WordsOf(condition);
    boost::interprocess::interprocess_mutex& entry = SpinWords::EntryMutexOf(condition);
    if (!entry.timed_lock(DeadlineAfter(EntryGraceMs))) return;
    const bool posted =
        ipc::atomic_read32(SpinWords::Word(&words.Waiters)) != 0 &&
        ipc::atomic_cas32(SpinWords::Word(&words.Command), command, SpinWords::CommandSleep) == SpinWords::CommandSleep;
    // With the command posted, the entry mutex stays held: the last waiter it wakes lets it go, as in Boost.
    if (!posted) entry.unlock();
}

// Boost's spin mutex takes and gives back its one word by compare-and-swap: an overwritten word only fails.
inline bool TryLockPeerMutex(boost::interprocess::interprocess_mutex& mutex) { return mutex.try_lock(); }
inline void UnlockPeerMutex(boost::interprocess::interprocess_mutex& mutex) { mutex.unlock(); }

inline void WakeOneWaiter(boost::interprocess::interprocess_condition& condition)
{
    PostToWaiters(condition, SpinWords::CommandNotifyOne);
}
inline void WakeEveryWaiter(boost::interprocess::interprocess_condition& condition)
{
    PostToWaiters(condition, SpinWords::CommandNotifyAll);
}

}  // namespace Interprocess
}  // namespace kel
