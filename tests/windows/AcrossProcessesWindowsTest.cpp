// The remote memory service and the channel buffers between two Windows processes: the peer is this test binary
// started again with CreateProcess in a role. The peer and the test signal each other with files in their shared
// working directory; every wait is bounded, a peer still running at the end is ended, and every shared object
// (named after the test) is removed before and after the test (kel::test::IpcTest).
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "NewTavikAPI/internal/TavikCommunicationDataBuffer.h"
#include "KelTestSupport.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using kel::Interprocess::MemCopy;
using kel::Interprocess::OperationTimeout;
using kel::api::CommunicationDataBuffer;
using namespace std::chrono_literals;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool WaitForFile(const std::string& name, std::chrono::milliseconds timeout = 30s) {
    return kel::test::WaitUntil([&] { return std::ifstream(name).good(); }, timeout, 5ms);
}

void MakeFile(const std::string& name) { std::ofstream(name).put('x'); }

// Bytes of one size and seed: no two sizes or seeds give the same pattern at the same offset.
std::vector<unsigned char> Pattern(std::size_t size, unsigned seed) {
    std::vector<unsigned char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<unsigned char>(seed * 31 + i * 7 + i / 251);
    return bytes;
}

// Allocates a block in the peer's memory, copies a pattern into it and back, frees it; "" or what failed.
std::string RoundTrip(const MemCopy& memory, std::size_t size, unsigned seed) {
    const OperationTimeout timeout(10000);
    const std::vector<unsigned char> pattern = Pattern(size, seed);
    void* block = nullptr;
    if (!memory.Allocate(static_cast<unsigned long>(size), block, timeout, seed)) return "allocate failed";
    std::vector<unsigned char> back(size, 0);
    std::string error;
    if (!memory.CopyTo(const_cast<unsigned char*>(pattern.data()), block, static_cast<unsigned long>(size), timeout,
                       seed))
        error = "copy-to failed";
    else if (!memory.CopyFrom(block, back.data(), static_cast<unsigned long>(size), timeout, seed))
        error = "copy-from failed";
    else if (back != pattern)
        error = "data differs";
    if (!memory.Free(block, timeout, seed) && error.empty()) error = "free failed";
    return error;
}

// Sizes of a round trip against a transfer buffer of kBufferSize bytes: one byte, one buffer, and several
// buffers and a piece (copied in chunks).
constexpr unsigned long kBufferSize = 4096;
const std::size_t kSizes[] = {1, kBufferSize, 3 * kBufferSize + 7, 300000};

// Sets up the connection args[0] first (side 0), says "ready", serves the test's requests, and on the file "go"
// makes round trips of its own into the test's memory; says what they gave and ends on the file "stop".
KEL_TEST_ROLE(win_memcopy_peer) {
    MemCopy memory(args.at(0), kBufferSize, OperationTimeout(10000), false);
    if (!memory.isInitiated()) {
        Say("not initiated");
        return 2;
    }
    Say("ready");
    if (!WaitForFile("go")) return 3;
    std::string outcome;
    unsigned seed = 100;
    for (const std::size_t size : kSizes) {
        const std::string error = RoundTrip(memory, size, seed++);
        outcome += error.empty() ? "ok;" : std::to_string(size) + ": " + error + ";";
    }
    Say("peer round trips " + outcome);
    return WaitForFile("stop") ? 0 : 4;
}

class MemCopyAcrossProcesses : public kel::test::IpcTest {
protected:
    MemCopyAcrossProcesses() : IpcTest("kwmc") {}
};

TEST_F(MemCopyAcrossProcesses, BlocksInEitherProcessAreWrittenAndReadBackByTheOther) {
    kel::test::PeerProcess peer("win_memcopy_peer", {IpcName()});
    ASSERT_TRUE(peer.WaitForOutput("ready", 30s)) << peer.Output();
    {
        MemCopy memory(IpcName(), kBufferSize, OperationTimeout(10000), false);
        ASSERT_TRUE(memory.isInitiated());
        EXPECT_TRUE(memory.Ping(OperationTimeout(10000), 1));
        unsigned seed = 1;
        for (const std::size_t size : kSizes) EXPECT_EQ(RoundTrip(memory, size, seed++), "") << size << " bytes";
        EXPECT_EQ(memory.GetLocalAllocatedBlockCount(), 0u);

        MakeFile("go");
        EXPECT_TRUE(peer.WaitForOutput("peer round trips ok;ok;ok;ok;", 60s)) << peer.Output();
        // The peer freed what it allocated here.
        EXPECT_TRUE(kel::test::WaitUntil([&] { return memory.GetLocalAllocatedBlockCount() == 0; }, 10s));
        MakeFile("stop");
        const kel::test::ChildResult ended = peer.Wait(30s);
        EXPECT_TRUE(ended.exited) << peer.Output();
        EXPECT_EQ(ended.exitCode, 0);
    }
}

// ---- Channel buffers -------------------------------------------------------------------------------------------

// Frames of kFrameSize bytes in kSlots slots; frame id n holds Pattern(size, n).
constexpr std::uint64_t kFrameSize = 64 * 1024 + 3;
constexpr std::uint64_t kSlots = 3;

// Creates the buffer args[0], writes frames 0 .. args[1]-1 (each frame n of kFrameSize - n bytes), says "written"
// and keeps the buffer until the file "stop" appears.
KEL_TEST_ROLE(win_channel_writer) {
    CommunicationDataBuffer writer(args.at(0), true, kFrameSize, kSlots, false);
    const int frames = std::stoi(args.at(1));
    for (int id = 0; id < frames; ++id) {
        const auto data = Pattern(kFrameSize - id, static_cast<unsigned>(id));
        if (writer.Write(data.data(), data.size(), -1) != id) return 2;
    }
    Say("written");
    return WaitForFile("stop") ? 0 : 3;
}

// Opens the buffer args[0], reads frame args[1] (of its size) and says whether it read the frame's pattern.
KEL_TEST_ROLE(win_channel_reader) {
    CommunicationDataBuffer reader(args.at(0), false, 0, 0, false);
    const std::uint64_t id = std::stoull(args.at(1));
    std::vector<unsigned char> out(kFrameSize - id, 0);
    const bool read = reader.isOpen() && reader.Read(out.data(), out.size(), id);
    Say("count " + std::to_string(reader.GetBufferElementCount()) + " size " +
        std::to_string(reader.GetBufferElementSize()) + " frame " + args.at(1) + " " +
        (!read ? "missing" : out == Pattern(out.size(), static_cast<unsigned>(id)) ? "equal" : "differs") + " end");
    return 0;
}

class ChannelBufferAcrossProcesses : public kel::test::IpcTest {
protected:
    ChannelBufferAcrossProcesses() : IpcTest("kwcb") {}
    std::string BufferName() const { return IpcName() + "-DepthMapBuffer"; }
};

TEST_F(ChannelBufferAcrossProcesses, FramesThePeerWroteAreReadHereAsWritten) {
    // Five frames in three slots: frames 0 and 1 were overwritten by 3 and 4.
    kel::test::PeerProcess writer("win_channel_writer", {BufferName(), "5"});
    ASSERT_TRUE(writer.WaitForOutput("written", 30s)) << writer.Output();
    {
        CommunicationDataBuffer reader(BufferName(), false, 0, 0, false);
        ASSERT_TRUE(reader.isOpen());
        EXPECT_EQ(reader.GetBufferElementSize(), kFrameSize);
        EXPECT_EQ(reader.GetBufferElementCount(), kSlots);
        for (std::uint64_t id = 0; id < 6; ++id) {
            SCOPED_TRACE("frame " + std::to_string(id));
            const bool held = id >= 2 && id <= 4;
            EXPECT_EQ(reader.isAvailable(id), held);
            std::vector<unsigned char> out(kFrameSize - id, 0);
            EXPECT_EQ(reader.Read(out.data(), out.size(), id), held);
            if (held) {
                EXPECT_TRUE(out == Pattern(out.size(), static_cast<unsigned>(id)));
            }
        }
        // The size must be the frame's own.
        std::vector<unsigned char> out(kFrameSize, 0);
        EXPECT_FALSE(reader.Read(out.data(), kFrameSize - 4 + 1, 4));
    }
    MakeFile("stop");
    EXPECT_EQ(writer.Wait(30s).exitCode, 0) << writer.Output();
}

TEST_F(ChannelBufferAcrossProcesses, FramesWrittenHereAreReadByThePeerAsWritten) {
    CommunicationDataBuffer writer(BufferName(), true, kFrameSize, kSlots, false);
    for (int id = 0; id < 4; ++id) {
        const auto data = Pattern(kFrameSize - id, static_cast<unsigned>(id));
        ASSERT_EQ(writer.Write(data.data(), data.size(), -1), id);
    }
    struct Case {
        const char* frame;
        const char* outcome;
    };
    for (const Case c : {Case{"3", "equal"}, Case{"1", "equal"}, Case{"0", "missing"}, Case{"4", "missing"}}) {
        kel::test::PeerProcess reader("win_channel_reader", {BufferName(), c.frame});
        EXPECT_TRUE(reader.WaitForOutput("end", 30s)) << reader.Output();
        EXPECT_EQ(reader.Wait(30s).exitCode, 0);
        const std::string expected = "count 3 size " + std::to_string(kFrameSize) + " frame " + c.frame + " " +
                                     c.outcome + " end";
        EXPECT_NE(reader.Output().find(expected), std::string::npos) << expected << "\n" << reader.Output();
    }
}

// Tries to shrink the object args[0] to one byte, as a control application could, and says whether Windows let it.
KEL_TEST_ROLE(win_channel_shrinker) {
    namespace bip = boost::interprocess;
    try {
        bip::shared_memory_object object(bip::open_only, args.at(0).c_str(), bip::read_write);
        object.truncate(1);
        Say("shrunk end");
    } catch (const bip::interprocess_exception& error) {
        Say(std::string("refused: ") + error.what() + " end");
    }
    return 0;
}

// The peer-mapping guard does nothing on Windows because no process can shrink a file that has a mapped view.
TEST_F(ChannelBufferAcrossProcesses, NoPeerCanShrinkTheObjectUnderAMappedBuffer) {
    CommunicationDataBuffer writer(BufferName(), true, kFrameSize, kSlots, false);
    const auto data = Pattern(kFrameSize, 0);
    ASSERT_EQ(writer.Write(data.data(), data.size(), -1), 0);
    kel::test::PeerProcess shrinker("win_channel_shrinker", {BufferName()});
    EXPECT_TRUE(shrinker.WaitForOutput("end", 30s)) << shrinker.Output();
    EXPECT_EQ(shrinker.Wait(30s).exitCode, 0);
    EXPECT_NE(shrinker.Output().find("refused: "), std::string::npos) << shrinker.Output();
    CommunicationDataBuffer reader(BufferName(), false, 0, 0, false);
    std::vector<unsigned char> out(kFrameSize, 0);
    EXPECT_TRUE(reader.Read(out.data(), out.size(), 0));
    EXPECT_TRUE(out == data);
}

}  // namespace
