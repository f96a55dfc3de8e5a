// A channel buffer's slot locks on Boost's Windows spin emulation, in one process: the writer takes over a lock a
// stalled reader holds, and a reader's release does not wait for a writer that died at the lock's gate. The peer's
// side is a second mapping of the buffer, whose lock words are set by their own offsets here.
#include "NewTavikAPI/internal/CommunicationDataBufferLayout.h"
#include "NewTavikAPI/internal/TavikCommunicationDataBuffer.h"
#include "KelTestSupport.h"
#include "NoHang.h"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

namespace bip = boost::interprocess;
using kel::api::CommunicationDataBuffer;
using kel::test::NoHang;
using kel::test::ReturnsWithin;

// Three slots of 64 bytes; frame n fills its bytes with n. On Windows a slot is 44 bytes from byte 16, its lock
// first: control word, the lock's own mutex word at 4, the first gate at 8 and the second at 20 (each gate: entry
// mutex, command, number of waiters).
constexpr std::uint64_t FrameSize = 64, Slots = 3;
constexpr std::size_t Header = 16, Slot = 44, OwnMutex = 4, SecondGateWaiters = 20 + 8;

std::vector<unsigned char> Frame(int id) { return std::vector<unsigned char>(FrameSize, static_cast<unsigned char>(id)); }

// The buffer as the peer maps it.
struct PeerView {
    bip::shared_memory_object object;
    bip::mapped_region region;
    explicit PeerView(const std::string& name)
        : object(bip::open_only, name.c_str(), bip::read_write), region(object, bip::read_write) {}
    std::uint32_t Get(std::size_t slot, std::size_t offset) const {
        std::uint32_t value = 0;
        std::memcpy(&value, Word(slot, offset), sizeof(value));
        return value;
    }
    void Set(std::size_t slot, std::size_t offset, std::uint32_t value) {
        std::memcpy(Word(slot, offset), &value, sizeof(value));
    }

private:
    unsigned char* Word(std::size_t slot, std::size_t offset) const {
        return static_cast<unsigned char*>(region.get_address()) + Header + slot * Slot + offset;
    }
};

class ChannelBufferSlotLock : public kel::test::IpcTest {
protected:
    ChannelBufferSlotLock() : IpcTest("kwsl") {}
    std::string BufferName() const { return IpcName() + "-DepthMapBuffer"; }

    // Frames 0, 1 and 2 in slots 0, 1 and 2: the next write goes to slot 0.
    void WriteThreeFrames(CommunicationDataBuffer& writer) {
        for (int id = 0; id < 3; ++id) ASSERT_EQ(writer.Write(Frame(id).data(), FrameSize, -1), id);
    }
    static bool ReadsFrame(CommunicationDataBuffer& reader, int id) {
        std::vector<unsigned char> out(FrameSize, 0xEE);
        return reader.Read(out.data(), out.size(), static_cast<std::uint64_t>(id)) && out == Frame(id);
    }
};

}  // namespace

// A reader that stalled with a shared hold (control word 2), or inside the lock's own mutex (mutex word 1), holds
// slot 0: the next write there takes the lock over after its patience, and the slot works on afterwards.
TEST_F(ChannelBufferSlotLock, WriterTakesOverALockAStalledReaderHolds) {
    struct Case {
        const char* what;
        std::size_t word;
        std::uint32_t value;
    };
    const Case cases[] = {
        {"a shared hold", 0, 2},
        {"inside the lock's own mutex", OwnMutex, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = BufferName() + std::to_string(c.word);
        CommunicationDataBuffer writer(name, true, FrameSize, Slots, false);
        ASSERT_TRUE(writer.isOpen());
        WriteThreeFrames(writer);
        CommunicationDataBuffer reader(name, false, 0, 0, false);
        ASSERT_TRUE(reader.isOpen());
        PeerView peer(name);
        ASSERT_EQ(peer.Get(0, 0), 0u);
        peer.Set(0, c.word, c.value);

        int64_t written = -1;
        ASSERT_TRUE(ReturnsWithin(NoHang, [&] { written = writer.Write(Frame(3).data(), FrameSize, -1); }, c.what));
        EXPECT_EQ(written, 3);
        EXPECT_EQ(peer.Get(0, 0), 0u) << "no holder left: the stalled one's hold is void";
        EXPECT_EQ(peer.Get(0, OwnMutex), 0u);
        EXPECT_TRUE(ReadsFrame(reader, 3));
        EXPECT_FALSE(reader.isAvailable(0));
        EXPECT_EQ(writer.Write(Frame(4).data(), FrameSize, -1), 4);
        EXPECT_TRUE(ReadsFrame(reader, 4));
    }
}

// A writer that died while it waited at the second gate for the shared holders to leave stays counted there. The
// first release after it posts a wake-up no one takes, which keeps the gate's entry mutex held for good; Boost's
// own notification would wait for that mutex without limit, inside the slot lock's own mutex.
TEST_F(ChannelBufferSlotLock, ReaderReleaseDoesNotWaitForAWriterThatDiedAtTheGate) {
    CommunicationDataBuffer writer(BufferName(), true, FrameSize, Slots, false);
    ASSERT_TRUE(writer.isOpen());
    WriteThreeFrames(writer);
    CommunicationDataBuffer reader(BufferName(), false, 0, 0, false);
    PeerView peer(BufferName());
    peer.Set(1, SecondGateWaiters, 1);
    for (int round = 0; round < 3; ++round) {
        bool read = false;
        ASSERT_TRUE(ReturnsWithin(NoHang, [&] { read = ReadsFrame(reader, 1); }, "a read of frame 1"));
        EXPECT_TRUE(read) << "round " << round;
        EXPECT_EQ(peer.Get(1, 0), 0u) << "the hold was given back";
        EXPECT_EQ(peer.Get(1, OwnMutex), 0u) << "and the lock's own mutex let go";
    }
}
