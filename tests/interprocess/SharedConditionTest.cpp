// The control block's condition waits and wakes (SharedSync.h, SharedWake.h) against a peer process that waits and
// wakes with pthread's own calls on the same words, as a peer built with Boost does: thousands of hand-overs in both
// directions, by signal, by broadcast and by a wake that goes out as a wait gives the mutex back, and not one of them
// is missed (a missed wake would end a wait at its deadline, which both sides count).
#include "Common/InterprocessTools/internal/Deadline.h"
#include "Common/InterprocessTools/internal/SharedSync.h"
#include "Common/InterprocessTools/internal/SharedWake.h"
#include "KelTestSupport.h"

#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <new>
#include <string>
#include <thread>

namespace {

namespace bip = boost::interprocess;
using namespace std::chrono_literals;

// Shared by both processes: whose turn it is, and the condition each side waits on for its turn.
struct HandOver {
    bip::interprocess_mutex Mutex;
    bip::interprocess_condition ToPthreadSide;
    bip::interprocess_condition ToLibrarySide;
    std::atomic<int> Turn{0};  // 0: the library's side, 1: the pthread side
    std::atomic<bool> Stop{false};
};

constexpr int Rounds = 3000;
constexpr long long WaitLimitMs = 20000;

// The pthread side: takes every turn of its own with pthread_cond_timedwait and gives it back by signal and by
// broadcast in turns; returns how many of its waits ended at their deadline.
int PthreadSide(HandOver& shared)
{
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(&shared.Mutex);
    auto* mine = reinterpret_cast<pthread_cond_t*>(&shared.ToPthreadSide);
    auto* theirs = reinterpret_cast<pthread_cond_t*>(&shared.ToLibrarySide);
    int missed = 0;
    for (int round = 0; round < Rounds; ++round) {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += WaitLimitMs / 1000;
        if (pthread_mutex_timedlock(mutex, &deadline) != 0) return missed + 1;  // the other side died holding it
        while (shared.Turn != 1 && !shared.Stop) {
            if (pthread_cond_timedwait(mine, mutex, &deadline) != 0) {
                ++missed;
                break;
            }
        }
        if (shared.Stop) {
            pthread_mutex_unlock(mutex);
            break;
        }
        shared.Turn = 0;
        if (round % 2 == 0)
            pthread_cond_signal(theirs);
        else
            pthread_cond_broadcast(theirs);
        pthread_mutex_unlock(mutex);
    }
    return missed;
}

TEST(SharedCondition, HandOversWithAPthreadPeerMissNoWake)
{
    void* memory = mmap(nullptr, sizeof(HandOver), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) HandOver();
    int pthreadMissed = 0;
    std::thread pthreadSide([&] { pthreadMissed = PthreadSide(*shared); });
    // The library's side in a child, bounded: it gives the turn with both wakes in turns and waits for it back.
    const kel::test::ChildResult ours = kel::test::RunInChild(
        [&]() -> int {
            int missed = 0;
            for (int round = 0; round < Rounds; ++round) {
                kel::Interprocess::SharedLock lock(shared->Mutex);
                if (!lock.LockUntil(kel::Interprocess::DeadlineAfter(WaitLimitMs))) return 2;
                shared->Turn = 1;
                // The turn given by a wake under the mutex (one waiter, every waiter) or by the wait's own.
                bip::interprocess_condition* thenWake = nullptr;
                if (round % 3 == 0)
                    kel::Interprocess::WakeOneWaiter(shared->ToPthreadSide);
                else if (round % 3 == 1)
                    kel::Interprocess::WakeAll(shared->ToPthreadSide);
                else
                    thenWake = &shared->ToPthreadSide;
                const auto deadline = kel::Interprocess::DeadlineAfter(WaitLimitMs);
                while (shared->Turn != 0) {
                    if (!kel::Interprocess::WaitUntil(shared->ToLibrarySide, lock, deadline, thenWake)) {
                        ++missed;
                        break;
                    }
                    thenWake = nullptr;
                }
                if (!lock.Owns()) return 3;
            }
            std::printf("library side missed %d\n", missed);
            return missed == 0 ? 0 : 1;
        },
        120s);
    shared->Stop = true;
    pthread_cond_broadcast(reinterpret_cast<pthread_cond_t*>(&shared->ToPthreadSide));
    pthreadSide.join();
    EXPECT_FALSE(ours.timedOut) << ours.output;
    EXPECT_EQ(ours.exitCode, 0) << ours.output;
    EXPECT_EQ(pthreadMissed, 0);
    munmap(memory, sizeof(HandOver));
}

// A wait that cannot begin still gives its wake: the peer that waits for it is woken at once, not at its own
// deadline. A pthread waiter (a thread here; the words are process-shared) waits for its turn on the condition the
// wait was to wake.
struct NoWaitCase {
    const char* name;
    bool lockHeld;        // the wait is called with the lock held
    bool deadlinePassed;  // with a deadline already passed
    bool unusable;        // on a condition whose words no peer's wake could reach
};

class WaitThatCannotBegin : public ::testing::TestWithParam<NoWaitCase> {};

TEST_P(WaitThatCannotBegin, StillWakesThePeer)
{
    const NoWaitCase& c = GetParam();
    void* memory = mmap(nullptr, sizeof(HandOver), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* shared = new (memory) HandOver();
    if (c.unusable) {
        // Process-private, monotonic-clock sharing bits: a condition whose waits nothing in another process wakes.
        reinterpret_cast<pthread_cond_t*>(&shared->ToLibrarySide)->__data.__wrefs = 2;
    }
    auto* mutex = reinterpret_cast<pthread_mutex_t*>(&shared->Mutex);
    std::atomic<bool> waiting{false};
    bool wokenInTime = true;
    std::thread waiter([&] {
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 10;
        pthread_mutex_lock(mutex);
        waiting = true;
        while (shared->Turn != 1) {
            if (pthread_cond_timedwait(reinterpret_cast<pthread_cond_t*>(&shared->ToPthreadSide), mutex,
                                       &deadline) != 0) {
                wokenInTime = false;
                break;
            }
        }
        pthread_mutex_unlock(mutex);
    });
    ASSERT_TRUE(kel::test::WaitUntil([&] { return waiting.load(); }, 10s));
    {
        // Taken only once the waiter gave the mutex back inside its wait.
        kel::Interprocess::SharedLock lock(shared->Mutex);
        ASSERT_TRUE(lock.LockUntil(kel::Interprocess::DeadlineAfter(WaitLimitMs)));
        shared->Turn = 1;
        if (!c.lockHeld) lock.Unlock();
        const auto deadline = c.deadlinePassed ? kel::Interprocess::DeadlineAfter(-1000)
                                               : kel::Interprocess::DeadlineAfter(WaitLimitMs);
        EXPECT_FALSE(kel::Interprocess::WaitUntil(shared->ToLibrarySide, lock, deadline, &shared->ToPthreadSide));
    }
    waiter.join();
    EXPECT_TRUE(wokenInTime) << "the waiter was not woken";
    munmap(memory, sizeof(HandOver));
}

INSTANTIATE_TEST_SUITE_P(SharedCondition, WaitThatCannotBegin,
                         ::testing::Values(NoWaitCase{"LockNotHeld", false, false, false},
                                           NoWaitCase{"DeadlinePassed", true, true, false},
                                           NoWaitCase{"UnusableCondition", true, false, true}),
                         [](const ::testing::TestParamInfo<NoWaitCase>& info) { return info.param.name; });

}  // namespace
