// The control block's condition waits and wakes (SharedSync.h, SharedWake.h) against a peer process that waits and
// wakes with pthread's own calls on the same words, as a peer built with Boost does: thousands of hand-overs in both
// directions, by signal and by broadcast, and not one of them is missed (a missed wake would end a wait at its
// deadline, which both sides count).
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
                if (round % 2 == 0)
                    kel::Interprocess::WakeOneWaiter(shared->ToPthreadSide);
                else
                    kel::Interprocess::WakeAll(shared->ToPthreadSide);
                const auto deadline = kel::Interprocess::DeadlineAfter(WaitLimitMs);
                while (shared->Turn != 0) {
                    if (!kel::Interprocess::WaitUntil(shared->ToLibrarySide, lock, deadline)) {
                        ++missed;
                        break;
                    }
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

}  // namespace
