// A writer and a reader of one channel buffer in two processes: every Read that returns true holds one frame's
// bytes only, also for a reader stopped (SIGSTOP) or killed (SIGKILL) while it holds a slot's shared lock; the
// writer recovers from such a reader in about one second.
#include "NewTavikAPI/internal/TavikCommunicationDataBuffer.h"
#include "FrameTransferTestSupport.h"
#include "KelTestSupport.h"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using kel::api::CommunicationDataBuffer;
using Clock = std::chrono::steady_clock;

constexpr uint64_t Slots = 3;
// Large slots: a reader spends most of its time copying under the shared lock.
constexpr uint64_t SlotBytes = 16u << 20;

// Slot lock's control word (offset 0 of the lock, at 52 + 156 x slot): bit 0 exclusive, bits 1-31 shared
// holders; the lock's own mutex word follows at byte 8.
struct LockState {
    uint32_t control;
    int32_t mutexWord;
    uint32_t Shared() const { return control >> 1; }
};

LockState ReadLockState(const std::string& name, uint64_t slot) {
    namespace bip = boost::interprocess;
    bip::shared_memory_object object(bip::open_only, name.c_str(), bip::read_only);
    bip::mapped_region region(object, bip::read_only, 0, 52 + 156 * Slots);
    const auto* lock = static_cast<const unsigned char*>(region.get_address()) + 52 + 156 * slot;
    LockState state{};
    std::memcpy(&state.control, lock, 4);
    std::memcpy(&state.mutexWord, lock + 8, 4);
    return state;
}

// A slot's lock as Boost's own sharable mutex, mapped read-write: the lock a peer's reader or writer uses.
struct PeerSlotLock {
    boost::interprocess::shared_memory_object object;
    boost::interprocess::mapped_region region;
    boost::interprocess::interprocess_sharable_mutex* lock;
    PeerSlotLock(const std::string& name, uint64_t slot)
        : object(boost::interprocess::open_only, name.c_str(), boost::interprocess::read_write),
          region(object, boost::interprocess::read_write, 0, 52 + 156 * Slots),
          lock(reinterpret_cast<boost::interprocess::interprocess_sharable_mutex*>(
              static_cast<unsigned char*>(region.get_address()) + 52 + 156 * slot)) {}
};

// SIGUSR1 marks the stop the writer recovers from: the test sends it while the reader is stopped, so it arrives
// as the reader resumes.
volatile sig_atomic_t recoveredStops = 0;
extern "C" void CountRecoveredStop(int) { recoveredStops = recoveredStops + 1; }

// The reader: reads the newest frame it can find again and again until the file "stop" appears; reports a read
// that returned true with more than one byte value, and a read that returned true although it spanned a stop the
// writer recovered from. Only a read that also took longer than the writer's one-second patience counts as such:
// a sanitizer may hand the signal over a little late, and a read merely slowed down by a loaded machine is fine.
// After the read that spanned the recovered stop it prints "resumed" and reads no more until the file "go-on"
// appears, so that the test can look at the slot locks the resumed read left behind.
KEL_TEST_ROLE(uniform_reader) {
    CommunicationDataBuffer reader(args.at(0), false, 0, 0, false);
    if (!reader.isOpen()) return 2;
    struct sigaction action {};
    action.sa_handler = CountRecoveredStop;
    sigemptyset(&action.sa_mask);
    if (::sigaction(SIGUSR1, &action, nullptr) != 0) return 3;
    std::vector<unsigned char> data(SlotBytes);
    int64_t newest = 0;
    long reads = 0, mixed = 0, stalledTrue = 0;
    std::cout << "reading" << std::endl;
    while (!std::ifstream("stop").good()) {
        while (reader.isAvailable(newest + 1)) ++newest;
        const sig_atomic_t stopsBefore = recoveredStops;
        const auto start = Clock::now();
        const bool read = reader.Read(data.data(), SlotBytes, newest);
        const auto took = Clock::now() - start;
        const bool spannedARecoveredStop = recoveredStops != stopsBefore;
        if (spannedARecoveredStop) {
            std::cout << "resumed" << std::endl;
            kel::test::WaitUntil([] { return std::ifstream("go-on").good() || std::ifstream("stop").good(); },
                                 std::chrono::seconds(30));
        }
        if (!read) continue;
        ++reads;
        // One byte value throughout: each byte equals its neighbour (a fast check, so most time is spent reading).
        if (data[0] != static_cast<unsigned char>(newest) || std::memcmp(data.data(), data.data() + 1, data.size() - 1) != 0)
            ++mixed;
        if (spannedARecoveredStop && took > std::chrono::milliseconds(1000)) ++stalledTrue;
    }
    std::cout << "reads " << reads << " mixed " << mixed << " stalledTrue " << stalledTrue << " end" << std::endl;
    return 0;
}

// A peer that takes a slot lock's own mutex for 300 ms whenever a reader holds that slot, until the file "stop"
// appears; prints "grabbed" each time it has the mutex while the hold stands.
KEL_TEST_ROLE(mutex_grabber) {
    std::vector<std::unique_ptr<PeerSlotLock>> locks;
    for (uint64_t slot = 0; slot < Slots; ++slot) locks.push_back(std::make_unique<PeerSlotLock>(args.at(0), slot));
    std::cout << "watching" << std::endl;
    while (!std::ifstream("stop").good()) {
        for (uint64_t slot = 0; slot < Slots; ++slot) {
            if ((ReadLockState(args.at(0), slot).control >> 1) == 0) continue;
            auto* mutex = reinterpret_cast<boost::interprocess::interprocess_mutex*>(
                reinterpret_cast<unsigned char*>(locks[slot]->lock) + 8);
            mutex->lock();
            // Only while the hold still stands: its holder cannot give it back now.
            if ((ReadLockState(args.at(0), slot).control >> 1) == 0) {
                mutex->unlock();
                continue;
            }
            std::cout << "grabbed" << std::endl;
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            mutex->unlock();
        }
    }
    return 0;
}

class ChannelBufferConcurrency : public kel::test::IpcTest {
protected:
    ChannelBufferConcurrency() : IpcTest("kchc") {}
    std::string Name() const { return IpcName() + "-PointCloudBuffer"; }

    void SetUp() override {
        IpcTest::SetUp();
        writer = std::make_unique<CommunicationDataBuffer>(Name(), true, SlotBytes, Slots, false);
        for (int frame = 0; frame < 3; ++frame) WriteFrame();
    }
    void TearDown() override {
        writer.reset();
        IpcTest::TearDown();
    }
    // Writes the next frame: every byte equals the frame id (mod 256). Returns the id.
    int64_t WriteFrame() {
        const int64_t id = nextId++;
        buffer.assign(SlotBytes, static_cast<unsigned char>(id));
        EXPECT_EQ(writer->Write(buffer.data(), buffer.size(), id), id);
        return id;
    }
    // Stops the reader while it holds a shared lock on some slot (and not that lock's own mutex); returns the
    // slot, or -1 when it never caught it there.
    int StopWhileHoldingALock(kel::test::PeerProcess& reader) {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        while (Clock::now() < deadline) {
            reader.Signal(SIGSTOP);
            if (!kel::test::WaitUntilStopped(reader.Pid())) return -1;
            for (uint64_t slot = 0; slot < Slots; ++slot) {
                const LockState state = ReadLockState(Name(), slot);
                if (state.Shared() > 0 && state.mutexWord == 0) return static_cast<int>(slot);
            }
            reader.Signal(SIGCONT);
            WriteFrame();
        }
        return -1;
    }
    // Writes until every slot, the held one too, has been rewritten; returns how long the longest write took.
    std::chrono::milliseconds RewriteEverySlot() {
        std::chrono::milliseconds longest{0};
        for (uint64_t write = 0; write < Slots; ++write) {
            const auto start = Clock::now();
            WriteFrame();
            longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
        }
        return longest;
    }
    // Stops the reader inside a read, rewrites every slot (the writer takes the held lock over), and lets the
    // reader go on until its stalled read has returned. Returns the longest write.
    std::chrono::milliseconds StopRecoverAndResume(kel::test::PeerProcess& reader) {
        const int slot = StopWhileHoldingALock(reader);
        EXPECT_GE(slot, 0) << "the reader was never stopped inside a read";
        if (slot < 0) return std::chrono::milliseconds(0);
        const auto longest = RewriteEverySlot();
        reader.Signal(SIGUSR1);
        reader.Signal(SIGCONT);
        if (!reader.WaitForOutput("resumed", std::chrono::seconds(20))) {
            const kel::test::ChildResult ended = reader.Wait(std::chrono::milliseconds(0));
            ADD_FAILURE() << "no read returned after the stop; the reader " << (ended.timedOut ? "runs" : "ended")
                          << ", signal " << ended.signal << " exit " << ended.exitCode << "\n" << reader.Output();
        }
        return longest;
    }
    // Every slot lock is free: no holder left behind, no count wrapped by a hold given back twice.
    void ExpectEveryLockFree() {
        for (uint64_t slot = 0; slot < Slots; ++slot) {
            const LockState state = ReadLockState(Name(), slot);
            EXPECT_EQ(state.control, 0u) << "slot " << slot << ": " << state.Shared() << " shared holders";
        }
    }
    static std::string Summary(kel::test::PeerProcess& reader) {
        std::ofstream("stop").put('x');
        reader.WaitForOutput(" end", std::chrono::seconds(20));
        reader.Wait(std::chrono::seconds(10));
        return reader.Output();
    }

    std::unique_ptr<CommunicationDataBuffer> writer;
    std::vector<unsigned char> buffer;
    int64_t nextId = 0;
};

TEST_F(ChannelBufferConcurrency, ReaderNeverReturnsMixedBytesWhileTheWriterRewrites) {
    kel::test::PeerProcess reader("uniform_reader", {Name()});
    ASSERT_TRUE(reader.WaitForOutput("reading")) << reader.Output();
    for (int frame = 0; frame < 150; ++frame) WriteFrame();
    const std::string summary = Summary(reader);
    EXPECT_NE(summary.find(" mixed 0 "), std::string::npos) << summary;
    EXPECT_EQ(summary.find("reads 0 "), std::string::npos) << summary;
}

// The resumed reader's read reports false, and it gives back nothing of the lock the writer took over: every
// lock is free afterwards, the next writes take them at once, and every slot reads again.
TEST_F(ChannelBufferConcurrency, StoppedReaderHoldingALockIsRecoveredAndReportsFalseWhenResumed) {
    kel::test::PeerProcess reader("uniform_reader", {Name()});
    ASSERT_TRUE(reader.WaitForOutput("reading")) << reader.Output();
    const auto longest = StopRecoverAndResume(reader);
    EXPECT_GE(longest.count(), 900) << "the writer waited for the stopped reader's lock";
    ExpectEveryLockFree();
    CommunicationDataBuffer second(Name(), false, 0, 0, false);
    std::vector<unsigned char> data(SlotBytes);
    for (uint64_t slot = 0; slot < Slots; ++slot) {
        const int64_t id = WriteFrame();
        ASSERT_TRUE(second.Read(data.data(), SlotBytes, id)) << id;
        EXPECT_TRUE(kel::test::IsFilledWith(data.data(), data.size(), static_cast<unsigned char>(id)));
    }
    ExpectEveryLockFree();
    std::ofstream("go-on").put('x');
    for (int frame = 0; frame < 30; ++frame) WriteFrame();
    const std::string summary = Summary(reader);
    EXPECT_NE(summary.find(" mixed 0 stalledTrue 0 end"), std::string::npos) << summary;
    ExpectEveryLockFree();
}

// The resumed reader, whose hold the writer voided, gives nothing back although the slot is held again: the hold
// a second reader took since stays counted.
TEST_F(ChannelBufferConcurrency, ResumedReaderLeavesTheHoldOfTheNextReaderAlone) {
    kel::test::PeerProcess reader("uniform_reader", {Name()});
    ASSERT_TRUE(reader.WaitForOutput("reading")) << reader.Output();
    const int slot = StopWhileHoldingALock(reader);
    ASSERT_GE(slot, 0) << "the reader was never stopped inside a read";
    RewriteEverySlot();
    PeerSlotLock next(Name(), static_cast<uint64_t>(slot));
    ASSERT_TRUE(next.lock->try_lock_sharable());
    reader.Signal(SIGUSR1);
    reader.Signal(SIGCONT);
    ASSERT_TRUE(reader.WaitForOutput("resumed", std::chrono::seconds(20))) << reader.Output();
    EXPECT_EQ(ReadLockState(Name(), static_cast<uint64_t>(slot)).control, 2u) << "one shared holder: the next reader";
    next.lock->unlock_sharable();
    ExpectEveryLockFree();
    std::ofstream("go-on").put('x');
    Summary(reader);
}

// A reader's release wakes the writer that waits for it to leave (the lock's second gate): a writer with a long
// patience gets the lock as soon as the reader lets go, not at the end of its patience.
TEST_F(ChannelBufferConcurrency, ReleaseWakesTheWriterWaitingForTheReader) {
    kel::test::PeerProcess reader("uniform_reader", {Name()});
    ASSERT_TRUE(reader.WaitForOutput("reading")) << reader.Output();
    const int slot = StopWhileHoldingALock(reader);
    ASSERT_GE(slot, 0) << "the reader was never stopped inside a read";
    PeerSlotLock writing(Name(), static_cast<uint64_t>(slot));
    std::future<bool> writer = std::async(std::launch::async, [&] {
        return writing.lock->timed_lock(boost::posix_time::microsec_clock::universal_time() +
                                        boost::posix_time::seconds(40));
    });
    // The writer announces itself in the control word, then waits for the shared holder to leave.
    EXPECT_TRUE(kel::test::WaitUntil(
        [&] { return (ReadLockState(Name(), static_cast<uint64_t>(slot)).control & 1u) != 0; },
        std::chrono::seconds(20)));
    reader.Signal(SIGCONT);
    ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the writer was not woken";
    EXPECT_TRUE(writer.get());
    writing.lock->unlock();
    Summary(reader);
}

TEST_F(ChannelBufferConcurrency, KilledReaderHoldingALockIsRecovered) {
    kel::test::PeerProcess reader("uniform_reader", {Name()});
    ASSERT_TRUE(reader.WaitForOutput("reading")) << reader.Output();
    ASSERT_GE(StopWhileHoldingALock(reader), 0) << "the reader was never stopped inside a read";
    reader.Kill();
    RewriteEverySlot();
    ExpectEveryLockFree();
    // The slot works again for a new reader.
    CommunicationDataBuffer second(Name(), false, 0, 0, false);
    const int64_t id = WriteFrame();
    std::vector<unsigned char> data(SlotBytes);
    ASSERT_TRUE(second.Read(data.data(), SlotBytes, id));
    EXPECT_TRUE(kel::test::IsFilledWith(data.data(), data.size(), static_cast<unsigned char>(id)));
}

using ChannelBufferConcurrencyTimingTest = ChannelBufferConcurrency;

// The writer waits its one-second patience for a stalled reader's lock, no longer; once the resumed reader has
// returned, writes into every slot take their locks at once again.
TEST_F(ChannelBufferConcurrencyTimingTest, WriterRecoversWithinItsPatienceAndThenNeverStalls) {
    kel::test::PeerProcess reader("uniform_reader", {Name()});
    ASSERT_TRUE(reader.WaitForOutput("reading")) << reader.Output();
    const auto longest = StopRecoverAndResume(reader);
    EXPECT_GE(longest.count(), 900);
    EXPECT_LT(longest.count(), kel::test::TimingBound(3000)) << "the writer recovered";
    EXPECT_LT(RewriteEverySlot().count(), kel::test::TimingBound(500)) << "no slot wedged by the resumed reader";
    std::ofstream("go-on").put('x');
    Summary(reader);
}

// A peer that takes the slot lock's own mutex while the reader holds the slot: giving the hold back ends by the
// caller's deadline too (the hold is left to the writer's takeover). Slots of 1 MiB: a copy takes milliseconds.
TEST_F(ChannelBufferConcurrencyTimingTest, GivingTheHoldBackEndsByTheCallersDeadline) {
    constexpr uint64_t smallBytes = 1u << 20;
    const std::string name = Name() + "-small";
    CommunicationDataBuffer small(name, true, smallBytes, Slots, false);
    std::vector<unsigned char> data(smallBytes, 0x5A);
    ASSERT_EQ(small.Write(data.data(), smallBytes, 1), 1);
    CommunicationDataBuffer reader(name, false, 0, 0, false);
    ASSERT_TRUE(reader.Read(data.data(), smallBytes, 1));  // its pages mapped in
    kel::test::PeerProcess grabber("mutex_grabber", {name});
    ASSERT_TRUE(grabber.WaitForOutput("watching")) << grabber.Output();
    long long longest = 0;
    for (int read = 0; read < 500 && grabber.Output().find("grabbed") == std::string::npos; ++read) {
        const auto start = Clock::now();
        reader.ReadUntil(data.data(), smallBytes, 1, start + std::chrono::milliseconds(20));
        longest = std::max<long long>(
            longest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
    }
    EXPECT_NE(grabber.Output().find("grabbed"), std::string::npos) << "the peer never met a reader's hold";
    EXPECT_LT(longest, kel::test::TimingBound(70)) << "the grace for giving a hold back was 100 ms whatever the deadline";
    std::ofstream("stop").put('x');
    EXPECT_EQ(grabber.Wait(std::chrono::seconds(10)).exitCode, 0);
}

TEST_F(ChannelBufferConcurrencyTimingTest, WriterRecoversFromAKilledReaderWithinItsPatience) {
    kel::test::PeerProcess reader("uniform_reader", {Name()});
    ASSERT_TRUE(reader.WaitForOutput("reading")) << reader.Output();
    ASSERT_GE(StopWhileHoldingALock(reader), 0) << "the reader was never stopped inside a read";
    reader.Kill();
    EXPECT_LT(RewriteEverySlot().count(), kel::test::TimingBound(3000)) << "the writer recovered";
    EXPECT_LT(RewriteEverySlot().count(), kel::test::TimingBound(500));
}

}  // namespace
