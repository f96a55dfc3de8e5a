// Linux: Boost's mutex and condition are glibc's pthread objects.
//
// The mutex's kind word selects glibc's code path on every call, and its priority-protect, inheriting and robust
// paths assert or block on words a peer forged (also between a check and the call). The shared layouts have one
// kind, Boost's process-shared mutex (glibc's plain kind with its process-shared bit), so a peer's mutex of that
// kind is taken and given back here through its lock word alone (0 free, 1 held, 2 held with sleepers), as glibc
// does for that kind; any other kind is a mutex that cannot be taken.
//
// Boost's notifications are pthread_cond_signal and pthread_cond_broadcast. Those take the condition's
// internal lock, sleeping while its bits say someone holds it, and a signal that moves waiters to a new group
// sleeps until the waiters of the group it closes have left; a peer that forges those words, or dies inside a
// wait, would keep the caller asleep for good. So the words are checked first: a condition that is not Boost's
// process-shared one, or whose internal lock stays held, or whose closing group keeps waiters, is not woken (its
// waiter ends its wait at its own deadline). Included through SharedWake.h.
#pragma once

#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace kel {
namespace Interprocess {

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

constexpr int PlainSharedMutexKind = 128;

inline bool TryLockPeerMutex(boost::interprocess::interprocess_mutex& mutex)
{
    auto& words = reinterpret_cast<pthread_mutex_t*>(&mutex)->__data;
    if (__atomic_load_n(&words.__kind, __ATOMIC_RELAXED) != PlainSharedMutexKind) return false;
    int expected = 0;
    if (!__atomic_compare_exchange_n(&words.__lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return false;
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&mutex);  // pairs with the release ThreadSanitizer records in pthread_mutex_unlock
#endif
    return true;
}

inline void UnlockPeerMutex(boost::interprocess::interprocess_mutex& mutex)
{
    auto& words = reinterpret_cast<pthread_mutex_t*>(&mutex)->__data;
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&mutex);
#endif
    // A sleeper is woken as glibc's unlock wakes it: one waiter, on a process-shared futex.
    if (__atomic_exchange_n(&words.__lock, 0, __ATOMIC_RELEASE) > 1)
        ::syscall(SYS_futex, &words.__lock, FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

namespace ConditionWords {

// glibc's condition: __wrefs bit 0 process-shared, bit 1 monotonic clock, waiter references from bit 3; the low two
// bits of __g1_orig_size its internal lock; per group, __g_refs (from bit 1) waiters still inside and __g_size the
// waiters still to be signalled; bit 0 of __wseq the group new waiters join.
constexpr unsigned ProcessSharedRealtime = 1;
constexpr unsigned ClockAndSharingBits = 3;
constexpr unsigned WaiterShift = 3;
constexpr unsigned InternalLockBits = 3;

// True when glibc's signal and broadcast run through without sleeping on what the words say now, and there is a
// waiter to wake.
inline bool WakeRunsThrough(pthread_cond_t& condition)
{
    auto& words = condition.__data;
    const unsigned references = __atomic_load_n(&words.__wrefs, __ATOMIC_RELAXED);
    if ((references & ClockAndSharingBits) != ProcessSharedRealtime || (references >> WaiterShift) == 0) return false;
    if ((__atomic_load_n(&words.__g1_orig_size, __ATOMIC_RELAXED) & InternalLockBits) != 0) return false;
    const unsigned first = static_cast<unsigned>((__atomic_load_n(&words.__wseq.__value64, __ATOMIC_RELAXED) & 1) ^ 1);
    return __atomic_load_n(&words.__g_size[first], __ATOMIC_RELAXED) != 0 ||
           (__atomic_load_n(&words.__g_refs[first], __ATOMIC_RELAXED) >> 1) == 0;
}

// Runs wake once the words allow it, looking again for a moment (a live peer holds the internal lock for a few
// instructions only).
template <class Wake>
void WakeWhenItRunsThrough(boost::interprocess::interprocess_condition& condition, Wake wake)
{
    constexpr auto Grace = std::chrono::milliseconds(1);
    auto& native = *reinterpret_cast<pthread_cond_t*>(&condition);
    const auto until = std::chrono::steady_clock::now() + Grace;
    for (;;) {
        if (WakeRunsThrough(native)) {
            wake(&native);
            return;
        }
        const unsigned references = __atomic_load_n(&native.__data.__wrefs, __ATOMIC_RELAXED);
        if ((references >> WaiterShift) == 0 || std::chrono::steady_clock::now() >= until) return;
        std::this_thread::yield();
    }
}

}  // namespace ConditionWords

inline void WakeOneWaiter(boost::interprocess::interprocess_condition& condition)
{
    ConditionWords::WakeWhenItRunsThrough(condition, pthread_cond_signal);
}
inline void WakeEveryWaiter(boost::interprocess::interprocess_condition& condition)
{
    ConditionWords::WakeWhenItRunsThrough(condition, pthread_cond_broadcast);
}

// Sends into a message queue keep Boost's own notification on Linux: pthread's signal returns at once unless a peer
// forged the queue's condition words, which the queue library gives no way to check.
constexpr bool BoostWakeCanWaitOnPeer = false;
inline bool BoostWakeWouldNotWait(boost::interprocess::interprocess_condition&) { return true; }

}  // namespace Interprocess
}  // namespace kel
