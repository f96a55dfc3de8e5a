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
// Boost's waits and notifications are pthread_cond_timedwait, pthread_cond_signal and pthread_cond_broadcast. Those
// sleep without limit on the condition's internal lock and on the waiters of a group a wake closes, and a timed-out
// wait takes that lock to leave; a peer that forges those words (also while a call is already inside), or dies
// inside a wait, would keep the caller asleep for good. So the condition is waited on and woken here with glibc's
// own steps on the same words (ConditionWords), where every sleep is a futex wait with a deadline: a peer that
// calls pthread's functions is woken, and wakes this side, as by its own kind, and forged words can only end a
// wait early, or make a wake give up after a short grace (its waiter then ends its wait at its own deadline).
// Included through SharedWake.h.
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
#include <climits>
#include <cstdint>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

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

// glibc's condition (the algorithm of 2.25, which the 2.36 here has; later releases reworked its groups, so a newer
// glibc needs these steps checked against it), process-shared on the realtime clock as Boost makes it, run here with
// the same steps as glibc's wait, signal and broadcast so that a peer calling pthread's functions on the same words
// and this side understand one another; only every sleep is bounded. Waiters take a position in __wseq (bit 0:
// the group new waiters join, G2) and a reference in __wrefs (from bit 3; bit 0 process-shared, bit 1 monotonic
// clock); they sleep on their group's __g_signals (bit 0: the group is closed) holding a group reference in
// __g_refs (from bit 1; bit 0 asks for a wake when they leave). Wakers hold the internal lock (low two bits of
// __g1_orig_size: 0 free, 1 held, 2 held with sleepers; the other bits the size of G1 when it was switched),
// signal G1 (__g_size: its waiters still to be signalled, __g1_start: its first position, bit 0 the index of G2),
// and once G1 is used up close it, wait until its waiters have left it, and make G2 the new G1.
constexpr unsigned ProcessSharedRealtime = 1;
constexpr unsigned ClockAndSharingBits = 3;
constexpr unsigned WaiterShift = 3;
constexpr unsigned WaiterReference = 1u << WaiterShift;
constexpr unsigned InternalLockBits = 3;
constexpr unsigned GroupClosed = 1;
constexpr unsigned MaxGroupSize = 1u << 29;

// A live peer holds the internal lock for a few instructions, and a woken waiter leaves its closed group as soon as
// it runs: a wake, or the end of a timed-out wait, gives up on either after this long (a peer that holds them
// longer died or forged them).
constexpr auto StepGrace = std::chrono::milliseconds(20);

inline __pthread_cond_s& Words(boost::interprocess::interprocess_condition& condition)
{
    return reinterpret_cast<pthread_cond_t*>(&condition)->__data;
}

inline timespec RealtimeAfter(std::chrono::nanoseconds span)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long long nanoseconds = now.tv_nsec + static_cast<long long>(span.count());
    now.tv_sec += static_cast<time_t>(nanoseconds / 1000000000);
    now.tv_nsec = static_cast<long>(nanoseconds % 1000000000);
    return now;
}

inline bool Passed(const timespec& deadline)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec > deadline.tv_sec || (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

// Sleeps while *word holds expected, until deadline (absolute, realtime clock; null for none): whatever a peer
// writes there only ends the sleep early. False when the deadline passed.
inline bool SleepWhile(unsigned* word, unsigned expected, const timespec* deadline)
{
    return ::syscall(SYS_futex, word, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME, expected, deadline, nullptr,
                     FUTEX_BITSET_MATCH_ANY) == 0 ||
           errno != ETIMEDOUT;
}

inline void WakeSleepers(unsigned* word, int count)
{
    ::syscall(SYS_futex, word, FUTEX_WAKE, count, nullptr, nullptr, 0);
}

inline unsigned Load(const unsigned& word) { return __atomic_load_n(&word, __ATOMIC_RELAXED); }
inline void Store(unsigned& word, unsigned value) { __atomic_store_n(&word, value, __ATOMIC_RELAXED); }
inline std::uint64_t G1Start(__pthread_cond_s& words)
{
    return __atomic_load_n(&words.__g1_start.__value64, __ATOMIC_RELAXED);
}
inline unsigned OriginalG1Size(__pthread_cond_s& words) { return Load(words.__g1_orig_size) >> 2; }
inline void SetOriginalG1Size(__pthread_cond_s& words, unsigned size)
{
    Store(words.__g1_orig_size, (size << 2) | (Load(words.__g1_orig_size) & InternalLockBits));
}

inline bool HasWaiters(__pthread_cond_s& words) { return (Load(words.__wrefs) >> WaiterShift) != 0; }

// Takes the internal lock as glibc does, giving up at until.
inline bool TakeInternalLock(__pthread_cond_s& words, const timespec& until)
{
    unsigned state = Load(words.__g1_orig_size);
    while ((state & InternalLockBits) == 0) {
        if (__atomic_compare_exchange_n(&words.__g1_orig_size, &state, state | 1, true, __ATOMIC_ACQUIRE,
                                        __ATOMIC_RELAXED))
            return true;
    }
    for (;;) {
        while ((state & InternalLockBits) != 2) {
            if (__atomic_compare_exchange_n(&words.__g1_orig_size, &state, (state & ~InternalLockBits) | 2, true,
                                            __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
                if ((state & InternalLockBits) == 0) return true;
                break;
            }
        }
        if (!SleepWhile(&words.__g1_orig_size, (state & ~InternalLockBits) | 2, &until) || Passed(until))
            return false;
        state = Load(words.__g1_orig_size);
    }
}

inline void ReleaseInternalLock(__pthread_cond_s& words)
{
    if ((__atomic_fetch_and(&words.__g1_orig_size, ~InternalLockBits, __ATOMIC_RELEASE) & InternalLockBits) == 2)
        WakeSleepers(&words.__g1_orig_size, 1);
}

inline void LeaveGroup(__pthread_cond_s& words, unsigned group)
{
    if (__atomic_fetch_sub(&words.__g_refs[group], 2, __ATOMIC_RELEASE) == 3) {
        __atomic_fetch_and(&words.__g_refs[group], ~1u, __ATOMIC_RELAXED);
        WakeSleepers(&words.__g_refs[group], INT_MAX);
    }
}

// With the internal lock held: when G2 has waiters, closes G1, waits (until `until` at most) for its waiters to
// leave it, and makes G2 the new G1 (g1 then names it). True when the new G1 has waiters to signal.
inline bool SwitchGroups(__pthread_cond_s& words, std::uint64_t position, unsigned& g1, const timespec& until)
{
    const unsigned oldOriginalSize = OriginalG1Size(words);
    const std::uint64_t oldG1Start = G1Start(words) >> 1;
    if (static_cast<unsigned>(position - oldG1Start - oldOriginalSize) + Load(words.__g_size[g1 ^ 1]) == 0)
        return false;
    __atomic_fetch_or(&words.__g_signals[g1], GroupClosed, __ATOMIC_RELAXED);
    unsigned references = __atomic_fetch_or(&words.__g_refs[g1], 0, __ATOMIC_RELEASE);
    while ((references >> 1) > 0) {
        references = __atomic_fetch_or(&words.__g_refs[g1], 1, __ATOMIC_RELAXED) | 1;
        // A reference that outlives the grace is taken as gone: the group is switched all the same.
        if ((references >> 1) > 0 && (!SleepWhile(&words.__g_refs[g1], references, &until) || Passed(until))) break;
        references = Load(words.__g_refs[g1]);
    }
    __atomic_thread_fence(__ATOMIC_ACQUIRE);
    const unsigned step = (oldOriginalSize << 1) + (g1 == 1 ? 1u : ~0u);
    __atomic_fetch_add(&words.__g1_start.__value64, std::uint64_t{step}, __ATOMIC_RELAXED);
    __atomic_store_n(&words.__g_signals[g1], 0u, __ATOMIC_RELEASE);
    position = __atomic_fetch_xor(&words.__wseq.__value64, std::uint64_t{1}, __ATOMIC_RELEASE) >> 1;
    g1 ^= 1;
    const unsigned originalSize = static_cast<unsigned>(position - (oldG1Start + oldOriginalSize));
    SetOriginalG1Size(words, originalSize);
    Store(words.__g_size[g1], Load(words.__g_size[g1]) + originalSize);
    return Load(words.__g_size[g1]) != 0;
}

enum class Waking { One, All };

// pthread_cond_signal (One) or pthread_cond_broadcast (All), with a bounded lock and switch: no wake when the
// internal lock is not granted in time.
inline void Wake(__pthread_cond_s& words, Waking waking)
{
    if (!HasWaiters(words)) return;
    const timespec until = RealtimeAfter(StepGrace);
    if (!TakeInternalLock(words, until)) return;
    const std::uint64_t position = __atomic_load_n(&words.__wseq.__value64, __ATOMIC_RELAXED);
    unsigned g1 = static_cast<unsigned>(position & 1) ^ 1;
    // Signals G1's waiters: one, or all.
    const auto signal = [&] {
        const unsigned size = Load(words.__g_size[g1]);
        const unsigned count = waking == Waking::One ? 1 : size;
        __atomic_fetch_add(&words.__g_signals[g1], count << 1, __ATOMIC_RELAXED);
        Store(words.__g_size[g1], size - count);
    };
    bool wake = false;
    if (waking == Waking::One) {
        wake = Load(words.__g_size[g1]) != 0 || SwitchGroups(words, position >> 1, g1, until);
    } else {
        // Every waiter of G1 first, then those of G2 once it is switched to G1.
        if (Load(words.__g_size[g1]) != 0) {
            signal();
            WakeSleepers(&words.__g_signals[g1], INT_MAX);
        }
        wake = SwitchGroups(words, position >> 1, g1, until);
    }
    if (wake) signal();
    ReleaseInternalLock(words);
    if (wake) WakeSleepers(&words.__g_signals[g1], waking == Waking::One ? 1 : INT_MAX);
}

// The accounting of a wait that timed out, as glibc's; skipped when the internal lock is not granted in time.
inline void CancelWait(__pthread_cond_s& words, std::uint64_t position, unsigned group)
{
    if (!TakeInternalLock(words, RealtimeAfter(StepGrace))) return;
    bool consumedSignal = false;
    const std::uint64_t g1Start = G1Start(words) >> 1;
    if (g1Start > position) {
        consumedSignal = true;  // the group was closed, so its signals were given
    } else if (g1Start + OriginalG1Size(words) <= position) {
        // In G2: no signal could have been taken.
        if (Load(words.__g_size[group]) + MaxGroupSize == 0)
            SetOriginalG1Size(words, OriginalG1Size(words) - 1);
        else
            Store(words.__g_size[group], Load(words.__g_size[group]) - 1);
    } else if (Load(words.__g_size[group]) == 0) {
        consumedSignal = true;  // in G1, whose last signal was meant for this waiter
    } else {
        Store(words.__g_size[group], Load(words.__g_size[group]) - 1);
    }
    ReleaseInternalLock(words);
    if (consumedSignal) Wake(words, Waking::One);  // passed on, so that no other waiter misses it
}

// The sleep of a waiter at position in group, as glibc's. True when a signal or a closed group ended it, false at
// the deadline.
inline bool SleepInGroup(__pthread_cond_s& words, std::uint64_t position, unsigned group, const timespec* deadline)
{
    unsigned* signalsWord = &words.__g_signals[group];
    unsigned signals = __atomic_load_n(signalsWord, __ATOMIC_ACQUIRE);
    do {
        for (;;) {
            if ((signals & GroupClosed) != 0) return true;
            if (signals != 0) break;
            __atomic_fetch_add(&words.__g_refs[group], 2u, __ATOMIC_ACQUIRE);
            if ((__atomic_load_n(signalsWord, __ATOMIC_ACQUIRE) & GroupClosed) != 0 ||
                position < (G1Start(words) >> 1)) {
                LeaveGroup(words, group);
                return true;
            }
            const bool inTime = SleepWhile(signalsWord, 0, deadline);
            LeaveGroup(words, group);
            if (!inTime) {
                CancelWait(words, position, group);
                return false;
            }
            signals = __atomic_load_n(signalsWord, __ATOMIC_ACQUIRE);
        }
    } while (!__atomic_compare_exchange_n(signalsWord, &signals, signals - 2, true, __ATOMIC_ACQUIRE,
                                          __ATOMIC_ACQUIRE));
    // The signal may have been one of a newer group in the same slot (ours was closed meanwhile): given back.
    const std::uint64_t g1Start = G1Start(words);
    if (position < (g1Start >> 1) && ((g1Start & 1) ^ 1) == group) {
        unsigned now = Load(*signalsWord);
        while (G1Start(words) == g1Start) {
            if ((now & GroupClosed) != 0 ||
                __atomic_compare_exchange_n(signalsWord, &now, now + 2, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                WakeSleepers(signalsWord, 1);
                break;
            }
        }
    }
    return true;
}

}  // namespace ConditionWords

// Whether a wait on the condition can be woken by a peer's wake: its words say Boost's process-shared condition on
// the realtime clock (a peer's pthread wake on any other kind would not reach this process's wait).
inline bool CanWaitOn(boost::interprocess::interprocess_condition& condition)
{
    return (ConditionWords::Load(ConditionWords::Words(condition).__wrefs) & ConditionWords::ClockAndSharingBits) ==
           ConditionWords::ProcessSharedRealtime;
}

// Waits on the condition as pthread_cond_timedwait does, never sleeping on the peer's words past deadline (absolute,
// realtime clock; null for none): this thread is counted as a waiter first, then release() lets the caller's mutex
// go, so that a wake that comes after that is never missed. True when woken (possibly spuriously), false at the
// deadline.
template <class Release>
bool WaitOnPeerCondition(boost::interprocess::interprocess_condition& condition, Release release,
                         const timespec* deadline)
{
    using namespace ConditionWords;
    __pthread_cond_s& words = Words(condition);
    const std::uint64_t position = __atomic_fetch_add(&words.__wseq.__value64, std::uint64_t{2}, __ATOMIC_ACQ_REL);
    __atomic_fetch_add(&words.__wrefs, WaiterReference, __ATOMIC_RELAXED);
    release();
    const bool woken = SleepInGroup(words, position >> 1, static_cast<unsigned>(position & 1), deadline);
    // As glibc: the last waiter to leave wakes a destroyer waiting for it (bit 2).
    if ((__atomic_fetch_sub(&words.__wrefs, WaiterReference, __ATOMIC_RELEASE) >> 2) == 3)
        WakeSleepers(&words.__wrefs, INT_MAX);
    return woken;
}

inline void WakeOneWaiter(boost::interprocess::interprocess_condition& condition)
{
    ConditionWords::Wake(ConditionWords::Words(condition), ConditionWords::Waking::One);
}
inline void WakeEveryWaiter(boost::interprocess::interprocess_condition& condition)
{
    ConditionWords::Wake(ConditionWords::Words(condition), ConditionWords::Waking::All);
}

}  // namespace Interprocess
}  // namespace kel
