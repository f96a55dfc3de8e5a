// Channel buffers: the frame-id and slot rules, the opener's checks of what the peer created, and the byte
// layout read and written at offsets defined here (not through the library's structs), across two processes.
#include "NewTavikAPI/internal/TavikCommunicationDataBuffer.h"
#include "NewTavikAPI/internal/CommunicationDataBufferLayout.h"
#include "NewTavikAPI/internal/PeerMappingGuard.h"
#include "FrameTransferTestSupport.h"
#include "KelTestSupport.h"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace bip = boost::interprocess;
using kel::api::CommunicationDataBuffer;

// ---- The layout, written down independently ----------------------------------------------------------------------
namespace raw {
constexpr std::size_t HeaderMutex = 0, ElementCount = 40, ElementSize = 44, LastWrittenIndex = 48, Header = 52;
constexpr std::size_t SlotLock = 0, SlotDataSize = 144, SlotFrameId = 148, Slot = 156;

std::size_t SlotAt(std::size_t index) { return Header + index * Slot; }
std::size_t DataAt(std::size_t count, std::size_t size, std::size_t index) { return Header + count * Slot + index * size; }

template <class T>
T Get(const void* base, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(base) + offset, sizeof(T));
    return value;
}
template <class T>
void Put(void* base, std::size_t offset, T value) {
    std::memcpy(static_cast<unsigned char*>(base) + offset, &value, sizeof(T));
}

// A mapping of a named object made without the library.
struct Mapping {
    bip::shared_memory_object object;
    bip::mapped_region region;
    explicit Mapping(const std::string& name)
        : object(bip::open_only, name.c_str(), bip::read_write), region(object, bip::read_write) {}
    Mapping(const std::string& name, std::size_t size)
        : object(bip::create_only, name.c_str(), bip::read_write) {
        object.truncate(static_cast<bip::offset_t>(size));
        region = bip::mapped_region(object, bip::read_write);
    }
    unsigned char* Base() { return static_cast<unsigned char*>(region.get_address()); }
};
}  // namespace raw

void Say(const std::string& line) { std::cout << line << std::endl; }

std::vector<unsigned char> Bytes(std::size_t count, unsigned char value) { return std::vector<unsigned char>(count, value); }

class ChannelBuffer : public kel::test::IpcTest {
protected:
    ChannelBuffer() : IpcTest("kchb") {}
    std::string BufferName() const { return IpcName() + "-DepthMapBuffer"; }
};

TEST_F(ChannelBuffer, FrameIdsAndSlotsFollowTheWriteRules) {
    CommunicationDataBuffer writer(BufferName(), true, 16, 5, false);
    ASSERT_TRUE(writer.isOpen());
    EXPECT_EQ(writer.GetBufferElementSize(), 16u);
    EXPECT_EQ(writer.GetBufferElementCount(), 5u);
    CommunicationDataBuffer reader(BufferName(), false, 0, 0, false);
    ASSERT_TRUE(reader.isOpen());
    EXPECT_EQ(reader.GetBufferElementSize(), 16u);
    EXPECT_EQ(reader.GetBufferElementCount(), 5u);
    raw::Mapping mapping(BufferName());

    // Ids -1 -> 0..4 in slots 0..4, the sixth id 5 wraps to slot 0.
    for (int64_t expected = 0; expected < 6; ++expected) {
        const auto data = Bytes(8, static_cast<unsigned char>(expected));
        EXPECT_EQ(writer.Write(data.data(), data.size(), -1), expected);
        EXPECT_EQ(raw::Get<int32_t>(mapping.Base(), raw::LastWrittenIndex), expected % 5);
        EXPECT_EQ(raw::Get<int64_t>(mapping.Base(), raw::SlotAt(expected % 5) + raw::SlotFrameId), expected);
    }
    EXPECT_FALSE(reader.isAvailable(0));
    EXPECT_TRUE(reader.isAvailable(5));

    const auto data = Bytes(16, 0xAB);
    for (int64_t id = 6; id <= 9; ++id) ASSERT_EQ(writer.Write(data.data(), data.size(), id), id);
    struct Case { int64_t requested; int64_t result; };
    for (const Case c : {Case{7, -1}, Case{9, -1}, Case{10, 10}, Case{-1, 11}})
        EXPECT_EQ(writer.Write(data.data(), data.size(), c.requested), c.result) << c.requested;
    // One byte over the element size, or no data: refused, nothing changed.
    const auto tooLong = Bytes(17, 0xCD);
    EXPECT_EQ(writer.Write(tooLong.data(), tooLong.size(), -1), -1);
    EXPECT_EQ(writer.Write(nullptr, 4, -1), -1);
    EXPECT_EQ(raw::Get<int64_t>(mapping.Base(), raw::SlotAt(1) + raw::SlotFrameId), 11);
    EXPECT_FALSE(reader.isAvailable(12));

    // Read: the slot's size must match; a mismatch leaves the destination untouched.
    std::vector<unsigned char> out(16, 0x11);
    EXPECT_FALSE(reader.Read(out.data(), 15, 11));
    EXPECT_EQ(out, Bytes(16, 0x11));
    EXPECT_FALSE(reader.Read(out.data(), 16, 12));
    EXPECT_FALSE(reader.Read(out.data(), 17, 11));  // more than ElementSize: never copied
    EXPECT_TRUE(reader.Read(out.data(), 16, 11));
    EXPECT_EQ(out, data);
}

// A new writer session on the same object: every slot empty and the ids from 0 again, whatever a peer left in the
// header (a forged last index); an opener cannot start the object over.
TEST_F(ChannelBuffer, StartOverEmptiesEverySlotAndRestartsTheIds) {
    CommunicationDataBuffer writer(BufferName(), true, 16, 3, false);
    CommunicationDataBuffer reader(BufferName(), false, 0, 0, false);
    raw::Mapping mapping(BufferName());
    const auto data = Bytes(16, 0x5A);
    for (int64_t id = 0; id < 3; ++id) ASSERT_EQ(writer.Write(data.data(), data.size(), 40 + id), 40 + id);
    EXPECT_FALSE(reader.StartOver());
    EXPECT_TRUE(reader.isAvailable(42));
    raw::Put<int32_t>(mapping.Base(), raw::LastWrittenIndex, 7);

    ASSERT_TRUE(writer.StartOver());
    for (int64_t id = 40; id < 43; ++id) EXPECT_FALSE(reader.isAvailable(static_cast<uint64_t>(id))) << id;
    EXPECT_EQ(raw::Get<int32_t>(mapping.Base(), raw::LastWrittenIndex), -1);
    EXPECT_EQ(writer.Write(data.data(), data.size(), -1), 0) << "ids start over";
    EXPECT_EQ(writer.Write(data.data(), data.size(), 1), 1);
    std::vector<unsigned char> out(16);
    EXPECT_TRUE(reader.Read(out.data(), out.size(), 1));
    EXPECT_EQ(out, data);
}

// Kibibytes of the object's pages that this process's mappings of it have in their page tables (/proc/self/smaps).
std::size_t MappedKibOf(const std::string& name) {
    std::ifstream smaps("/proc/self/smaps");
    std::size_t kib = 0;
    bool ofObject = false;
    for (std::string line; std::getline(smaps, line);) {
        const auto space = line.find(' ');
        if (space != std::string::npos && line.find('-') < space) {
            ofObject = line.find("/" + name) != std::string::npos;  // a new mapping's line
        } else if (ofObject && line.rfind("Rss:", 0) == 0) {
            kib += std::stoul(line.substr(4));
        }
    }
    return kib;
}

// The data crosses through the object, not through either side's mapping: a mapping made at a connect pays a fault
// (on a virtual machine, a trip to the hypervisor) for each page it touches first, which made every connect's first
// frames many times slower than the copy. The slot table stays mapped; the data pages never enter them.
TEST_F(ChannelBuffer, DataIsCopiedWithoutTouchingTheMappedDataAreas) {
    constexpr std::size_t Size = std::size_t(4) << 20;
    CommunicationDataBuffer writer(BufferName(), true, Size, 2, false);
    CommunicationDataBuffer reader(BufferName(), false, 0, 0, false);
    ASSERT_TRUE(reader.isOpen());
    const std::size_t before = MappedKibOf(BufferName());
    std::vector<unsigned char> data(Size);
    for (std::size_t index = 0; index < Size; ++index) data[index] = static_cast<unsigned char>(index * 31 + 7);
    ASSERT_EQ(writer.Write(data.data(), data.size(), -1), 0);
    ASSERT_EQ(writer.Write(data.data(), data.size() - 1, -1), 1);
    std::vector<unsigned char> out(Size, 0);
    ASSERT_TRUE(reader.Read(out.data(), out.size(), 0));
    EXPECT_EQ(out, data);
    ASSERT_TRUE(reader.Read(out.data(), out.size() - 1, 1));
    EXPECT_TRUE(std::equal(out.begin(), out.end() - 1, data.begin()));
    EXPECT_LT(MappedKibOf(BufferName()) - before, Size / 1024 / 4)
        << "the copies went through the mappings' data areas";
}

TEST_F(ChannelBuffer, CreatedOwnerOnlyUnlessTheModeIsWidened) {
    struct Case { const char* setting; mode_t expected; };
    for (const Case c : {Case{nullptr, 0600}, Case{"0660", 0660}}) {
        if (c.setting) setenv("KELVARON_IPC_MODE", c.setting, 1); else unsetenv("KELVARON_IPC_MODE");
        {
            CommunicationDataBuffer writer(BufferName(), true, 8, 2, false);
            struct stat status {};
            ASSERT_EQ(stat(("/dev/shm/" + BufferName()).c_str(), &status), 0);
            EXPECT_EQ(status.st_mode & 0777, c.expected) << (c.setting ? c.setting : "default");
        }
        EXPECT_NE(access(("/dev/shm/" + BufferName()).c_str(), F_OK), 0) << "the creator removes the name";
    }
    unsetenv("KELVARON_IPC_MODE");
}

// Objects an opener must refuse: missing, smaller than a header, or smaller than the header announces.
TEST_F(ChannelBuffer, OpenerRefusesWhatTheHeaderDoesNotHoldWithAWarning) {
    struct Case { const char* what; std::size_t objectSize; int32_t count; int32_t size; };
    const Case cases[] = {
        {"missing", 0, 0, 0},
        {"shorter than a header", 20, 0, 0},
        {"one byte short of its data areas", raw::Header + 3 * (raw::Slot + 100) - 1, 3, 100},
        {"huge count", 4096, 0x7fffffff, 1},
        {"negative size", 4096, 2, -8},
        {"zero count", 4096, 0, 8},
    };
    for (const Case& c : cases) {
        std::unique_ptr<raw::Mapping> peer;
        if (c.objectSize > 0) {
            peer = std::make_unique<raw::Mapping>(BufferName(), c.objectSize);
            if (c.objectSize >= raw::Header) {
                raw::Put<int32_t>(peer->Base(), raw::ElementCount, c.count);
                raw::Put<int32_t>(peer->Base(), raw::ElementSize, c.size);
            }
        }
        const std::size_t warningsBefore = kel::test::CountOf(kel::test::ConsoleLog(), "Warning: ");
        CommunicationDataBuffer reader(BufferName(), false, 0, 0, false);
        unsigned char out[8] = {};
        EXPECT_FALSE(reader.isOpen()) << c.what;
        EXPECT_EQ(reader.GetBufferElementCount(), 0u) << c.what;
        EXPECT_FALSE(reader.Read(out, sizeof(out), 0)) << c.what;
        EXPECT_FALSE(reader.isAvailable(0)) << c.what;
        EXPECT_EQ(reader.Write(out, sizeof(out), -1), -1) << c.what;
        const std::string log = kel::test::ConsoleLog();
        EXPECT_EQ(kel::test::CountOf(log, "Warning: "), warningsBefore + 1) << c.what << "\n" << log;
        if (c.objectSize == 0) {
            EXPECT_NE(log.find("Warning: Tavik Control is not running! - "), std::string::npos);
        }
        bip::shared_memory_object::remove(BufferName().c_str());
    }
}

// ---- Raw layout across processes ---------------------------------------------------------------------------------

// The library's creator in a peer: 3 slots of 64 bytes, frames 0 (40 bytes of 0xA0) and 1 (64 bytes of 0xA1).
KEL_TEST_ROLE(library_creator) {
    CommunicationDataBuffer writer(args.at(0), true, 64, 3, false);
    const auto first = Bytes(40, 0xA0);
    const auto second = Bytes(64, 0xA1);
    if (writer.Write(first.data(), first.size(), -1) != 0 || writer.Write(second.data(), second.size(), -1) != 1)
        return 2;
    Say("written");
    return kel::test::WaitUntil([] { return std::ifstream("stop").good(); }, std::chrono::seconds(20)) ? 0 : 3;
}

TEST_F(ChannelBuffer, LibraryCreatorFillsTheLayoutAtItsOffsets) {
    kel::test::PeerProcess peer("library_creator", {BufferName()});
    ASSERT_TRUE(peer.WaitForOutput("written")) << peer.Output();
    {
        raw::Mapping mapping(BufferName());
        const unsigned char* base = mapping.Base();
        EXPECT_EQ(mapping.region.get_size(), (64u + 156u) * 3u + 156u);
        EXPECT_EQ(raw::Get<int32_t>(base, raw::ElementCount), 3);
        EXPECT_EQ(raw::Get<int32_t>(base, raw::ElementSize), 64);
        EXPECT_EQ(raw::Get<int32_t>(base, raw::LastWrittenIndex), 1);
        const int32_t sizes[] = {40, 64, 0};
        const int64_t ids[] = {0, 1, -1};
        for (std::size_t slot = 0; slot < 3; ++slot) {
            EXPECT_EQ(raw::Get<int32_t>(base, raw::SlotAt(slot) + raw::SlotDataSize), sizes[slot]) << slot;
            EXPECT_EQ(raw::Get<int64_t>(base, raw::SlotAt(slot) + raw::SlotFrameId), ids[slot]) << slot;
        }
        EXPECT_EQ(std::vector<unsigned char>(base + raw::DataAt(3, 64, 0), base + raw::DataAt(3, 64, 0) + 40),
                  Bytes(40, 0xA0));
        EXPECT_EQ(std::vector<unsigned char>(base + raw::DataAt(3, 64, 1), base + raw::DataAt(3, 64, 2)),
                  Bytes(64, 0xA1));
        // The slot lock is an unlocked sharable mutex where the layout says: it can be taken from here.
        auto* lock = reinterpret_cast<bip::interprocess_sharable_mutex*>(mapping.Base() + raw::SlotAt(1) + raw::SlotLock);
        EXPECT_TRUE(lock->try_lock());
        lock->unlock();
    }
    std::ofstream("stop").put('x');
    EXPECT_EQ(peer.Wait().exitCode, 0);
}

// The library's opener in a peer reads frame args[1] of args[2] bytes and prints them as text.
KEL_TEST_ROLE(library_reader) {
    CommunicationDataBuffer reader(args.at(0), false, 0, 0, false);
    const uint64_t length = std::stoull(args.at(2));
    std::string out(length, '?');
    const bool read = reader.Read(&out[0], length, std::stoull(args.at(1)));
    Say("count " + std::to_string(reader.GetBufferElementCount()) + " size " +
        std::to_string(reader.GetBufferElementSize()) + " read " + (read ? out : std::string("false")) + " end");
    return 0;
}

TEST_F(ChannelBuffer, LibraryOpenerReadsALayoutWrittenAtTheseOffsets) {
    constexpr std::size_t count = 2, size = 32;
    raw::Mapping mapping(BufferName(), (size + raw::Slot) * count + raw::Slot);
    unsigned char* base = mapping.Base();
    new (base + raw::HeaderMutex) bip::interprocess_mutex();
    raw::Put<int32_t>(base, raw::ElementCount, count);
    raw::Put<int32_t>(base, raw::ElementSize, size);
    raw::Put<int32_t>(base, raw::LastWrittenIndex, 1);
    const std::string texts[] = {"frame-forty-one", "frame-forty-two!"};
    for (std::size_t slot = 0; slot < count; ++slot) {
        new (base + raw::SlotAt(slot) + raw::SlotLock) bip::interprocess_sharable_mutex();
        raw::Put<int32_t>(base, raw::SlotAt(slot) + raw::SlotDataSize, static_cast<int32_t>(texts[slot].size()));
        raw::Put<int64_t>(base, raw::SlotAt(slot) + raw::SlotFrameId, 41 + static_cast<int64_t>(slot));
        std::memcpy(base + raw::DataAt(count, size, slot), texts[slot].data(), texts[slot].size());
    }
    struct Case { const char* id; const char* length; const char* expected; };
    for (const Case c : {Case{"42", "16", "count 2 size 32 read frame-forty-two! end"},
                         Case{"41", "15", "count 2 size 32 read frame-forty-one end"},
                         Case{"41", "16", "count 2 size 32 read false end"},
                         Case{"40", "15", "count 2 size 32 read false end"}}) {
        kel::test::PeerProcess peer("library_reader", {BufferName(), c.id, c.length});
        EXPECT_TRUE(peer.WaitForOutput("end")) << peer.Output();
        EXPECT_EQ(peer.Wait().exitCode, 0);
        EXPECT_NE(peer.Output().find(c.expected), std::string::npos) << c.id << ": " << peer.Output();
    }
}

// ---- A control application that forges the words of a slot lock --------------------------------------------------

// Offsets inside a slot's lock (x86-64 Linux, Boost 1.74): its own mutex at 8 (glibc's kind word 16 bytes in), its
// gates at 48 and 96 (glibc's condition: internal lock bits at 32, waiter references at 36).
namespace forged {
constexpr std::size_t MutexKind = 8 + 16, FirstGate = 48, SecondGate = 96, GateLockBits = 32, GateReferences = 36;
}

// The library's reader against a slot whose lock words the peer forged: the reader neither hangs nor aborts,
// and where the words do not describe a lock it can take, the read is false.
TEST_F(ChannelBuffer, ForgedLockWordsNeitherHangNorAbortTheReader) {
    struct Word { std::size_t offset; uint32_t value; };
    struct Case { const char* what; std::vector<Word> words; const char* expected; };
    std::vector<Word> randomWords;
    std::mt19937 random(34);
    for (std::size_t offset = 0; offset < raw::SlotDataSize; offset += 4)
        randomWords.push_back({offset, static_cast<uint32_t>(random())});
    const Case cases[] = {
        {"untouched", {}, "read frame-seven end"},
        // The gates' internal locks held, a waiter counted: the release's wake would sleep for good.
        {"gates' internal locks held",
         {{forged::SecondGate + forged::GateLockBits, 2}, {forged::SecondGate + forged::GateReferences, 9},
          {forged::FirstGate + forged::GateLockBits, 2}, {forged::FirstGate + forged::GateReferences, 9}},
         " end"},
        // A closing group with a waiter still inside: switching groups would wait for it.
        // A waiter in the open group and one still inside the group a signal would close: the switch would wait.
        {"closing group keeps a waiter", {{forged::SecondGate + 0, 2}, {forged::SecondGate + 20, 4},
                                          {forged::SecondGate + forged::GateReferences, 9}}, " end"},
        {"mutex kind priority-protect", {{forged::MutexKind, 64 | 128}}, "read false end"},
        {"mutex kind priority-inheriting and robust", {{forged::MutexKind, 32 | 16 | 128}}, "read false end"},
        {"mutex kind recursive", {{forged::MutexKind, 1 | 128}}, "read false end"},
        // Words that make the lock one that cannot be taken in time.
        {"exclusive bit stuck", {{0, 1}}, "read false end"},
        {"maximal reader count", {{0, 0xfffffffeu}}, "read false end"},
        {"own mutex held", {{8, 1}}, "read false end"},
        {"random words", randomWords, " end"},
    };
    for (const Case& c : cases) {
        CommunicationDataBuffer writer(BufferName(), true, 32, 1, false);
        const std::string text = "frame-seven";
        ASSERT_EQ(writer.Write(text.data(), text.size(), 7), 7);
        {
            raw::Mapping mapping(BufferName());
            for (const Word& word : c.words)
                raw::Put<uint32_t>(mapping.Base(), raw::SlotAt(0) + word.offset, word.value);
        }
        kel::test::PeerProcess reader("library_reader", {BufferName(), "7", std::to_string(text.size())});
        EXPECT_TRUE(reader.WaitForOutput(" end", std::chrono::seconds(20))) << c.what << ": " << reader.Output();
        const kel::test::ChildResult result = reader.Wait(std::chrono::seconds(5));
        if (result.timedOut) reader.Kill();
        EXPECT_TRUE(result.exited && result.exitCode == 0)
            << c.what << ": signal " << result.signal << " exit " << result.exitCode << "\n" << reader.Output();
        EXPECT_NE(reader.Output().find(c.expected), std::string::npos) << c.what << ": " << reader.Output();
    }
}

// The library's writer (as a control application built on it runs it) in a peer: creates args[0] with one slot,
// writes frame 1, says "written", and once the file args[1] appears writes frames 2 and 3 into the same slot and
// reads frame 3 back through an opener of its own.
KEL_TEST_ROLE(library_writer) {
    CommunicationDataBuffer writer(args.at(0), true, 32, 1, false);
    const std::string first = "frame-one", second = "frame-two", third = "frame-three";
    if (writer.Write(first.data(), first.size(), 1) != 1) return 2;
    Say("written");
    if (!kel::test::WaitUntil([&] { return std::ifstream(args.at(1)).good(); }, std::chrono::seconds(20))) return 3;
    const int64_t secondId = writer.Write(second.data(), second.size(), 2);
    const int64_t thirdId = writer.Write(third.data(), third.size(), 3);
    CommunicationDataBuffer reader(args.at(0), false, 0, 0, false);
    std::string out(third.size(), '?');
    const bool read = reader.Read(&out[0], out.size(), 3);
    Say("wrote " + std::to_string(secondId) + " " + std::to_string(thirdId) + " read " + (read ? out : "false") +
        " end");
    return 0;
}

// A client that forges the words of the slot lock (or of the header's mutex) under the library's writer: the writer
// neither aborts nor hangs, every frame is written (a lock it cannot take is taken over), and the slot can be read
// afterwards. The cases run side by side, each writer on an object of its own.
TEST_F(ChannelBuffer, ForgedLockWordsNeitherHangNorAbortTheWriter) {
    constexpr std::size_t HeaderMutexKind = raw::HeaderMutex + 16;
    const std::size_t slot = raw::SlotAt(0);
    struct Word { std::size_t offset; uint32_t value; };
    struct Case { const char* what; std::vector<Word> words; };
    std::vector<Word> randomWords;
    std::mt19937 random(43);
    for (std::size_t offset = 0; offset < raw::SlotDataSize; offset += 4)
        randomWords.push_back({slot + offset, static_cast<uint32_t>(random())});
    const std::vector<Case> cases = {
        {"untouched", {}},
        {"slot mutex kind priority-protect", {{slot + forged::MutexKind, 64 | 128}}},
        {"slot mutex kind priority-inheriting and robust", {{slot + forged::MutexKind, 32 | 16 | 128}}},
        {"header mutex kind priority-protect", {{HeaderMutexKind, 64 | 128}}},
        // The end of the hold wakes the first gate: its internal lock held with a waiter counted.
        {"first gate's internal lock held",
         {{slot + forged::FirstGate + forged::GateLockBits, 2},
          {slot + forged::FirstGate + forged::GateReferences, 9}}},
        // A waiter in the open group and one still inside the group the wake closes: the switch would wait.
        {"first gate's closing group keeps a waiter",
         {{slot + forged::FirstGate + 0, 2}, {slot + forged::FirstGate + 20, 4},
          {slot + forged::FirstGate + forged::GateReferences, 9}}},
        {"exclusive bit stuck", {{slot, 1}}},
        {"maximal reader count", {{slot, 0xfffffffeu}}},
        {"own mutex held", {{slot + 8, 1}}},
        {"random words", randomWords},
    };
    std::vector<std::unique_ptr<kel::test::PeerProcess>> writers;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::vector<std::string> args{BufferName() + std::to_string(i), "forged" + std::to_string(i)};
        writers.push_back(std::make_unique<kel::test::PeerProcess>("library_writer", args));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        ASSERT_TRUE(writers[i]->WaitForOutput("written", std::chrono::seconds(20))) << writers[i]->Output();
        raw::Mapping mapping(BufferName() + std::to_string(i));
        for (const Word& word : cases[i].words) raw::Put<uint32_t>(mapping.Base(), word.offset, word.value);
        std::ofstream("forged" + std::to_string(i)) << "go";
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        kel::test::PeerProcess& writer = *writers[i];
        EXPECT_TRUE(writer.WaitForOutput(" end", std::chrono::seconds(30))) << cases[i].what << ": " << writer.Output();
        const kel::test::ChildResult result = writer.Wait(std::chrono::seconds(5));
        if (result.timedOut) writer.Kill();
        EXPECT_TRUE(result.exited && result.exitCode == 0)
            << cases[i].what << ": signal " << result.signal << " exit " << result.exitCode << "\n" << writer.Output();
        EXPECT_NE(writer.Output().find("wrote 2 3 read frame-three end"), std::string::npos)
            << cases[i].what << ": " << writer.Output();
    }
}

// ---- A control application that shrinks the object under the library's mapping ---------------------------------

// Shrinks the named object as a control application could (ftruncate), leaving the mappings of others in place.
bool Shrink(const std::string& name, off_t size) {
    const int fd = shm_open(("/" + name).c_str(), O_RDWR, 0);
    if (fd < 0) return false;
    const bool shrunk = ftruncate(fd, size) == 0;
    close(fd);
    return shrunk;
}

// The library's opener in a peer: opens args[0], says "opened" with the availability of frame 1, reads it
// (args[1] bytes) once the file "shrunk" appears, and says what Read, isAvailable and isOpen report then.
KEL_TEST_ROLE(shrunk_reader) {
    CommunicationDataBuffer reader(args.at(0), false, 0, 0, false);
    if (!reader.isOpen()) return 2;
    const uint64_t length = std::stoull(args.at(1));
    std::vector<unsigned char> out(length);
    Say(std::string("opened available ") + (reader.isAvailable(1) ? "1" : "0"));
    if (!kel::test::WaitUntil([] { return std::ifstream("shrunk").good(); }, std::chrono::seconds(20))) return 3;
    const bool read = reader.Read(out.data(), length, 1);
    const bool available = reader.isAvailable(1);
    Say(std::string("read ") + (read ? "1" : "0") + " available " + (available ? "1" : "0") + " open " +
        (reader.isOpen() ? "1" : "0") + " end");
    return 0;
}

// Shrunk to nothing, every access faults; shrunk to one page, the header and slots stay and the data areas go;
// an object of one page and a part, shrunk to one page, loses the part its data area ends in (the guarded range
// covers the last partial page). Either way the reader reports false and goes on.
TEST_F(ChannelBuffer, ObjectShrunkUnderTheReaderGivesFalseNotSIGBUS) {
    if (!kel::api::PeerMappingGuardInstalled()) GTEST_SKIP() << "SIGBUS is kept by the sanitizer (handle_sigbus=2)";
    struct Case { uint64_t slots; uint64_t slotBytes; off_t shrunkTo; };
    for (const Case c : {Case{3, 16384, 0}, Case{3, 16384, 4096}, Case{1, 4000, 4096}}) {
        const uint64_t slotBytes = c.slotBytes;
        const off_t shrunkTo = c.shrunkTo;
        CommunicationDataBuffer writer(BufferName(), true, slotBytes, c.slots, false);
        const auto data = Bytes(slotBytes, 0x5A);
        ASSERT_EQ(writer.Write(data.data(), data.size(), 1), 1);
        kel::test::PeerProcess peer("shrunk_reader", {BufferName(), std::to_string(slotBytes)});
        ASSERT_TRUE(peer.WaitForOutput("opened available 1")) << peer.Output();
        ASSERT_TRUE(Shrink(BufferName(), shrunkTo));
        std::ofstream("shrunk").put('x');
        EXPECT_TRUE(peer.WaitForOutput(" end")) << shrunkTo << ": " << peer.Output();
        const kel::test::ChildResult result = peer.Wait();
        EXPECT_TRUE(result.exited && result.exitCode == 0)
            << shrunkTo << ": signal " << result.signal << " exit " << result.exitCode;
        EXPECT_NE(peer.Output().find("read 0 available 0 open 0 end"), std::string::npos) << shrunkTo << ": " << peer.Output();
        std::remove("shrunk");
    }
}

// A fault outside every guarded mapping: an object of one page mapped two pages long, its second page touched.
int TouchAPageWithoutBacking(const std::string& name) {
    const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
    if (fd < 0 || ftruncate(fd, 4096) != 0) return 4;
    void* mapped = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    shm_unlink(("/" + name).c_str());
    if (mapped == MAP_FAILED) return 5;
    const volatile unsigned char* bytes = static_cast<const unsigned char*>(mapped);
    return bytes[4096 + 10] == 0 ? 0 : 1;
}

extern "C" void ExitOnSigbus(int) { _exit(42); }

// args[0]: a channel buffer to open (the guard is installed then); args[1]: a name for the unguarded object.
KEL_TEST_ROLE(unguarded_fault) {
    struct sigaction action {};
    action.sa_handler = ExitOnSigbus;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGBUS, &action, nullptr) != 0) return 2;
    CommunicationDataBuffer reader(args.at(0), false, 0, 0, false);
    if (!reader.isOpen()) return 3;
    TouchAPageWithoutBacking(args.at(1));
    return 0;
}

// A guard scope guards its thread's accesses for its lifetime only: afterwards a vanished page of the mapping ends
// the process as SIGBUS does (a sanitizer that handles SIGBUS itself ends it with its report).
TEST_F(ChannelBuffer, FaultsAfterAGuardScopeEndedAreNotTaken) {
    if (!kel::api::PeerMappingGuardInstalled()) GTEST_SKIP() << "SIGBUS is kept by the sanitizer (handle_sigbus=2)";
    const std::string name = "/" + IpcName() + "-scope";
    const kel::test::ChildResult result = kel::test::RunInChild([&] {
        const int fd = shm_open(name.c_str(), O_CREAT | O_RDWR, 0600);
        if (fd < 0 || ftruncate(fd, 4096) != 0) return 4;
        void* mapped = mmap(nullptr, 8192, PROT_READ, MAP_SHARED, fd, 0);
        close(fd);
        shm_unlink(name.c_str());
        if (mapped == MAP_FAILED) return 5;
        kel::api::PeerMapping mapping;
        mapping.Assign(mapped, 8192);
        { kel::api::PeerMappingGuard guard(mapping); }
        std::cout << "touching" << std::endl;
        const volatile unsigned char* bytes = static_cast<const unsigned char*>(mapped);
        const int value = bytes[4096 + 10];
        std::cout << "survived " << value << (mapping.Lost.load() ? " lost" : "") << std::endl;
        return 0;
    });
    EXPECT_NE(result.output.find("touching"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("survived"), std::string::npos) << result.output;
    EXPECT_TRUE((result.signaled && result.signal == SIGBUS) || result.output.find("BUS") != std::string::npos)
        << "signal " << result.signal << " exit " << result.exitCode << "\n" << result.output;
}

// The guard takes only faults on the channel buffers: others reach the handler installed before it, or end the
// process as SIGBUS does (a sanitizer that handles SIGBUS itself ends it with its report).
TEST_F(ChannelBuffer, FaultsOutsideTheGuardedMappingsAreHandedOn) {
    if (!kel::api::PeerMappingGuardInstalled()) GTEST_SKIP() << "SIGBUS is kept by the sanitizer (handle_sigbus=2)";
    CommunicationDataBuffer writer(BufferName(), true, 64, 2, false);
    kel::test::PeerProcess chained("unguarded_fault", {BufferName(), IpcName() + "-unguarded"});
    const kel::test::ChildResult byPrevious = chained.Wait(std::chrono::seconds(20));
    EXPECT_TRUE(byPrevious.exited) << "signal " << byPrevious.signal;
    EXPECT_EQ(byPrevious.exitCode, 42) << "the handler installed before the guard runs";

    const std::string unguarded = IpcName() + "-unguarded";
    const kel::test::ChildResult byDefault = kel::test::RunInChild([&] {
        CommunicationDataBuffer reader(BufferName(), false, 0, 0, false);
        if (!reader.isOpen()) return 3;
        std::cout << "touching" << std::endl;
        TouchAPageWithoutBacking(unguarded);
        std::cout << "survived" << std::endl;
        return 0;
    });
    EXPECT_NE(byDefault.output.find("touching"), std::string::npos) << byDefault.output;
    EXPECT_EQ(byDefault.output.find("survived"), std::string::npos) << byDefault.output;
    EXPECT_TRUE((byDefault.signaled && byDefault.signal == SIGBUS) || byDefault.output.find("BUS") != std::string::npos)
        << "signal " << byDefault.signal << " exit " << byDefault.exitCode << "\n" << byDefault.output;
}


// What the handler installed before the guard saw on each of its calls.
sigjmp_buf AfterPreviousHandler;
volatile sig_atomic_t PreviousHandlerCalls = 0;
volatile sig_atomic_t PreviousHandlerSawUsr1Blocked = 0;
volatile sig_atomic_t PreviousHandlerSawSigbusBlocked = 0;

void NotePreviousHandlerCall() {
    sigset_t blocked;
    pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
    ++PreviousHandlerCalls;
    PreviousHandlerSawUsr1Blocked = sigismember(&blocked, SIGUSR1);
    PreviousHandlerSawSigbusBlocked = sigismember(&blocked, SIGBUS);
    siglongjmp(AfterPreviousHandler, 1);  // past the faulting access
}
// A fault outside every guarded mapping, from which the previous handler jumps back here.
void FaultPastThePreviousHandler(const std::string& name) {
    if (sigsetjmp(AfterPreviousHandler, 1) == 0) TouchAPageWithoutBacking(name);
}
extern "C" void PlainPreviousHandler(int) { NotePreviousHandlerCall(); }
extern "C" void InfoPreviousHandler(int, siginfo_t*, void*) { NotePreviousHandlerCall(); }

// args[0]: a channel buffer to open (the guard is installed then); args[1]: a name for the unguarded object;
// args[2]: the previous handler's sa_flags (SA_SIGINFO, SA_RESETHAND, SA_NODEFER), args[3]: 1 to put SIGUSR1 in
// its sa_mask. Faults outside the guarded mapping twice; says what the previous handler saw after each fault.
KEL_TEST_ROLE(chained_fault) {
    struct sigaction action {};
    const int flags = static_cast<int>(std::stoul(args.at(2)));
    if ((flags & SA_SIGINFO) != 0) {
        action.sa_sigaction = InfoPreviousHandler;
    } else {
        action.sa_handler = PlainPreviousHandler;
    }
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    if (args.at(3) == "1") sigaddset(&action.sa_mask, SIGUSR1);
    if (sigaction(SIGBUS, &action, nullptr) != 0) return 2;
    CommunicationDataBuffer reader(args.at(0), false, 0, 0, false);
    if (!reader.isOpen()) return 3;
    for (int fault = 1; fault <= 2; ++fault) {
        FaultPastThePreviousHandler(args.at(1));
        std::cout << "fault " << fault << " calls " << PreviousHandlerCalls << " usr1 " << PreviousHandlerSawUsr1Blocked
                  << " sigbus " << PreviousHandlerSawSigbusBlocked << std::endl;
    }
    return 0;
}

// The handler installed before the guard gets each fault that is not the guard's as the kernel would have given it:
// with its own sa_mask and SIGBUS blocked (unless SA_NODEFER), and only once when it asked to be reset after its
// first call (SA_RESETHAND): the second fault then ends the process, as it would without the guard.
TEST_F(ChannelBuffer, FaultsHandedOnAsTheKernelWouldHaveDeliveredThem) {
    if (!kel::api::PeerMappingGuardInstalled()) GTEST_SKIP() << "SIGBUS is kept by the sanitizer (handle_sigbus=2)";
    CommunicationDataBuffer writer(BufferName(), true, 64, 2, false);
    const struct {
        const char* what;
        unsigned int flags;
        bool usr1InMask;
        const char* expected;  // the role's output
        bool endedBySigbus;
    } cases[] = {
        {"one-shot", SA_RESETHAND, false, "fault 1 calls 1 usr1 0 sigbus 1\n", true},
        {"one-shot with siginfo", SA_SIGINFO | SA_RESETHAND, false, "fault 1 calls 1 usr1 0 sigbus 1\n", true},
        {"its mask", 0, true, "fault 1 calls 1 usr1 1 sigbus 1\nfault 2 calls 2 usr1 1 sigbus 1\n", false},
        {"its mask with siginfo", SA_SIGINFO, true,
         "fault 1 calls 1 usr1 1 sigbus 1\nfault 2 calls 2 usr1 1 sigbus 1\n", false},
        {"no defer", SA_NODEFER, false, "fault 1 calls 1 usr1 0 sigbus 0\nfault 2 calls 2 usr1 0 sigbus 0\n", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kel::test::PeerProcess peer("chained_fault", {BufferName(), IpcName() + "-unguarded", std::to_string(c.flags),
                                                      c.usr1InMask ? "1" : "0"});
        const kel::test::ChildResult result = peer.Wait(std::chrono::seconds(20));
        EXPECT_EQ(peer.Output(), c.expected);
        if (c.endedBySigbus) {
            EXPECT_TRUE(result.signaled && result.signal == SIGBUS)
                << "signal " << result.signal << " exit " << result.exitCode;
        } else {
            EXPECT_TRUE(result.exited && result.exitCode == 0) << "signal " << result.signal << " exit " << result.exitCode;
        }
    }
}

}  // namespace
