// The remote memory control block's lock helpers on Boost's Windows spin emulation: a deadline that passes gives
// false, and words the peer overwrote, or left behind when it died inside a wait, give false instead of a hang.
// The words are set here by their own offsets, not through the helpers' view of them.
#include "Common/InterprocessTools/internal/Deadline.h"
#include "Common/InterprocessTools/internal/SharedSync.h"
#include "Common/InterprocessTools/internal/SharedWake.h"
#include "NoHang.h"

#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

namespace {

namespace bip = boost::interprocess;
using kel::Interprocess::DeadlineAfter;
using kel::Interprocess::SharedLock;
using kel::Interprocess::WaitUntil;
using kel::Interprocess::WakeAll;

// The wake-ups of the control block (WakeAll) and of the channel buffer's slot gates.
struct Waker {
    const char* name;
    void (*wake)(bip::interprocess_condition&);
};
const Waker Wakers[] = {
    {"WakeAll", &WakeAll},
    {"WakeOneWaiter", &kel::Interprocess::WakeOneWaiter},
    {"WakeEveryWaiter", &kel::Interprocess::WakeEveryWaiter},
};

// Boost 1.74's spin emulation: the mutex one word (0 free, 1 held); the condition its entry mutex, the command
// (0 sleep, 1 notify one, 2 notify all) and the number of waiters.
constexpr std::size_t EntryWord = 0, CommandWord = 1, WaitersWord = 2;

struct SyncObjects {
    alignas(8) unsigned char mutexBytes[sizeof(bip::interprocess_mutex)];
    alignas(8) unsigned char conditionBytes[sizeof(bip::interprocess_condition)];
    bip::interprocess_mutex* mutex = new (mutexBytes) bip::interprocess_mutex();
    bip::interprocess_condition* condition = new (conditionBytes) bip::interprocess_condition();

    uint32_t MutexWord() const { return Get(mutexBytes, 0); }
    void SetMutexWord(uint32_t value) { Set(mutexBytes, 0, value); }
    uint32_t ConditionWord(std::size_t index) const { return Get(conditionBytes, index); }
    void SetConditionWord(std::size_t index, uint32_t value) { Set(conditionBytes, index, value); }

private:
    static uint32_t Get(const unsigned char* bytes, std::size_t index) {
        uint32_t value = 0;
        std::memcpy(&value, bytes + 4 * index, sizeof(value));
        return value;
    }
    static void Set(unsigned char* bytes, std::size_t index, uint32_t value) {
        std::memcpy(bytes + 4 * index, &value, sizeof(value));
    }
};

using kel::test::NoHang;
using kel::test::ReturnsWithin;

// Waits on the condition with its mutex held, for 50 ms at most: true when woken. The mutex is held again after
// the wait, whatever its outcome.
bool WaitsFor50Ms(SyncObjects& sync, const char* what) {
    bool woken = false;
    ReturnsWithin(NoHang, [&] {
        SharedLock lock(*sync.mutex);
        if (!lock.LockUntil(DeadlineAfter(1000))) {
            ADD_FAILURE() << "the mutex is free";
            return;
        }
        woken = WaitUntil(*sync.condition, lock, DeadlineAfter(50));
        EXPECT_TRUE(lock.Owns());
        EXPECT_EQ(sync.MutexWord(), 1u) << "the lock is held again after the wait";
    }, what);
    return woken;
}

}  // namespace

// Every case must come back with false well before NoHang: the deadlines are 50 ms, or none at all.
TEST(SharedSyncWindows, LockFailsOnAHeldOrOverwrittenMutexWord) {
    struct Case {
        const char* what;
        uint32_t word;
        bool limited;
        bool expected;
    };
    const Case cases[] = {
        {"free", 0, true, true},
        {"free, no limit", 0, false, true},
        {"held by another", 1, true, false},
        {"overwritten", 0xDEADBEEF, true, false},
        {"overwritten, no limit", 0xDEADBEEF, false, false},
        {"overwritten with 2", 2, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncObjects sync;
        sync.SetMutexWord(c.word);
        bool locked = !c.expected;
        const auto deadline = c.limited ? DeadlineAfter(50) : boost::posix_time::ptime(boost::posix_time::pos_infin);
        ASSERT_TRUE(ReturnsWithin(NoHang, [&] {
            SharedLock lock(*sync.mutex);
            locked = lock.LockUntil(deadline);
            EXPECT_EQ(lock.Owns(), locked);
        }, c.what));
        EXPECT_EQ(locked, c.expected);
        EXPECT_EQ(sync.MutexWord(), c.word) << "released when the lock went out of scope, untouched otherwise";
    }
}

TEST(SharedSyncWindows, WaitFailsAtTheDeadlineOrOnOverwrittenWordsWithTheLockHeld) {
    struct Case {
        const char* what;
        std::size_t word;
        uint32_t value;
    };
    const Case cases[] = {
        {"no one wakes it", CommandWord, 0},
        {"entry mutex held by a stalled notifier", EntryWord, 1},
        {"entry mutex overwritten", EntryWord, 0x7777},
        {"command overwritten", CommandWord, 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SyncObjects sync;
        sync.SetConditionWord(c.word, c.value);
        EXPECT_FALSE(WaitsFor50Ms(sync, c.what));
        EXPECT_EQ(sync.MutexWord(), 0u);
        EXPECT_EQ(sync.ConditionWord(WaitersWord), 0u) << "a waiter that gave up is no longer counted";
    }
    SyncObjects sync;
    SharedLock notHeld(*sync.mutex);
    EXPECT_FALSE(WaitUntil(*sync.condition, notHeld, DeadlineAfter(50)));
}

TEST(SharedSyncWindows, WakeUpsWakeAWaiterInBoostsWait) {
    for (const Waker& waker : Wakers) {
        SCOPED_TRACE(waker.name);
        SyncObjects sync;
        bool woken = false;
        std::thread waiter([&] {
            SharedLock lock(*sync.mutex);
            if (lock.LockUntil(DeadlineAfter(10000))) woken = WaitUntil(*sync.condition, lock, DeadlineAfter(60000));
        });
        // Counted as a waiter (under the entry mutex, with the caller's mutex given up): the wake-up cannot be
        // missed.
        const auto until = std::chrono::steady_clock::now() + NoHang;
        while (sync.ConditionWord(WaitersWord) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::yield();
        EXPECT_EQ(sync.ConditionWord(WaitersWord), 1u);
        waker.wake(*sync.condition);
        waiter.join();
        EXPECT_TRUE(woken);
        EXPECT_EQ(sync.ConditionWord(EntryWord), 0u) << "the last waiter let the entry mutex go";
        EXPECT_EQ(sync.ConditionWord(CommandWord), 0u);
        EXPECT_EQ(sync.ConditionWord(WaitersWord), 0u);
    }
}

// A waiter that died inside a wait stays counted: the first wake-up posts a command that no one takes, and keeps
// the entry mutex held for good. Boost's own notify_one and notify_all then wait for that mutex without limit.
TEST(SharedSyncWindows, WakeUpsGiveUpOnWordsNoOneWillRelease) {
    struct Case {
        const char* what;
        uint32_t entry, command, waiters;
    };
    const Case cases[] = {
        {"a waiter died", 0, 0, 1},
        {"a notification no one took", 1, 2, 1},
        {"entry mutex overwritten", 0x5A5A, 0, 0},
        {"command overwritten", 0, 0xFFFFFFFF, 3},
    };
    for (const Waker& waker : Wakers) for (const Case& c : cases) {
        SCOPED_TRACE(std::string(waker.name) + ": " + c.what);
        SyncObjects sync;
        sync.SetConditionWord(EntryWord, c.entry);
        sync.SetConditionWord(CommandWord, c.command);
        sync.SetConditionWord(WaitersWord, c.waiters);
        ASSERT_TRUE(ReturnsWithin(NoHang, [&] {
            waker.wake(*sync.condition);
            waker.wake(*sync.condition);
        }, c.what));
        EXPECT_FALSE(WaitsFor50Ms(sync, c.what)) << "a waiter that comes afterwards gives up at its deadline";
    }
}
