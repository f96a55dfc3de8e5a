// Linux: Boost's mutex and condition are glibc's pthread objects.
//
// The mutex's kind word selects glibc's code path on every call, and its priority-protect, inheriting and robust
// paths assert or block on words a peer forged (also between a check and the call). The shared layouts have one
// kind, Boost's process-shared mutex (glibc's plain kind with its process-shared bit), so a peer's mutex of that
// kind is taken and given back here through its lock word alone (0 free, 1 held, 2 held with sleepers), as glibc
// does for that kind; any other kind is a mutex that cannot be taken.
//
// Boost's notifications are pthread_cond_signal and pthread_cond_broadcast. Those take the condition's
// internal lock, sleeping while its bits say someone holds it, and a wake that moves waiters to a new group
// sleeps until the waiters of the group it closes have left; a peer that forges those words, or dies inside a
// wait, would keep the caller asleep for good. The end of a timed-out wait takes the internal lock too (and may
// signal). So the words are checked first: a condition that is not Boost's process-shared one on the realtime
// clock, or whose internal lock stays held, or whose closing group keeps waiters, is not woken (its waiter ends
// its wait at its own deadline) and not waited on. Words the peer changes while a call is already inside glibc
// are beyond these checks. Included through SharedWake.h.
#pragma once

#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <thread>

namespace kel {
namespace Interprocess {

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

constexpr int PlainSharedMutexKind = 128;

inline bool IsPlainSharedMutex(boost::interprocess::interprocess_mutex& mutex)
{
    return __atomic_load_n(&reinterpret_cast<pthread_mutex_t*>(&mutex)->__data.__kind, __ATOMIC_RELAXED) ==
           PlainSharedMutexKind;
}

inline bool TryLockPeerMutex(boost::interprocess::interprocess_mutex& mutex)
{
    auto& words = reinterpret_cast<pthread_mutex_t*>(&mutex)->__data;
    if (!IsPlainSharedMutex(mutex)) return false;
    int expected = 0;
    if (!__atomic_compare_exchange_n(&words.__lock, &expected, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return false;
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&mutex);  // pairs with the release ThreadSanitizer records in pthread_mutex_unlock
#endif
    return true;
}

// True when a sleeper waited for the mutex (and was woken).
inline bool UnlockPeerMutex(boost::interprocess::interprocess_mutex& mutex)
{
    auto& words = reinterpret_cast<pthread_mutex_t*>(&mutex)->__data;
#if defined(__SANITIZE_THREAD__)
    __tsan_release(&mutex);
#endif
    // As glibc's unlock: the owner cleared first (glibc's lock of this kind asserts it is 0 once taken, and its
    // condition wait sets it), then one sleeper woken, on a process-shared futex.
    __atomic_store_n(&words.__owner, 0, __ATOMIC_RELAXED);
    if (__atomic_exchange_n(&words.__lock, 0, __ATOMIC_RELEASE) <= 1) return false;
    ::syscall(SYS_futex, &words.__lock, FUTEX_WAKE, 1, nullptr, nullptr, 0);
    return true;
}

// Takes the mutex, waiting until deadline (absolute, realtime clock; null for none) as glibc's lock of this kind
// waits: the word marked "held with sleepers" and slept on. A mutex of another kind counts as held: false at the
// deadline, at once without one.
inline bool LockPeerMutexUntil(boost::interprocess::interprocess_mutex& mutex, const timespec* deadline)
{
    if (TryLockPeerMutex(mutex)) return true;
    if (!IsPlainSharedMutex(mutex)) {
        if (deadline != nullptr) {
            while (::clock_nanosleep(CLOCK_REALTIME, TIMER_ABSTIME, deadline, nullptr) == EINTR) {
            }
        }
        return false;
    }
    auto& words = reinterpret_cast<pthread_mutex_t*>(&mutex)->__data;
    while (__atomic_exchange_n(&words.__lock, 2, __ATOMIC_ACQUIRE) != 0) {
        if (::syscall(SYS_futex, &words.__lock, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, 2, deadline, nullptr,
                      FUTEX_BITSET_MATCH_ANY) != 0 &&
            errno == ETIMEDOUT)
            return false;
    }
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&mutex);
#endif
    return true;
}

namespace ConditionWords {

// glibc's condition: __wrefs bit 0 process-shared, bit 1 monotonic clock, waiter references from bit 3; the low two
// bits of __g1_orig_size its internal lock; per group, __g_refs (from bit 1) waiters still inside and __g_size the
// waiters still to be signalled; bit 0 of __wseq the group new waiters join.
constexpr unsigned ProcessSharedRealtime = 1;
constexpr unsigned ClockAndSharingBits = 3;
constexpr unsigned WaiterShift = 3;
constexpr unsigned InternalLockBits = 3;

// The calls the words are checked for. A wait's end signals when its group was closed meanwhile.
enum class Call { Signal, Broadcast, Wait };

inline bool HasWaiters(pthread_cond_t& condition)
{
    return (__atomic_load_n(&condition.__data.__wrefs, __ATOMIC_RELAXED) >> WaiterShift) != 0;
}

// True when glibc's call runs through without sleeping on what the words say now.
inline bool RunsThrough(pthread_cond_t& condition, Call call)
{
    auto& words = condition.__data;
    const unsigned references = __atomic_load_n(&words.__wrefs, __ATOMIC_RELAXED);
    if ((references & ClockAndSharingBits) != ProcessSharedRealtime) return false;
    if ((__atomic_load_n(&words.__g1_orig_size, __ATOMIC_RELAXED) & InternalLockBits) != 0) return false;
    // A wake closes the group it signals (a signal only once that group has no signals left to give) and then
    // sleeps until the waiters inside it have left.
    const unsigned first = static_cast<unsigned>((__atomic_load_n(&words.__wseq.__value64, __ATOMIC_RELAXED) & 1) ^ 1);
    const bool closes = call == Call::Broadcast || __atomic_load_n(&words.__g_size[first], __ATOMIC_RELAXED) == 0;
    return !closes || (__atomic_load_n(&words.__g_refs[first], __ATOMIC_RELAXED) >> 1) == 0;
}

// True once the call runs through, looking again for a moment (a live peer holds the internal lock for a few
// instructions only); false when it does not, or when a wake finds no waiter.
inline bool RunsThroughSoon(boost::interprocess::interprocess_condition& condition, Call call)
{
    constexpr auto Grace = std::chrono::milliseconds(1);
    auto& native = *reinterpret_cast<pthread_cond_t*>(&condition);
    const auto until = std::chrono::steady_clock::now() + Grace;
    for (;;) {
        if (call != Call::Wait && !HasWaiters(native)) return false;
        if (RunsThrough(native, call)) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
}

}  // namespace ConditionWords

inline void WakeOneWaiter(boost::interprocess::interprocess_condition& condition)
{
    if (ConditionWords::RunsThroughSoon(condition, ConditionWords::Call::Signal))
        pthread_cond_signal(reinterpret_cast<pthread_cond_t*>(&condition));
}
inline void WakeEveryWaiter(boost::interprocess::interprocess_condition& condition)
{
    if (ConditionWords::RunsThroughSoon(condition, ConditionWords::Call::Broadcast))
        pthread_cond_broadcast(reinterpret_cast<pthread_cond_t*>(&condition));
}

// Sends into a message queue keep Boost's own notification on Linux: pthread's signal returns at once unless a peer
// forged the queue's condition words, which the queue library gives no way to check.
constexpr bool BoostWakeCanWaitOnPeer = false;
inline bool BoostWakeWouldNotWait(boost::interprocess::interprocess_condition&) { return true; }

}  // namespace Interprocess
}  // namespace kel
