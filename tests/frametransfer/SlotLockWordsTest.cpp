// The channel buffer's reader and writer work on the slot lock's fields themselves: they must be where, and mean
// what, Boost's interprocess_sharable_mutex has them. Single process, so the Windows build runs it too.
#include "NewTavikAPI/internal/CommunicationDataBufferLayout.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <new>
#include <thread>

namespace {

namespace bip = boost::interprocess;
using kel::api::layout::SlotLockWords;

uint32_t ControlWord(const unsigned char* storage) {
    uint32_t value = 0;
    std::memcpy(&value, storage, sizeof(value));  // bytes 0-3 on every platform
    return value;
}

// A sharable mutex built in place, as the creator of a channel buffer builds it, seen also through the words.
class SlotLock : public ::testing::Test {
protected:
    SlotLock()
        : lock(new (storage) bip::interprocess_sharable_mutex()), words(*reinterpret_cast<SlotLockWords*>(storage)) {}
    ~SlotLock() override { lock->~interprocess_sharable_mutex(); }

    // A thread that blocks inside Boost's lock, so the test can see a gate's waiter released by the words.
    template <class Call>
    std::future<bool> InBoost(Call call) {
        return std::async(std::launch::async, call);
    }
    static boost::posix_time::ptime Later() {
        return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::seconds(60);
    }

    alignas(8) unsigned char storage[sizeof(bip::interprocess_sharable_mutex)];
    bip::interprocess_sharable_mutex* lock;
    SlotLockWords& words;
};

}  // namespace

TEST_F(SlotLock, WordsAreTheFieldsOfBoostsSharableMutex) {
    EXPECT_EQ(ControlWord(storage), 0u);
    lock->lock_sharable();
    lock->lock_sharable();
    EXPECT_FALSE(words.Exclusive());
    EXPECT_EQ(words.Shared(), 2u);
    EXPECT_EQ(ControlWord(storage), 4u) << "shared holders from bit 1";
    // A hold given back through the words is one Boost counts as given back: the lock can be taken again.
    ASSERT_TRUE(words.Mutex().try_lock());
    words.Set(false, words.Shared() - 1);
    words.Mutex().unlock();
    lock->unlock_sharable();
    EXPECT_TRUE(lock->try_lock());
    EXPECT_TRUE(words.Exclusive());
    EXPECT_EQ(ControlWord(storage), 1u) << "the exclusive holder in bit 0";
    // Boost's own mutex sits where the words have it: held through the words, Boost cannot get in.
    ASSERT_TRUE(words.Mutex().try_lock());
    EXPECT_FALSE(lock->try_lock_sharable());
    words.Mutex().unlock();
    lock->unlock();
    EXPECT_TRUE(lock->try_lock_sharable());
    lock->unlock_sharable();
}

// The gates the writer's takeover and the reader's release signal are the ones Boost's waiters wait on: a waiter
// blocked inside Boost's lock (for a minute at most) is let through by the words alone.
TEST_F(SlotLock, GatesAreTheOnesBoostsWaitersWaitOn) {
    // First gate: a reader waiting for the exclusive bit to clear, released as the writer's takeover does. Nothing
    // shows when it waits; one that comes late finds the bit clear and passes without the gate, so this can pass
    // without proof under load, never fail without cause.
    lock->lock();
    std::future<bool> reader = InBoost([&] { return lock->timed_lock_sharable(Later()); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ASSERT_TRUE(words.Mutex().timed_lock(Later()));
    words.Set(false, 0);
    words.FirstGate().notify_all();
    words.Mutex().unlock();
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the first gate is elsewhere";
    EXPECT_TRUE(reader.get());
    EXPECT_EQ(words.Shared(), 1u);

    // Second gate: the writer waiting for the shared holder to leave, released as a reader's release does.
    std::future<bool> writer = InBoost([&] { return lock->timed_lock(Later()); });
    // It sets the exclusive bit under the lock's own mutex and holds that until it waits at the gate: seen set
    // under the mutex, the writer waits.
    bool waiting = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!waiting && std::chrono::steady_clock::now() < until) {
        ASSERT_TRUE(words.Mutex().timed_lock(Later()));
        waiting = words.Exclusive();
        if (!waiting) {
            words.Mutex().unlock();
            std::this_thread::yield();
        }
    }
    ASSERT_TRUE(waiting) << "the writer announces itself in the control word before it waits";
    words.Set(true, 0);
    words.SecondGate().notify_one();
    words.Mutex().unlock();
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the second gate is elsewhere";
    EXPECT_TRUE(writer.get());
    lock->unlock();
}
