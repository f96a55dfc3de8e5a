// Linux: Boost's mutex and condition are glibc's pthread objects.
//
// The mutex's kind word selects glibc's code path on every call, and its priority-protect, inheriting and robust
// paths assert or block on words a peer forged (also between a check and the call). The shared layouts have one
// kind, Boost's process-shared mutex (glibc's plain kind with its process-shared bit), so a peer's mutex of that
// kind is taken and given back here through its lock word alone (0 free, 1 held, 2 held with sleepers), as glibc
// does for that kind; any other kind is a mutex that cannot be taken. Like glibc, the holder writes its kernel
// thread id into the owner word while it holds the mutex: a holder that no longer exists never gives it back, which
// MutexHolderWatch tells (within the one pid namespace the peers share: a client's id is its pid too).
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

#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
    __atomic_store_n(&words.__owner, ::gettid(), __ATOMIC_RELAXED);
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
    __atomic_store_n(&words.__owner, ::gettid(), __ATOMIC_RELAXED);
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(&mutex);
#endif
    return true;
}

// Watches who holds a peer's mutex, to tell a holder that will never give it back: its thread no longer exists,
// is a zombie, or its id now names a thread that started after the holder was first seen (an id given again).
// A holder that is stopped, or of another account, counts as alive. A mutex held with no holder written for a
// whole OwnerlessPatienceMs counts as held by one that ended too (Holder() is then 0): a holder writes its id the
// instruction after taking the lock word and clears it the instruction before giving it back, so only a holder
// killed between the two leaves it so. Never throws.
class MutexHolderWatch {
public:
    static constexpr long long OwnerlessPatienceMs = 500;

    // True when the thread the owner word names now has ended. Holder() then names it.
    bool HolderEnded(boost::interprocess::interprocess_mutex& mutex) noexcept
    {
        auto& words = reinterpret_cast<pthread_mutex_t*>(&mutex)->__data;
        const pid_t holder = __atomic_load_n(&words.__owner, __ATOMIC_RELAXED);
        if (holder <= 0) {
            watched = 0;
            if (holder < 0 || __atomic_load_n(&words.__lock, __ATOMIC_RELAXED) == 0) {
                ownerlessSince = {};
                return false;
            }
            const auto now = std::chrono::steady_clock::now();
            if (ownerlessSince == std::chrono::steady_clock::time_point{}) ownerlessSince = now;
            return now - ownerlessSince >= std::chrono::milliseconds(OwnerlessPatienceMs);
        }
        ownerlessSince = {};
        if (holder != watched) {
            watched = holder;
            seenAt = BootTicksNow();
        }
        return ThreadEnded(holder, seenAt);
    }
    pid_t Holder() const noexcept { return watched; }

    // True when no thread of id tid exists, or it is a zombie, or it started after sinceTicks (clock ticks since
    // boot, as /proc gives a thread's start).
    static bool ThreadEnded(pid_t tid, unsigned long long sinceTicks) noexcept
    {
        if (::kill(tid, 0) != 0 && errno == ESRCH) return true;  // also for a thread id, whatever /proc shows
        char path[64];
        std::snprintf(path, sizeof(path), "/proc/%d/stat", static_cast<int>(tid));
        const int file = ::open(path, O_RDONLY | O_CLOEXEC);
        if (file < 0) return false;  // cannot be told: alive
        char text[1024];
        const ssize_t length = ::read(file, text, sizeof(text) - 1);
        ::close(file);
        if (length <= 0) return false;
        text[length] = '\0';
        // "tid (name) state ...": the name may hold anything, so fields are counted from its last ')'.
        const char* field = std::strrchr(text, ')');
        if (field == nullptr || field[1] != ' ') return false;
        const char state = field[2];
        if (state == 'Z' || state == 'X' || state == 'x') return true;
        // The start time is field 22, the 20th after the name.
        for (int skip = 0; skip < 19 && field != nullptr; ++skip) field = std::strchr(field + 1, ' ');
        if (field == nullptr) return false;
        const unsigned long long started = std::strtoull(field + 1, nullptr, 10);
        return started > sinceTicks + 1;  // a tick of rounding
    }

    static unsigned long long BootTicksNow() noexcept
    {
        timespec now{};
        ::clock_gettime(CLOCK_BOOTTIME, &now);
        const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
        return static_cast<unsigned long long>(now.tv_sec) * static_cast<unsigned long long>(ticksPerSecond) +
               static_cast<unsigned long long>(now.tv_nsec) * static_cast<unsigned long long>(ticksPerSecond) /
                   1000000000ULL;
    }

private:
    pid_t watched = 0;
    unsigned long long seenAt = 0;
    std::chrono::steady_clock::time_point ownerlessSince{};
};

// Takes a plain process-shared mutex whose holder, ended, is named by the owner word (0: none written): this thread
// becomes its holder (the owner word is swapped, so of several takers one wins; a release clears the word first,
// so a mutex given back meanwhile is never taken this way). The lock word is marked as having sleepers, so the release wakes
// whoever waits. False when another took it or it changed hands.
inline bool TakeOverPeerMutex(boost::interprocess::interprocess_mutex& mutex, pid_t ended)
{
    auto& words = reinterpret_cast<pthread_mutex_t*>(&mutex)->__data;
    if (!IsPlainSharedMutex(mutex) || ended < 0) return false;
    int expected = ended;
    if (!__atomic_compare_exchange_n(&words.__owner, &expected, static_cast<int>(::gettid()), false,
                                     __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        return false;
    __atomic_exchange_n(&words.__lock, 2, __ATOMIC_ACQUIRE);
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

}  // namespace Interprocess
}  // namespace kel
