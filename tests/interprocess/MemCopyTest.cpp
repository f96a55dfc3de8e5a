// Remote memory service across two real processes: the peer is this test binary re-launched in a role
// (MemCopyTestRoles.cpp). Every shared object is named uniquely per test and removed even when a test fails.
#include "MemCopyTestSupport.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "KelTestSupport.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using kel::Interprocess::MemCopy;
using kel::Interprocess::MemCopyCallbacks;
using kel::Interprocess::OperationStatus;
using kel::Interprocess::OperationTimeout;
using namespace std::chrono_literals;
namespace off = memcopytest::offsets;

namespace {

using Clock = std::chrono::steady_clock;

long long MillisecondsSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

struct ShmFile {
    bool exists = false;
    off_t size = 0;
    mode_t mode = 0;
    ino_t inode = 0;
};

// Everything this process wrote to its console log so far (warning reports land there).
std::string ConsoleLog()
{
    auto* console = kel::DefaultKelvaronConsole::GetConsole();
    console->FlushLogFile(false);
    return kel::test::ReadFile(console->GetLogFilePath());
}

// The console writes on a thread of its own: wait (bounded) until the text has reached its log.
bool LogShows(const std::string& text)
{
    return kel::test::WaitUntil([&] { return ConsoleLog().find(text) != std::string::npos; }, 3s, 10ms);
}

ShmFile StatShm(const std::string& entry)
{
    struct stat info {};
    ShmFile file;
    if (::stat(("/dev/shm/" + entry).c_str(), &info) == 0) {
        file = ShmFile{true, info.st_size, info.st_mode & 07777, info.st_ino};
    }
    return file;
}

class MemCopyTest : public kel::test::TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        unsetenv("KELVARON_IPC_MODE");
    }
    void TearDown() override
    {
        unsetenv("KELVARON_IPC_MODE");
        unsetenv("KELVARON_IPC_PEER_MEMORY_BYTES");
        unsetenv("KELVARON_IPC_PEER_MEMORY_BLOCKS");
        TempDirTest::TearDown();
    }

    // Starts a peer in a role and waits for its first line.
    std::unique_ptr<kel::test::PeerProcess> StartPeer(const std::string& role, std::vector<std::string> args,
                                                      const std::string& firstLine = "ready")
    {
        auto peer = std::make_unique<kel::test::PeerProcess>(role, args);
        EXPECT_TRUE(peer->WaitForOutput(firstLine, 10s)) << role << " did not start: " << peer->Output();
        return peer;
    }

    // Ends a role that waits for SIGTERM and checks that it ended cleanly.
    static void StopPeer(kel::test::PeerProcess& peer)
    {
        peer.Signal(SIGTERM);
        const kel::test::ChildResult result = peer.Wait(10s);
        EXPECT_FALSE(result.timedOut);
        EXPECT_TRUE(result.exited) << "signal " << result.signal;
        EXPECT_EQ(result.exitCode, 0);
    }

    const std::string name = kel::test::UniqueName("mct");
    const kel::test::IpcCleanup cleanup{name};
    const std::string lockEntry = "sem." + name + "InitMutex";
};

// ---------------------------------------------------------------------------------------------------------------
// Segment, sizes, permissions and layout

TEST_F(MemCopyTest, CreatorMakesSegmentOfControlBlockPlusEvenBufferOwnerOnlyWhateverTheUmask)
{
    struct Case {
        unsigned long bufferSize;
        off_t segmentSize;
        unsigned long effectiveBuffer;
    };
    for (const Case& c : {Case{2048, 2440, 2048}, Case{2047, 2440, 2048}, Case{1, 394, 2}}) {
        SCOPED_TRACE(c.bufferSize);
        const mode_t previousMask = umask(0);
        {
            MemCopy memory(name, c.bufferSize, OperationTimeout(1000), false);
            umask(previousMask);
            ASSERT_TRUE(memory.isInitiated());
            EXPECT_EQ(memory.GetBufferSize(), c.effectiveBuffer);
            const ShmFile segment = StatShm(name);
            ASSERT_TRUE(segment.exists);
            EXPECT_EQ(segment.size, c.segmentSize);
            EXPECT_EQ(segment.mode, 0600u);
            EXPECT_EQ(StatShm(lockEntry).mode, 0600u);
        }
        umask(previousMask);
        // Alone, the creator stays longest: it removes the segment and the set-up lock.
        EXPECT_TRUE(cleanup.Entries().empty());
    }
}

TEST_F(MemCopyTest, IpcModeSettingWidensSegmentAndLockDespiteRestrictiveUmask)
{
    struct Case {
        const char* setting;
        mode_t mode;
    };
    for (const Case& c : {Case{"0660", 0660}, Case{"0666", 0666}, Case{"not-octal", 0600}}) {
        SCOPED_TRACE(c.setting);
        setenv("KELVARON_IPC_MODE", c.setting, 1);
        const mode_t previousMask = umask(077);
        {
            MemCopy memory(name, 2048, OperationTimeout(1000), false);
            umask(previousMask);
            ASSERT_TRUE(memory.isInitiated());
            EXPECT_EQ(StatShm(name).mode, c.mode);
            EXPECT_EQ(StatShm(lockEntry).mode, c.mode);
        }
        umask(previousMask);
    }
}

TEST_F(MemCopyTest, ControlBlockBytesShowReservedSidesTagsAndAnswers)
{
    MemCopy memory(name, 2048, OperationTimeout(5000), false);
    ASSERT_TRUE(memory.isInitiated());
    const memcopytest::RawSegment raw(name);
    ASSERT_EQ(raw.Size(), 2440u);
    EXPECT_EQ(raw.Read<std::int32_t>(off::Reserved), -1);
    EXPECT_EQ(raw.Read<std::int32_t>(off::Action), 0);
    EXPECT_EQ(raw.Read<std::int32_t>(off::RequesterSide), 0);
    EXPECT_EQ(raw.Read<std::uint8_t>(off::Result), 0);

    auto peer = StartPeer("mc_ping_peer", {name});
    EXPECT_NE(peer->Output().find("initiated=1"), std::string::npos);
    peer->Signal(SIGUSR1);
    ASSERT_TRUE(peer->WaitForOutput("ping=0", 5s)) << peer->Output();
    // The joiner is side 1; its served ping left its side, its tag and the answer in the block.
    EXPECT_EQ(raw.Read<std::int32_t>(off::RequesterSide), 1);
    EXPECT_EQ(raw.Read<std::uint32_t>(off::Tag), 0u);
    EXPECT_EQ(raw.Read<std::uint8_t>(off::Result), 1);
    EXPECT_EQ(raw.Read<std::int32_t>(off::Action), 0);
    EXPECT_EQ(raw.Read<std::int32_t>(off::Presence), 0) << "the creator's server answered last";

    void* block = nullptr;
    ASSERT_TRUE(memory.Allocate(100, block, OperationTimeout::Default, 0xABCD));
    EXPECT_EQ(raw.Read<std::int32_t>(off::RequesterSide), 0);
    EXPECT_EQ(raw.Read<std::uint32_t>(off::Tag), 0xABCDu);
    EXPECT_EQ(raw.Read<std::uint64_t>(off::Length), 100u);
    EXPECT_EQ(raw.Read<std::uint64_t>(off::AllocatedAddress), reinterpret_cast<std::uintptr_t>(block));
    ASSERT_TRUE(memory.Free(block, OperationTimeout::Default, 0));
    EXPECT_EQ(raw.Read<std::uint64_t>(off::AddressToFree), reinterpret_cast<std::uintptr_t>(block));
    EXPECT_EQ(raw.Read<std::int32_t>(off::Reserved), -1);
    StopPeer(*peer);
}

// ---------------------------------------------------------------------------------------------------------------
// Requests

TEST_F(MemCopyTest, CopyRoundTripOf5000BytesIsByteExactInChunksOfTheBuffer)
{
    auto peer = StartPeer("mc_serve", {name, "2048"});
    {
        MemCopy memory(name, 2048, OperationTimeout(5000), true);
        ASSERT_TRUE(memory.isInitiated());
        std::vector<unsigned char> data(5000);
        for (size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<unsigned char>((i * 131) ^ (i >> 8));
        }
        void* block = memory.Allocate(5000, OperationTimeout::Default, 0);
        ASSERT_NE(block, nullptr);
        const OperationStatus copied = memory.CopyTo(data.data(), block, data.size(), OperationTimeout::Default, 0);
        EXPECT_TRUE(copied);
        EXPECT_GE(copied.GetDuration(), 0.0);
        std::vector<unsigned char> back(5000, 0);
        EXPECT_TRUE(memory.CopyFrom(block, back.data(), back.size(), OperationTimeout::Default, 0));
        EXPECT_EQ(back, data);
        // A copy inside the block at an offset, and of nothing.
        std::vector<unsigned char> middle(10, 0);
        EXPECT_TRUE(memory.CopyFrom(static_cast<char*>(block) + 4990, middle.data(), 10, OperationTimeout::Default, 0));
        EXPECT_TRUE(std::equal(middle.begin(), middle.end(), data.begin() + 4990));
        EXPECT_TRUE(memory.CopyTo(data.data(), block, 0, OperationTimeout::Default, 0));
        EXPECT_TRUE(memory.Free(block, OperationTimeout::Default, 0));
    }
    StopPeer(*peer);
    EXPECT_NE(peer->Output().find("to=2048,2048,904 from=2048,2048,904,10"), std::string::npos) << peer->Output();
}

TEST_F(MemCopyTest, AllocateAndFreeByThePeerShowInThisSidesTable)
{
    MemCopy memory(name, 2048, OperationTimeout(5000), false);
    ASSERT_TRUE(memory.isInitiated());
    auto peer = StartPeer("mc_alloc_free", {name}, " end");
    std::istringstream line(peer->Output().substr(peer->Output().find("allocated")));
    std::string word;
    std::uintptr_t first = 0;
    std::uintptr_t second = 0;
    line >> word >> first >> second;
    ASSERT_NE(first, 0u);
    ASSERT_NE(second, 0u);
    void* firstBlock = reinterpret_cast<void*>(first);
    void* secondBlock = reinterpret_cast<void*>(second);
    EXPECT_EQ(memory.GetLocalAllocatedMemorySize(firstBlock), 100u);
    EXPECT_EQ(memory.GetLocalAllocatedMemorySize(secondBlock), 100u);
    EXPECT_EQ(memory.GetLocalAllocatedMemorySize(static_cast<char*>(firstBlock) + 1), 0u);

    // This side frees the second block itself: once, then no longer known.
    const OperationStatus freedHere = memory.FreeExternallyAllocatedMemory(secondBlock);
    EXPECT_TRUE(freedHere);
    EXPECT_EQ(freedHere.GetDuration(), -1.0);
    EXPECT_EQ(memory.FreeExternallyAllocatedMemory(secondBlock).Get(), OperationStatus::Failed);
    EXPECT_EQ(memory.GetLocalAllocatedMemorySize(secondBlock), 0u);

    peer->Signal(SIGUSR1);
    ASSERT_TRUE(peer->WaitForOutput("freed", 5s)) << peer->Output();
    EXPECT_NE(peer->Output().find("freed first=0 second=1"), std::string::npos) << peer->Output();
    EXPECT_EQ(memory.GetLocalAllocatedMemorySize(firstBlock), 0u);
    StopPeer(*peer);
}

TEST_F(MemCopyTest, OutcomesAgainstALivePeer)
{
    auto peer = StartPeer("mc_serve", {name, "2048"});
    MemCopy memory(name, 2048, OperationTimeout(2000), false);
    ASSERT_TRUE(memory.isInitiated());
    int local = 0;
    struct Case {
        const char* what;
        std::function<OperationStatus()> request;
        OperationStatus::Value expected;
    };
    const Case cases[] = {
        {"ping", [&] { return memory.Ping(OperationTimeout::Default, 3); }, OperationStatus::Success},
        {"free of an unknown address", [&] { return memory.Free(&local, OperationTimeout::Default, 0); },
         OperationStatus::Failed},
        {"free of null", [&] { return memory.Free(nullptr, OperationTimeout::Default, 0); }, OperationStatus::Failed},
        {"copy-to outside any block", [&] { return memory.CopyTo(&local, &local, sizeof local, 2000, 0); },
         OperationStatus::Failed},
        {"copy-from outside any block", [&] { return memory.CopyFrom(&local, &local, sizeof local, 2000, 0); },
         OperationStatus::Failed},
        {"allocation beyond the limit", [&] { void* b; return memory.Allocate(1UL << 40, b, 2000, 0); },
         OperationStatus::Failed},
        {"ping with timeout 0", [&] { return memory.Ping(OperationTimeout(0), 0); }, OperationStatus::TimedOut},
        // Nothing is posted: the peer would refuse a copy to a null address. No zero limit here, though: the
        // peer may still hold the action lock for the request that timed out just before.
        {"copy of nothing to a null address", [&] { return memory.CopyTo(&local, nullptr, 0, 2000, 0); },
         OperationStatus::Success},
        {"ping after a timed-out request", [&] { return memory.Ping(OperationTimeout::Default, 0); },
         OperationStatus::Success},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const OperationStatus status = c.request();
        EXPECT_EQ(status.Get(), c.expected);
        EXPECT_EQ(status.GetDuration(), -1.0) << "duration measuring is off";
    }
    EXPECT_EQ(memory.Allocate(1UL << 40, OperationTimeout::Default, 0), nullptr);
    // Each refusal by the peer is a warning with the request's own text.
    for (const char* text : {"External Free was unsuccessful", "External CopyTo was unsuccessful",
                             "External CopyFrom was unsuccessful", "External Allocation was unsuccessful"}) {
        EXPECT_TRUE(LogShows(text)) << text;
    }
    StopPeer(*peer);
}

// Tests with an upper time bound: run apart from the others (ctest label "timing").
class MemCopyTimingTest : public MemCopyTest {};

TEST_F(MemCopyTimingTest, PingOfAKilledPeerTimesOutWithinItsLimit)
{
    auto peer = StartPeer("mc_serve", {name, "2048"});
    MemCopy memory(name, 2048, OperationTimeout(5000), true);
    ASSERT_TRUE(memory.isInitiated());
    ASSERT_TRUE(memory.Ping(OperationTimeout::Default, 0));
    peer->Kill();
    const auto start = Clock::now();
    const OperationStatus status = memory.Ping(OperationTimeout(250), 0);
    const long long elapsed = MillisecondsSince(start);
    EXPECT_EQ(status.Get(), OperationStatus::TimedOut);
    EXPECT_GE(elapsed, 240);
    EXPECT_LT(elapsed, kel::test::TimingBound(2000));
    EXPECT_GE(status.GetDuration(), 240.0);
}

TEST_F(MemCopyTest, SpuriousWakeUpsAreNeitherSuccessNorFailure)
{
    auto peer = StartPeer("mc_serve", {name, "2048"});
    MemCopy memory(name, 2048, OperationTimeout(5000), false);
    ASSERT_TRUE(memory.isInitiated());
    const memcopytest::RawSegment raw(name);
    // With the peer stopped nobody answers; wake the waiting requester again and again meanwhile.
    auto wakeRepeatedly = [&](std::chrono::milliseconds duration) {
        const auto end = Clock::now() + duration;
        while (Clock::now() < end) {
            pthread_cond_broadcast(raw.At<pthread_cond_t>(off::AnswerReady));
            pthread_cond_broadcast(raw.At<pthread_cond_t>(off::SideCondition0));
            std::this_thread::sleep_for(5ms);
        }
    };
    peer->Signal(SIGSTOP);
    ASSERT_TRUE(kel::test::WaitUntilStopped(peer->Pid()));
    std::thread waker([&] { wakeRepeatedly(300ms); });
    auto start = Clock::now();
    EXPECT_EQ(memory.Ping(OperationTimeout(150), 0).Get(), OperationStatus::TimedOut);
    EXPECT_GE(MillisecondsSince(start), 140);
    waker.join();

    // Timed from before the waker starts: its 300 ms are then all inside the measured time.
    start = Clock::now();
    waker = std::thread([&] {
        wakeRepeatedly(300ms);
        peer->Signal(SIGCONT);
    });
    EXPECT_EQ(memory.Ping(OperationTimeout(5000), 0).Get(), OperationStatus::Success);
    EXPECT_GE(MillisecondsSince(start), 290) << "answered before the peer could run";
    waker.join();
    StopPeer(*peer);
}

TEST_F(MemCopyTest, JoinerWithLargerBufferUsesTheSegmentsSize)
{
    auto peer = StartPeer("mc_serve", {name, "2048"});
    {
        MemCopy memory(name, 4096, OperationTimeout(5000), false);
        ASSERT_TRUE(memory.isInitiated());
        EXPECT_EQ(memory.GetBufferSize(), 2048u);
        EXPECT_EQ(StatShm(name).size, 2440);
        EXPECT_EQ(memcopytest::RoundTrip(memory, 5000 % 6000), "");
    }
    StopPeer(*peer);
}

TEST_F(MemCopyTest, RequestsFromThreadsInBothProcessesAtOnceKeepTheirData)
{
    MemCopy memory(name, 2048, OperationTimeout(10000), false);
    ASSERT_TRUE(memory.isInitiated());
    auto peer = StartPeer("mc_stress", {name, "3", "25"}, "joined");
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                if (!memcopytest::RoundTrip(memory, t * 100 + i).empty()) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(failures.load(), 0);
    ASSERT_TRUE(peer->WaitForOutput("stress ", 30s)) << peer->Output();
    EXPECT_NE(peer->Output().find("stress ok"), std::string::npos) << peer->Output();
    StopPeer(*peer);
}

// The library as joiner against a creator that knows only the byte offsets (its mutexes and conditions made by
// hand): the probe is answered only after spurious wake-ups, and requests travel both ways through the
// conditions, fields and answers at their offsets. A layout fault, or a probe that takes a wake-up for an
// answer (and so creates a private segment), fails here.
TEST_F(MemCopyTest, JoinsAndServesACreatorWrittenAgainstTheByteOffsets)
{
    auto creator = StartPeer("mc_raw_creator", {name});
    const ino_t segment = StatShm(name).inode;
    std::atomic<unsigned> pingTag{0};
    MemCopyCallbacks callbacks;
    callbacks.Ping = [&](unsigned int tag) { pingTag = tag; };
    MemCopy memory(name, 2048, OperationTimeout(5000), false, callbacks);
    ASSERT_TRUE(memory.isInitiated());
    EXPECT_EQ(StatShm(name).inode, segment) << "the joiner must use the creator's segment";

    EXPECT_TRUE(memory.Ping(OperationTimeout::Default, 41));
    void* block = nullptr;
    EXPECT_TRUE(memory.Allocate(333, block, OperationTimeout::Default, 42));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block), 0x5A5A000u);
    ASSERT_TRUE(creator->WaitForOutput("served action=1", 5s)) << creator->Output();
    EXPECT_NE(creator->Output().find("served action=5 tag=41\n"), std::string::npos) << creator->Output();
    EXPECT_NE(creator->Output().find("served action=1 tag=42 length=333\n"), std::string::npos)
        << creator->Output();

    ASSERT_TRUE(creator->WaitForOutput(" end", 5s)) << creator->Output();
    EXPECT_NE(creator->Output().find("ping result=1\n"), std::string::npos) << creator->Output();
    EXPECT_EQ(pingTag.load(), 77u);
    const std::string& output = creator->Output();
    std::istringstream line(output.substr(output.find("allocated result=")));
    std::string result;
    std::string word;
    std::uintptr_t address = 0;
    line >> word >> result >> word >> address;
    EXPECT_EQ(result, "result=1");
    void* allocated = reinterpret_cast<void*>(address);
    EXPECT_EQ(memory.GetLocalAllocatedMemorySize(allocated), 64u);
    creator->Signal(SIGUSR1);
    ASSERT_TRUE(creator->WaitForOutput("freed", 5s)) << creator->Output();
    EXPECT_NE(creator->Output().find("freed result=1"), std::string::npos) << creator->Output();
    EXPECT_EQ(memory.GetLocalAllocatedMemorySize(allocated), 0u);
    StopPeer(*creator);
}

// A callback that throws fails the request it serves; the action server lives on (an exception leaving the
// thread would end the process).
TEST_F(MemCopyTest, ThrowingCallbackFailsOnlyItsRequest)
{
    std::atomic<int> calls{0};
    MemCopyCallbacks callbacks;
    callbacks.Ping = [&](unsigned int) {
        if (calls++ == 0) {
            throw std::runtime_error("callback failed");
        }
    };
    MemCopy creator(name, 2048, OperationTimeout(2000), false, callbacks);
    MemCopy joiner(name, 2048, OperationTimeout(2000), false);
    ASSERT_TRUE(creator.isInitiated());
    ASSERT_TRUE(joiner.isInitiated());
    EXPECT_EQ(joiner.Ping(OperationTimeout::Default, 0).Get(), OperationStatus::Failed);
    EXPECT_EQ(joiner.Ping(OperationTimeout::Default, 0).Get(), OperationStatus::Success);
    EXPECT_EQ(calls.load(), 2);
    EXPECT_TRUE(LogShows("External Ping was unsuccessful"));
}

// Each callback given at construction sees the request it serves with its block, range and tag; the disconnect
// comes when the peer goes.
TEST_F(MemCopyTest, CallbacksGivenAtConstructionSeeTheirRequests)
{
    std::mutex eventsMutex;
    std::vector<std::string> events;
    auto record = [&](const std::string& event) {
        std::lock_guard<std::mutex> lock(eventsMutex);
        events.push_back(event);
    };
    std::uintptr_t served = 0;  // the block allocated for the requester; the others are shown as offsets into it
    auto offset = [&](void* address) {
        return "+" + std::to_string(reinterpret_cast<std::uintptr_t>(address) - served);
    };
    MemCopyCallbacks callbacks;
    callbacks.Allocate = [&](void* block, unsigned long length, unsigned int tag) {
        served = reinterpret_cast<std::uintptr_t>(block);
        record("allocate " + std::to_string(length) + " " + std::to_string(tag));
    };
    callbacks.CopyTo = [&](void* address, unsigned long length, unsigned int tag) {
        record("copyto " + offset(address) + " " + std::to_string(length) + " " + std::to_string(tag));
    };
    callbacks.CopyFrom = [&](void* address, unsigned long length, unsigned int tag) {
        record("copyfrom " + offset(address) + " " + std::to_string(length) + " " + std::to_string(tag));
    };
    callbacks.Ping = [&](unsigned int tag) { record("ping " + std::to_string(tag)); };
    callbacks.FreeBefore = [&](void* block, unsigned int tag) {
        record("freebefore " + offset(block) + " " + std::to_string(tag));
    };
    callbacks.FreeAfter = [&](void* block, unsigned int tag) {
        record("freeafter " + offset(block) + " " + std::to_string(tag));
    };
    callbacks.Disconnect = [&](unsigned int tag) { record("disconnect " + std::to_string(tag)); };
    MemCopy server(name, 64, OperationTimeout(2000), false, callbacks);
    ASSERT_TRUE(server.isInitiated());
    {
        MemCopy requester(name, 64, OperationTimeout(2000), false);
        ASSERT_TRUE(requester.isInitiated());
        void* block = nullptr;
        ASSERT_TRUE(requester.Allocate(100, block, OperationTimeout::Default, 1));
        std::vector<unsigned char> bytes(100, 0x5A);
        EXPECT_TRUE(requester.CopyTo(bytes.data(), block, 100, OperationTimeout::Default, 2));
        EXPECT_TRUE(requester.CopyFrom(block, bytes.data(), 40, OperationTimeout::Default, 3));
        EXPECT_TRUE(requester.Ping(OperationTimeout::Default, 4));
        EXPECT_TRUE(requester.Free(block, OperationTimeout::Default, 5));
    }
    ASSERT_TRUE(kel::test::WaitUntil([&] {
        std::lock_guard<std::mutex> lock(eventsMutex);
        return !events.empty() && events.back() == "disconnect 0";
    }));
    std::lock_guard<std::mutex> lock(eventsMutex);
    const std::vector<std::string> expected{"allocate 100 1", "copyto +0 64 2",  "copyto +64 36 2",
                                            "copyfrom +0 40 3", "ping 4",         "freebefore +0 5",
                                            "freeafter +0 5",   "disconnect 0"};
    EXPECT_EQ(events, expected);
}

// A block taken over for reading in place: claimed once, at its exact size; a Free of the peer is deferred (the
// block stays, and the peer can no longer copy into it), the local owner still frees it.
TEST_F(MemCopyTest, ClaimedBlockIsFreedOnlyByItsLocalOwner)
{
    MemCopy owner(name, 2048, OperationTimeout(2000), false);
    MemCopy peer(name, 2048, OperationTimeout(2000), false);
    ASSERT_TRUE(owner.isInitiated());
    ASSERT_TRUE(peer.isInitiated());
    void* block = peer.Allocate(900, OperationTimeout::Default, 0);  // lands in owner's table
    ASSERT_NE(block, nullptr);
    int local = 0;
    EXPECT_EQ(owner.ClaimExternallyAllocatedMemory(&local, sizeof local).Get(), OperationStatus::Failed);
    EXPECT_EQ(owner.ClaimExternallyAllocatedMemory(block, 899).Get(), OperationStatus::Failed);
    EXPECT_EQ(owner.ClaimExternallyAllocatedMemory(block, 900).Get(), OperationStatus::Success);
    EXPECT_EQ(owner.ClaimExternallyAllocatedMemory(block, 900).Get(), OperationStatus::Failed) << "claimed twice";
    EXPECT_EQ(peer.Free(block, OperationTimeout::Default, 0).Get(), OperationStatus::Success) << "deferred";
    EXPECT_EQ(owner.GetLocalAllocatedMemorySize(block), 900u);
    char bytes[16] = {};
    EXPECT_EQ(peer.CopyTo(bytes, block, sizeof bytes, OperationTimeout::Default, 0).Get(), OperationStatus::Failed);
    EXPECT_EQ(peer.Free(block, OperationTimeout::Default, 0).Get(), OperationStatus::Failed) << "let go already";
    EXPECT_EQ(owner.FreeExternallyAllocatedMemory(block).Get(), OperationStatus::Success);
    EXPECT_EQ(owner.GetLocalAllocatedMemorySize(block), 0u);
}

// A request served from a block holds it: a claim that ends gives the block back to the peer, or frees it when the
// peer let go of it meanwhile. The hold keeps the service alive.
TEST_F(MemCopyTest, HeldBlockGoesBackToThePeerOrIsFreedWhenTheHoldEnds)
{
    auto owner = std::make_shared<MemCopy>(name, 2048, OperationTimeout(2000), false);
    MemCopy peer(name, 2048, OperationTimeout(2000), false);
    ASSERT_TRUE(owner->isInitiated());
    ASSERT_TRUE(peer.isInitiated());
    void* block = peer.Allocate(1000, OperationTimeout::Default, 0);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(kel::Interprocess::HoldExternallyAllocatedMemory(owner, block, 999), nullptr);
    std::shared_ptr<void> hold = kel::Interprocess::HoldExternallyAllocatedMemory(owner, block, 1000);
    ASSERT_NE(hold, nullptr);
    EXPECT_EQ(kel::Interprocess::HoldExternallyAllocatedMemory(owner, block, 1000), nullptr) << "held twice";
    hold.reset();
    EXPECT_EQ(owner->UnclaimExternallyAllocatedMemory(block).Get(), OperationStatus::Failed) << "not claimed";
    char bytes[16] = {1, 2, 3};
    EXPECT_TRUE(peer.CopyTo(bytes, block, sizeof bytes, OperationTimeout::Default, 0)) << "the peer's again";

    hold = kel::Interprocess::HoldExternallyAllocatedMemory(owner, block, 1000);
    ASSERT_NE(hold, nullptr);
    EXPECT_TRUE(peer.Free(block, OperationTimeout::Default, 0));
    EXPECT_EQ(owner->GetLocalAllocatedMemorySize(block), 1000u) << "still held";
    hold.reset();
    EXPECT_EQ(owner->GetLocalAllocatedMemorySize(block), 0u) << "freed when the hold ended";

    void* other = peer.Allocate(100, OperationTimeout::Default, 0);
    hold = kel::Interprocess::HoldExternallyAllocatedMemory(owner, other, 100);
    ASSERT_NE(hold, nullptr);
    const std::weak_ptr<MemCopy> alive = owner;
    owner.reset();
    EXPECT_FALSE(alive.expired()) << "the hold keeps the service";
    hold.reset();
    EXPECT_TRUE(alive.expired());
}

// A peer allocating in a loop is refused with the failure answer once over its connection's budget (bytes or
// blocks); another connection still works, and when the peer goes everything it held is freed.
TEST_F(MemCopyTest, PeerAllocationsStopAtTheConnectionsBudgetAndGoWithThePeer)
{
    struct Case {
        const char* what;
        const char* bytes;
        const char* blocks;
        const char* blockSize;
        int granted;
    };
    for (const Case& c : {Case{"byte budget", "1048576", "1000", "300000", 3},
                          Case{"block budget", "1048576", "5", "10", 5}}) {
        SCOPED_TRACE(c.what);
        cleanup.RemoveNow();
        setenv("KELVARON_IPC_PEER_MEMORY_BYTES", c.bytes, 1);
        setenv("KELVARON_IPC_PEER_MEMORY_BLOCKS", c.blocks, 1);
        MemCopy memory(name, 2048, OperationTimeout(5000), false);
        ASSERT_TRUE(memory.isInitiated());
        auto peer = StartPeer("mc_allocate_until_refused", {name, c.blockSize}, "end");
        const std::string output = peer->Output();
        std::istringstream line(output.substr(std::min(output.find("granted "), output.size())));
        std::string word;
        int granted = -1;
        int refusal = -1;
        std::uintptr_t first = 0;
        line >> word >> granted >> word >> refusal >> word >> first;
        EXPECT_EQ(granted, c.granted);
        EXPECT_EQ(refusal, OperationStatus::Failed);
        EXPECT_EQ(memory.GetLocalAllocatedMemorySize(reinterpret_cast<void*>(first)), std::stoul(c.blockSize));

        const std::string otherName = name + "b";
        auto other = StartPeer("mc_serve", {otherName, "2048"});
        {
            MemCopy otherConnection(otherName, 2048, OperationTimeout(5000), false);
            ASSERT_TRUE(otherConnection.isInitiated());
            EXPECT_EQ(memcopytest::RoundTrip(otherConnection, 7), "");
        }
        StopPeer(*other);

        StopPeer(*peer);
        EXPECT_EQ(memory.GetLocalAllocatedMemorySize(reinterpret_cast<void*>(first)), 0u)
            << "the peer's blocks go with it";
    }
    unsetenv("KELVARON_IPC_PEER_MEMORY_BYTES");
    unsetenv("KELVARON_IPC_PEER_MEMORY_BLOCKS");
}

// A peer that speaks the protocol by hand on the raw bytes, as side 1, and can therefore send anything.
class RawRequester {
public:
    explicit RawRequester(const memcopytest::RawSegment& segment) : raw(segment) {}

    struct Answer {
        bool answered;
        std::uint8_t result;
    };

    // Posts one action with the fields that fill writes and waits at most 2 s for the locks and the answer (a
    // peer that died inside an action must not hang the test).
    Answer Post(std::int32_t action, const std::function<void()>& fill)
    {
        pthread_mutex_t* requester = raw.At<pthread_mutex_t>(off::RequesterMutex);
        pthread_mutex_t* actionMutex = raw.At<pthread_mutex_t>(off::ActionMutex);
        timespec deadline{};
        clock_gettime(CLOCK_REALTIME, &deadline);
        deadline.tv_sec += 2;
        if (pthread_mutex_timedlock(requester, &deadline) != 0) {
            return Answer{false, 0};
        }
        if (pthread_mutex_timedlock(actionMutex, &deadline) != 0) {
            pthread_mutex_unlock(requester);
            return Answer{false, 0};
        }
        raw.Write<std::int32_t>(off::RequesterSide, 1);
        raw.Write<std::uint8_t>(off::Result, 0);
        fill();
        raw.Write<std::int32_t>(off::Action, action);
        pthread_cond_broadcast(raw.At<pthread_cond_t>(off::SideCondition0));
        pthread_mutex_unlock(actionMutex);
        // Polled rather than waited on: a condition wait could never return if the peer died holding the mutex.
        Answer answer{false, 0};
        while (!answer.answered) {
            std::this_thread::sleep_for(1ms);
            if (pthread_mutex_timedlock(actionMutex, &deadline) != 0) {
                break;
            }
            answer = Answer{raw.Read<std::int32_t>(off::Action) == 0, raw.Read<std::uint8_t>(off::Result)};
            pthread_mutex_unlock(actionMutex);
        }
        pthread_mutex_unlock(requester);
        return answer;
    }

private:
    const memcopytest::RawSegment& raw;
};

// Run under AddressSanitizer too: a served copy outside the peer's own blocks would be caught there.
TEST_F(MemCopyTest, ForgedRequestsFailAndTouchNothing)
{
    auto peer = StartPeer("mc_serve", {name, "2048"});
    const memcopytest::RawSegment raw(name);
    ASSERT_EQ(raw.Size(), 2440u);
    RawRequester requester(raw);
    unsigned char* bounce = raw.Base() + off::Buffer;

    auto allocate = [&](std::uint64_t size) -> std::uint64_t {
        const auto answer = requester.Post(1, [&] { raw.Write<std::uint64_t>(off::Length, size); });
        return answer.answered && answer.result == 1 ? raw.Read<std::uint64_t>(off::AllocatedAddress) : 0;
    };
    auto copyTo = [&](std::uint64_t destination, std::uint64_t length, unsigned char fill) {
        std::memset(bounce, fill, 2048);
        return requester.Post(3, [&] {
            raw.Write<std::uint64_t>(off::CopyToDestination, destination);
            raw.Write<std::uint64_t>(off::Length, length);
        });
    };
    auto copyFrom = [&](std::uint64_t source, std::uint64_t length) {
        std::memset(bounce, 0xEE, 2048);
        return requester.Post(4, [&] {
            raw.Write<std::uint64_t>(off::CopyFromSource, source);
            raw.Write<std::uint64_t>(off::Length, length);
        });
    };
    auto bounceIs = [&](unsigned char value, size_t count) {
        return std::all_of(bounce, bounce + count, [value](unsigned char b) { return b == value; });
    };

    const std::uint64_t small = allocate(100);
    const std::uint64_t large = allocate(10000);
    ASSERT_NE(small, 0u);
    ASSERT_NE(large, 0u);
    ASSERT_EQ(copyTo(small, 100, 0x5A).result, 1);
    ASSERT_EQ(copyTo(large + 10000 - 2048, 2048, 0x6B).result, 1) << "a full buffer inside a block is served";

    struct Forged {
        const char* what;
        std::uint64_t address;
        std::uint64_t length;
    };
    const Forged forged[] = {
        {"one byte past the block", small + 1, 100},
        {"starting before the block", small - 1, 10},
        {"at the block's end", small + 100, 1},
        {"an address nobody allocated", 0x1000, 8},
        {"null", 0, 8},
        {"longer than the bounce buffer inside a large block", large, 2049},
        {"a length that wraps the address space", small + 1, ~std::uint64_t(0)},
        {"an address that wraps", ~std::uint64_t(0) - 3, 8},
        {"a huge length", small, std::uint64_t(1) << 40},
    };
    for (const Forged& f : forged) {
        SCOPED_TRACE(f.what);
        const auto to = copyTo(f.address, f.length, 0xC3);
        ASSERT_TRUE(to.answered) << "the peer must survive a forged request";
        EXPECT_EQ(to.result, 0);
        const auto from = copyFrom(f.address, f.length);
        ASSERT_TRUE(from.answered) << "the peer must survive a forged request";
        EXPECT_EQ(from.result, 0);
        EXPECT_TRUE(bounceIs(0xEE, 2048)) << "a refused copy-from must not write the buffer";
    }
    for (std::uint64_t address : {small + 1, std::uint64_t(0x1000), std::uint64_t(0)}) {
        const auto answer = requester.Post(2, [&] { raw.Write<std::uint64_t>(off::AddressToFree, address); });
        EXPECT_TRUE(answer.answered);
        EXPECT_EQ(answer.result, 0) << "free of " << address;
    }
    EXPECT_EQ(allocate(std::uint64_t(1) << 40), 0u);
    EXPECT_EQ(raw.Read<std::uint64_t>(off::AllocatedAddress), 0u);
    const auto unknown = requester.Post(99, [] {});
    EXPECT_TRUE(unknown.answered);
    EXPECT_EQ(unknown.result, 0);

    // The blocks still hold what the valid copies wrote.
    ASSERT_EQ(copyFrom(small, 100).result, 1);
    EXPECT_TRUE(bounceIs(0x5A, 100));
    ASSERT_EQ(copyFrom(large + 10000 - 2048, 2048).result, 1);
    EXPECT_TRUE(bounceIs(0x6B, 2048));
    const auto freed = requester.Post(2, [&] { raw.Write<std::uint64_t>(off::AddressToFree, small); });
    EXPECT_EQ(freed.result, 1);
    const auto again = requester.Post(2, [&] { raw.Write<std::uint64_t>(off::AddressToFree, small); });
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(requester.Post(5, [] {}).result, 1);
    StopPeer(*peer);
}

// ---------------------------------------------------------------------------------------------------------------
// Recovery and teardown

TEST_F(MemCopyTest, SegmentOfAKilledOwnerIsCreatedAfresh)
{
    auto owner = StartPeer("mc_serve", {name, "2048"});
    const ino_t oldSegment = StatShm(name).inode;
    owner->Kill();
    MemCopy memory(name, 2048, OperationTimeout(2000), false);
    ASSERT_TRUE(memory.isInitiated());
    EXPECT_NE(StatShm(name).inode, oldSegment);
    const memcopytest::RawSegment raw(name);
    EXPECT_EQ(raw.Read<std::int32_t>(off::Reserved), -1);
    auto joiner = StartPeer("mc_ping_peer", {name});
    joiner->Signal(SIGUSR1);
    EXPECT_TRUE(joiner->WaitForOutput("ping=0", 5s)) << joiner->Output();
    EXPECT_EQ(raw.Read<std::int32_t>(off::RequesterSide), 1) << "this side created the new segment: side 0";
    StopPeer(*joiner);
}

// The presence probe finds nobody within its time: the set-up does not wait for more.
TEST_F(MemCopyTimingTest, SegmentOfAKilledOwnerIsReplacedWithinTheProbeTime)
{
    auto owner = StartPeer("mc_serve", {name, "2048"});
    owner->Kill();
    const auto start = Clock::now();
    MemCopy memory(name, 2048, OperationTimeout(2000), false);
    ASSERT_TRUE(memory.isInitiated());
    EXPECT_LT(MillisecondsSince(start), kel::test::TimingBound(2000));
}

// Kills owner at a moment its action server does not hold the segment's action mutex. The server takes it for a
// moment every 200 ms, and the mutex does not survive its holder: a kill just then would leave it locked for good.
void KillOutsideTheActionMutex(kel::test::PeerProcess& owner, const std::string& segmentName)
{
    const memcopytest::RawSegment raw(segmentName);
    pthread_mutex_t* actionMutex = raw.At<pthread_mutex_t>(off::ActionMutex);
    const bool stopped = kel::test::StopPeerWhen(owner, [actionMutex] {
        if (pthread_mutex_trylock(actionMutex) != 0) return false;
        pthread_mutex_unlock(actionMutex);
        return true;
    });
    ASSERT_TRUE(stopped) << "the owner held the action mutex at every look";
    owner.Kill();
}

TEST_F(MemCopyTest, ProbeThatCannotFinishAbandonsTheSegmentWithoutTouchingItsMutex)
{
    auto owner = StartPeer("mc_serve", {name, "2048"});
    ASSERT_NO_FATAL_FAILURE(KillOutsideTheActionMutex(*owner, name));
    const ino_t oldSegment = StatShm(name).inode;
    auto grabber = StartPeer("mc_grab_on_probe", {name}, "waiting");
    // A probe thread that outlives its wait is abandoned with this warning (and stays blocked on the mutex).
    const auto abandonments = [] {
        const std::string log = ConsoleLog();
        std::size_t count = 0;
        for (auto at = log.find("Unexpected behaviour!!!"); at != std::string::npos;
             at = log.find("Unexpected behaviour!!!", at + 1))
            ++count;
        return count;
    };
    const std::size_t abandonedBefore = abandonments();
    MemCopy memory(name, 2048, OperationTimeout(2000), false);
    ASSERT_TRUE(memory.isInitiated());
    EXPECT_EQ(abandonments(), abandonedBefore) << "the probe did not give up taking the mutex back";
    // The grabber holds the probe's mutex until it is told to let go: a set-up that waited for the probe would
    // not have come back yet. The probe's wait gives up taking the mutex back at the probe's deadline, so the
    // probe ends unanswered (and is not abandoned), and the segment is made afresh.
    EXPECT_TRUE(grabber->WaitForOutput("probed", 5s)) << grabber->Output();
    EXPECT_EQ(grabber->Output().find("released"), std::string::npos) << "the set-up waited for the probe";
    EXPECT_NE(StatShm(name).inode, oldSegment);
    // The old segment's mutex stayed the holder's: it releases it normally.
    std::ofstream("release-grab") << "x";
    EXPECT_TRUE(grabber->WaitForOutput("released", 5s)) << grabber->Output();
    const kel::test::ChildResult result = grabber->Wait(5s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
}

TEST_F(MemCopyTest, SegmentTooSmallForTheControlBlockIsReplaced)
{
    {
        boost::interprocess::shared_memory_object small(boost::interprocess::create_only, ("/" + name).c_str(),
                                                        boost::interprocess::read_write);
        small.truncate(100);
    }
    MemCopy memory(name, 2048, OperationTimeout(2000), false);
    ASSERT_TRUE(memory.isInitiated());
    EXPECT_EQ(StatShm(name).size, 2440);
}

TEST_F(MemCopyTimingTest, SetupLockHeldByADeadProcessIsReplacedAfterAboutHalfASecond)
{
    auto holder = StartPeer("mc_hold_setup_lock", {name}, "locked");
    holder->Kill();
    const auto start = Clock::now();
    MemCopy memory(name, 2048, OperationTimeout(2000), false);
    const long long elapsed = MillisecondsSince(start);
    ASSERT_TRUE(memory.isInitiated());
    EXPECT_GE(elapsed, 450);
    EXPECT_LT(elapsed, kel::test::TimingBound(3000));
    EXPECT_EQ(StatShm(lockEntry).mode, 0600u);
    auto joiner = StartPeer("mc_ping_peer", {name});
    joiner->Signal(SIGUSR1);
    EXPECT_TRUE(joiner->WaitForOutput("ping=0", 5s)) << joiner->Output();
    StopPeer(*joiner);
}

TEST_F(MemCopyTest, SideThatStaysLongerRemovesSegmentAndLock)
{
    struct Case {
        const char* what;
        bool testCreates;  // else the peer creates
        bool testLeavesFirst;
    };
    for (const Case& c : {Case{"creator leaves first", true, true}, Case{"joiner leaves first", true, false},
                          Case{"peer creates, creator leaves first", false, false}}) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<MemCopy> memory;
        std::unique_ptr<kel::test::PeerProcess> peer;
        if (c.testCreates) {
            memory = std::make_unique<MemCopy>(name, 2048, OperationTimeout(2000), false);
            peer = StartPeer("mc_serve", {name, "2048"});
        } else {
            peer = StartPeer("mc_serve", {name, "2048"});
            memory = std::make_unique<MemCopy>(name, 2048, OperationTimeout(2000), false);
        }
        ASSERT_TRUE(memory->isInitiated());
        ASSERT_TRUE(memory->Ping(OperationTimeout::Default, 0));
        if (c.testLeavesFirst) {
            memory.reset();
        } else {
            StopPeer(*peer);
        }
        EXPECT_TRUE(StatShm(name).exists) << "the side that stays still uses it";
        EXPECT_FALSE(StatShm(lockEntry).exists);
        if (c.testLeavesFirst) {
            StopPeer(*peer);
        } else {
            memory.reset();
        }
        EXPECT_TRUE(cleanup.Entries().empty());
        cleanup.RemoveNow();
    }
}

// A segment nobody joined is torn down without a Disconnect request: nobody could answer one, so the teardown would
// only wait out its limit. Seen in the control block, still mapped here after the segment's name is gone.
TEST_F(MemCopyTest, TeardownOfASegmentNobodyJoinedPostsNoDisconnect)
{
    auto memory = std::make_unique<MemCopy>(name, 2048, OperationTimeout(2000), false);
    ASSERT_TRUE(memory->isInitiated());
    const memcopytest::RawSegment raw(name);
    memory.reset();
    EXPECT_FALSE(StatShm(name).exists);
    EXPECT_EQ(raw.Read<std::int32_t>(off::Action), 0) << "a request was posted";
}

// The Disconnect of a teardown waits for its answer only as long as someone can give one: a segment nobody joined,
// a peer that already left (this side served its Disconnect) or one that stays are not waited for; only a peer
// that is gone without a word costs the Disconnect's whole limit.
TEST_F(MemCopyTimingTest, TeardownWaitsOutItsDisconnectLimitOnlyForAPeerGoneWithoutAWord)
{
    constexpr long long Limit = 50;  // the Disconnect's limit
    enum class Peer { NeverJoined, LeftBefore, StaysAlive, Killed };
    struct Case {
        const char* what;
        Peer peer;
    };
    for (const Case& c : {Case{"nobody joined", Peer::NeverJoined}, Case{"peer left before", Peer::LeftBefore},
                          Case{"peer stays alive", Peer::StaysAlive}, Case{"peer killed", Peer::Killed}}) {
        SCOPED_TRACE(c.what);
        auto memory = std::make_unique<MemCopy>(name, 2048, OperationTimeout(2000), false);
        ASSERT_TRUE(memory->isInitiated());
        std::unique_ptr<kel::test::PeerProcess> peer;
        if (c.peer != Peer::NeverJoined) {
            peer = StartPeer("mc_serve", {name, "2048"});
            ASSERT_TRUE(memory->Ping(OperationTimeout::Default, 0));
        }
        if (c.peer == Peer::LeftBefore) StopPeer(*peer);
        if (c.peer == Peer::Killed) peer->Kill();
        const auto start = Clock::now();
        memory.reset();
        const long long elapsed = MillisecondsSince(start);
        if (c.peer == Peer::Killed) {
            EXPECT_GE(elapsed, Limit - 5);
        } else {
            EXPECT_LT(elapsed, kel::test::TimingBound(Limit - 10));
        }
        if (c.peer == Peer::StaysAlive) StopPeer(*peer);
        cleanup.RemoveNow();
    }
}

TEST_F(MemCopyTest, TeardownLeavesNamesThatNowNameANewConnectionsObjects)
{
    auto first = std::make_unique<MemCopy>(name, 2048, OperationTimeout(1000), false);
    ASSERT_TRUE(first->isInitiated());
    const ino_t firstSegment = StatShm(name).inode;
    // The names are removed under the first connection (as a server's sweep of dead clients does) and a new
    // connection of the same name makes its own objects.
    MemCopy::RemoveNames(name);
    auto second = std::make_unique<MemCopy>(name, 2048, OperationTimeout(1000), false);
    ASSERT_TRUE(second->isInitiated());
    const ShmFile segment = StatShm(name);
    const ShmFile lock = StatShm(lockEntry);
    ASSERT_TRUE(segment.exists);
    ASSERT_TRUE(lock.exists);
    ASSERT_NE(segment.inode, firstSegment);

    first.reset();
    EXPECT_EQ(StatShm(name).inode, segment.inode) << "the first connection removed the second one's segment";
    EXPECT_EQ(StatShm(lockEntry).inode, lock.inode) << "the first connection removed the second one's set-up lock";
    second.reset();
    EXPECT_TRUE(cleanup.Entries().empty()) << "the second connection removes its own objects";
}

TEST_F(MemCopyTest, TeardownStaysBoundedWhenAPeerDiedHoldingTheActionMutex)
{
    // In a child: the action server that cannot be stopped is abandoned there and ends with it.
    const kel::test::ChildResult result = kel::test::RunInChild(
        [&]() -> int {
            Clock::time_point start;
            {
                MemCopy memory(name, 2048, OperationTimeout(1000), false);
                if (!memory.isInitiated()) {
                    return 10;
                }
                kel::test::PeerProcess holder("mc_hold_action_mutex", {name});
                if (!holder.WaitForOutput("locked", 5s)) {
                    return 11;
                }
                holder.Kill();
                if (memory.Ping(OperationTimeout(100), 0).Get() != OperationStatus::TimedOut) {
                    return 12;
                }
                start = Clock::now();
            }
            return MillisecondsSince(start) < 3000 ? 0 : 13;
        },
        20s);
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

// A peer that overwrites fields of the control block: both sides stop within about a second whatever the bytes
// hold, and requests end within their limit. Run in a child: a thread stuck on a garbled condition there is
// abandoned with it. Signalling or waiting on a condition whose lock word a peer set blocks inside the C library,
// whatever the deadline, so requests are made only after damage to the mutexes and fields; the teardown is
// bounded in every case.
TEST_F(MemCopyTest, GarbledControlBlockFailsRequestsAndTeardownStaysBounded)
{
    struct Case {
        const char* what;
        std::size_t offset;
        std::size_t length;
        bool request;  // a request is made after the damage
    };
    const Case cases[] = {
        {"this side's condition", off::SideCondition0, 48, false},
        {"the peer's condition", off::SideCondition1, 48, false},
        {"the answer condition", off::AnswerReady, 48, false},
        {"the presence condition", off::PresenceReply, 48, false},
        {"the action mutex", off::ActionMutex, 40, true},
        {"the requester mutex", off::RequesterMutex, 40, true},
        {"every request field", off::Action, off::Buffer - off::Action, true},
        {"the whole control block", 0, off::Buffer, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cleanup.RemoveNow();
        const kel::test::ChildResult result = kel::test::RunInChild(
            [&]() -> int {
                long long pingMs = 0;
                long long stopMs = 0;
                {
                    auto memory = std::make_unique<MemCopy>(name, 2048, OperationTimeout(2000), false);
                    kel::test::PeerProcess peer("mc_serve", {name, "2048"});
                    if (!memory->isInitiated() || !peer.WaitForOutput("ready", 10s) ||
                        !memory->Ping(OperationTimeout::Default, 0)) {
                        return 10;
                    }
                    kel::test::PeerProcess garbler("mc_garble",
                                                   {name, std::to_string(c.offset), std::to_string(c.length)});
                    if (!garbler.WaitForOutput("garbled", 10s)) {
                        return 11;
                    }
                    auto start = Clock::now();
                    if (c.request) {
                        memory->Ping(OperationTimeout(300), 0);  // any status, within its limit
                    }
                    pingMs = MillisecondsSince(start);
                    peer.Signal(SIGTERM);
                    const kel::test::ChildResult peerEnd = peer.Wait(5s);
                    if (peerEnd.timedOut || !peerEnd.exited) {
                        std::printf("peer stop: timed out %d, signal %d\n", peerEnd.timedOut, peerEnd.signal);
                        return 12;
                    }
                    start = Clock::now();
                    memory.reset();
                    stopMs = MillisecondsSince(start);
                }
                std::printf("ping %lld ms, stop %lld ms\n", pingMs, stopMs);
                return pingMs < 1500 && stopMs < 1500 ? 0 : 13;
            },
            30s);
        EXPECT_FALSE(result.timedOut);
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
    cleanup.RemoveNow();
}

// Offsets inside the control block's pthread objects (x86-64 glibc): a mutex's kind word 16 bytes in; a condition's
// waiter sequence at 0, group references at 16 and 20, group sizes at 24 and 28, internal lock bits at 32 and
// waiter references (bit 0 process-shared, bit 1 monotonic clock, waiters from bit 3) at 36.
namespace pthreadwords {
constexpr std::size_t MutexKind = 16;
constexpr std::size_t WaiterSequence = 0, SecondGroupReferences = 20, SecondGroupSize = 28, LockBits = 32,
                      References = 36;
constexpr std::uint32_t PlainShared = 128, PriorityProtect = 64, PriorityInherit = 32, Robust = 16, Recursive = 1,
                        ErrorChecking = 2;
}  // namespace pthreadwords

// A peer that forges the words which select glibc's code path for the control block's mutexes and conditions:
// this side's requests end with a status within their limit (a mutex of another kind is a lock that cannot be
// taken, a condition whose wake or wait would sleep on the words is not called), the process neither aborts nor
// hangs, and its teardown stays bounded; with the words untouched a peer is served as usual. The words are forged
// while no thread of this side is inside a call on them. Cases on conditions run without a peer, so that nothing
// answers and the outcome does not depend on where the peer's threads are.
TEST_F(MemCopyTest, ForgedLockWordsFailRequestsWithoutAbortOrHang)
{
    namespace pw = pthreadwords;
    constexpr long long Limit = 300;
    struct Word {
        std::size_t offset;
        std::uint32_t value;
    };
    struct Case {
        const char* what;
        bool livePeer;
        std::vector<Word> words;
        const char* expected;  // statuses of a Ping and of a CopyTo to an address the peer never gave
    };
    const Case cases[] = {
        {"untouched", true, {}, "ping=0 copy=1 round trip ok"},
        {"action mutex priority-protect", true,
         {{off::ActionMutex + pw::MutexKind, pw::PriorityProtect | pw::PlainShared}}, "ping=2 copy=2"},
        {"requester mutex priority-protect", true,
         {{off::RequesterMutex + pw::MutexKind, pw::PriorityProtect | pw::PlainShared}}, "ping=2 copy=2"},
        {"action mutex priority-inheriting", true,
         {{off::ActionMutex + pw::MutexKind, pw::PriorityInherit | pw::PlainShared}}, "ping=2 copy=2"},
        {"action mutex robust", true, {{off::ActionMutex + pw::MutexKind, pw::Robust | pw::PlainShared}},
         "ping=2 copy=2"},
        {"requester mutex recursive", true,
         {{off::RequesterMutex + pw::MutexKind, pw::Recursive | pw::PlainShared}}, "ping=2 copy=2"},
        {"action mutex error-checking", true,
         {{off::ActionMutex + pw::MutexKind, pw::ErrorChecking | pw::PlainShared}}, "ping=2 copy=2"},
        // The wake of the peer's action server would sleep on its internal lock for good.
        {"peer's condition: internal lock held, a waiter counted", false,
         {{off::SideCondition1 + pw::LockBits, 2}, {off::SideCondition1 + pw::References, 9}}, "ping=2 copy=2"},
        // A broadcast closes the group it signals and waits for the waiters inside it to leave.
        {"peer's condition: the group a wake closes keeps a waiter", false,
         {{off::SideCondition1 + pw::WaiterSequence, 2},
          {off::SideCondition1 + pw::SecondGroupReferences, 4},
          {off::SideCondition1 + pw::SecondGroupSize, 1},
          {off::SideCondition1 + pw::References, 9}},
         "ping=2 copy=2"},
        // The end of a timed-out wait takes the internal lock.
        {"answer condition: internal lock held", false, {{off::AnswerReady + pw::LockBits, 1}}, "ping=2 copy=2"},
        // A realtime deadline read on the monotonic clock lies decades ahead.
        {"answer condition on the monotonic clock", false, {{off::AnswerReady + pw::References, 3}},
         "ping=2 copy=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cleanup.RemoveNow();
        const kel::test::ChildResult result = kel::test::RunInChild(
            [&]() -> int {
                long long slowestMs = 0;
                long long stopMs = 0;
                {
                    auto memory = std::make_unique<MemCopy>(name, 2048, OperationTimeout(2000), false);
                    std::unique_ptr<kel::test::PeerProcess> peer;
                    if (c.livePeer) {
                        peer = std::make_unique<kel::test::PeerProcess>("mc_serve",
                                                                        std::vector<std::string>{name, "2048"});
                        if (!peer->WaitForOutput("ready", 10s) || !memory->Ping(OperationTimeout::Default, 0)) {
                            return 10;
                        }
                    }
                    if (!memory->isInitiated()) return 10;
                    std::vector<std::string> forgery{name};
                    for (const Word& word : c.words) {
                        forgery.push_back(std::to_string(word.offset) + "=" + std::to_string(word.value));
                    }
                    kel::test::PeerProcess forger("mc_forge_words", forgery);
                    if (!forger.WaitForOutput("forged", 10s) || forger.Wait(5s).exitCode != 0) {
                        return 11;
                    }
                    auto start = Clock::now();
                    const int ping = memory->Ping(OperationTimeout(Limit), 0).Get();
                    slowestMs = MillisecondsSince(start);
                    std::vector<unsigned char> bytes(3000, 7);
                    start = Clock::now();
                    const int copy = memory
                                         ->CopyTo(bytes.data(), reinterpret_cast<void*>(std::uintptr_t{0x1000}),
                                                  bytes.size(), OperationTimeout(Limit), 0)
                                         .Get();
                    slowestMs = std::max(slowestMs, MillisecondsSince(start));
                    std::printf("ping=%d copy=%d", ping, copy);
                    if (c.livePeer && c.words.empty()) {
                        const std::string error = memcopytest::RoundTrip(*memory, 3);
                        std::printf(" round trip %s", error.empty() ? "ok" : error.c_str());
                    }
                    if (peer) peer->Kill();
                    start = Clock::now();
                    memory.reset();
                    stopMs = MillisecondsSince(start);
                }
                std::printf("\nslowest request %lld ms, stop %lld ms\n", slowestMs, stopMs);
                return slowestMs < Limit + 500 && stopMs < 1500 ? 0 : 13;
            },
            15s);
        EXPECT_FALSE(result.timedOut) << result.output;
        EXPECT_FALSE(result.signaled) << "signal " << result.signal << "\n" << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
    }
    cleanup.RemoveNow();
}

// A peer holds a condition's internal lock for a moment (as glibc does inside a wait or a wake, or as a forger could)
// and lets it go without a wake, while a thread of this side waits on the condition and has its wait end: every wait
// and wake ends by itself, and the connection serves as before. The three conditions of a request: the peer's action
// server's (this side's ping), this side's (the peer's ping), the answer's (a ping nobody answers ends at its limit).
TEST_F(MemCopyTest, ConditionLockHeldForAMomentAndLetGoWithoutAWakeStopsNothing)
{
    struct Case {
        const char* what;
        std::size_t condition;
        const char* peerRole;  // none: nobody answers
        const char* expected;
    };
    const Case cases[] = {
        {"the peer's action server condition", off::SideCondition1, "mc_serve", "answered 0"},
        {"this side's action server condition", off::SideCondition0, "mc_ping_peer", "peer's ping=0"},
        {"the answer condition", off::AnswerReady, nullptr, "answered 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cleanup.RemoveNow();
        const kel::test::ChildResult result = kel::test::RunInChild(
            [&]() -> int {
                MemCopy memory(name, 2048, OperationTimeout(5000), false);
                std::unique_ptr<kel::test::PeerProcess> peer;
                if (c.peerRole != nullptr) {
                    peer = std::make_unique<kel::test::PeerProcess>(c.peerRole, std::vector<std::string>{name, "2048"});
                    if (!peer->WaitForOutput("ready", 10s) || !memory.Ping(OperationTimeout::Default, 0)) return 10;
                }
                if (!memory.isInitiated()) return 10;
                const auto holdLock = [&] {
                    kel::test::PeerProcess holder("mc_hold_condition_lock", {name, std::to_string(c.condition), "300"});
                    return holder.WaitForOutput("let go", 10s) && holder.Wait(5s).exitCode == 0;
                };
                if (c.condition == off::AnswerReady) {
                    // This side waits for an answer that never comes while the lock is held.
                    int answer = -1;
                    std::thread requester([&] { answer = memory.Ping(OperationTimeout(1500), 0).Get(); });
                    const bool held = holdLock();
                    requester.join();
                    if (!held) return 11;
                    std::printf("answered %d\n", answer);
                } else if (c.condition == off::SideCondition0) {
                    // This side's action server waits while the lock is held; then the peer pings it.
                    if (!holdLock()) return 11;
                    peer->Signal(SIGUSR1);
                    if (!peer->WaitForOutput("ping=", 10s)) return 12;
                    std::printf("peer's %s\n", peer->Output().substr(peer->Output().find("ping=")).c_str());
                } else {
                    if (!holdLock()) return 11;
                    const int answer = memory.Ping(OperationTimeout(2000), 0).Get();
                    std::printf("answered %d\n", answer);
                }
                return 0;
            },
            30s);
        EXPECT_FALSE(result.timedOut) << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find(c.expected), std::string::npos) << result.output;
    }
    cleanup.RemoveNow();
}

// A peer that keeps changing the words of the control block (mutexes, conditions, request fields) while both sides
// call one another: no call lasts past its limit by more than a second, nothing aborts or hangs, and both sides
// end. Words change while calls are inside their waits and wakes, where checks made beforehand cannot help. The
// fuzz lasts KEL_CONTROL_BLOCK_FUZZ_SECONDS (default 6) for a longer soak.
TEST_F(MemCopyTimingTest, ControlBlockFuzzedWhileBothSidesCallHoldsNoCallPastItsLimit)
{
    constexpr long long Limit = 500;
    const char* setting = std::getenv("KEL_CONTROL_BLOCK_FUZZ_SECONDS");
    const int seconds = setting != nullptr ? std::max(1, std::atoi(setting)) : 6;
    const kel::test::ChildResult result = kel::test::RunInChild(
        [&]() -> int {
            auto memory = std::make_unique<MemCopy>(name, 2048, OperationTimeout(2000), false);
            kel::test::PeerProcess peer("mc_call_until_stopped", {name, std::to_string(Limit)});
            if (!memory->isInitiated() || !peer.WaitForOutput("calling", 10s)) return 10;
            std::string calls;
            {
                memcopytest::CallsUntilStopped ours(*memory, 2, Limit);
                kel::test::PeerProcess fuzzer("mc_fuzz_control_block",
                                              {name, std::to_string(seconds), std::to_string(::getpid())});
                if (!fuzzer.WaitForOutput("fuzzed", std::chrono::seconds(seconds + 20))) return 11;
                calls = ours.Stop();
            }
            peer.Signal(SIGTERM);
            if (!peer.WaitForOutput(" ms", 10s)) return 12;
            const std::string peerCalls = peer.Output();
            const auto start = Clock::now();
            memory.reset();
            std::printf("this side: %s; peer: %sstop %lld ms\n", calls.c_str(), peerCalls.c_str(),
                        MillisecondsSince(start));
            return 0;
        },
        std::chrono::seconds(seconds + 60));
    EXPECT_FALSE(result.timedOut) << result.output;
    EXPECT_FALSE(result.signaled) << "signal " << result.signal << "\n" << result.output;
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Both sides' slowest calls, from "slowest N ms".
    std::size_t at = 0;
    int sides = 0;
    while ((at = result.output.find("slowest ", at)) != std::string::npos) {
        at += 8;
        ++sides;
        EXPECT_LE(std::stoll(result.output.substr(at)), Limit + kel::test::TimingBound(1000)) << result.output;
    }
    EXPECT_EQ(sides, 2) << result.output;
    std::printf("%s", result.output.c_str());
}

TEST_F(MemCopyTest, ProcessesRecoveringAtTheSameMomentShareOneSegment)
{
    struct Case {
        const char* what;
        bool stuckLock;
    };
    for (const Case& c : {Case{"both find no set-up lock", false}, Case{"both find it held by a dead process", true},
                          Case{"again, held by a dead process", true}}) {
        SCOPED_TRACE(c.what);
        cleanup.RemoveNow();
        if (c.stuckLock) {
            auto holder = StartPeer("mc_hold_setup_lock", {name}, "locked");
            holder->Kill();
        }
        kel::test::PeerProcess first("mc_ping_peer", {name});
        kel::test::PeerProcess second("mc_ping_peer", {name});
        ASSERT_TRUE(first.WaitForOutput("ready", 10s));
        ASSERT_TRUE(second.WaitForOutput("ready", 10s));
        const bool firstUp = first.Output().find("initiated=1") != std::string::npos;
        const bool secondUp = second.Output().find("initiated=1") != std::string::npos;
        ASSERT_TRUE(firstUp || secondUp);
        if (firstUp && secondUp) {
            first.Signal(SIGUSR1);
            second.Signal(SIGUSR1);
            EXPECT_TRUE(first.WaitForOutput("ping=", 5s));
            EXPECT_TRUE(second.WaitForOutput("ping=", 5s));
            EXPECT_NE(first.Output().find("ping=0"), std::string::npos) << "each must reach the other";
            EXPECT_NE(second.Output().find("ping=0"), std::string::npos) << "each must reach the other";
        }
        first.Kill();
        second.Kill();
    }
}

}  // namespace
