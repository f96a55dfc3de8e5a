// Byte layout of a channel buffer, filled by the control application and read by the library (x86-64 Linux,
// native little-endian numbers, no padding anywhere):
//
//   0                      header (52 bytes)
//     0   40  process-shared mutex (Boost.Interprocess interprocess_mutex); guards LastWrittenIndex
//    40    4  int32 ElementCount      number of slots
//    44    4  int32 ElementSize       bytes of each data area
//    48    4  int32 LastWrittenIndex  slot written last, -1 before the first write
//   52                     ElementCount slots (156 bytes each)
//     0  144  process-shared reader/writer lock (interprocess_sharable_mutex: control word, mutex, two conditions)
//   144    4  int32 DataSize          bytes held in the slot's data area
//   148    8  int64 FrameId           frame whose data the slot holds, -1 while it holds none; the writer sets
//                                     -1 before it rewrites the slot or takes its lock over from a stalled
//                                     reader, which is how a resumed reader learns that its hold is void
//   52 + 156 x ElementCount   ElementCount data areas of ElementSize bytes, area i belongs to slot i
//
// The creator sizes the object (ElementSize + 156) x ElementCount + 156 bytes: 104 bytes remain past the last
// data area. The locks are placed where the layout puts them, which is not their natural 8-byte alignment;
// x86-64 and the process-shared POSIX primitives accept that.
//
// The structs hold the locks as raw storage, so they are plain data that can be packed and checked with
// offsetof; the locks themselves are built in place by the creator and reached through the accessors.
#pragma once

#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kel {
namespace api {
namespace layout {

constexpr std::size_t HeaderSize = 52;
constexpr std::size_t SlotSize = 156;
// Bytes the creator adds past the last data area (the object is (ElementSize + 156) x ElementCount + 156).
constexpr std::size_t TrailingSize = SlotSize - HeaderSize;

static_assert(sizeof(boost::interprocess::interprocess_mutex) == 40,
              "the header's mutex is a 40-byte process-shared POSIX mutex, as the control application has it");
static_assert(sizeof(boost::interprocess::interprocess_sharable_mutex) == 144,
              "a slot's lock is Boost 1.74's 144-byte sharable mutex, as the control application has it");

#pragma pack(push, 1)
struct CommunicationDataBufferHeader {
    unsigned char MutexStorage[40];
    int32_t ElementCount;
    int32_t ElementSize;
    int32_t LastWrittenIndex;

    boost::interprocess::interprocess_mutex& Mutex()
    {
        return *reinterpret_cast<boost::interprocess::interprocess_mutex*>(MutexStorage);
    }
};

// A slot's lock as Boost 1.74 lays out interprocess_sharable_mutex:
//     0    4  control word: bit 0 exclusive holder present, bits 1-31 number of shared holders
//     4    4  (alignment gap)
//     8   40  the lock's own mutex (interprocess_mutex), guards the control word
//    48   48  first gate (interprocess_condition): waiters for the exclusive bit to clear
//    96   48  second gate: the exclusive holder waiting for the shared holders to leave
// Readers take and give back their shared hold through these fields under the lock's own mutex (the same steps
// as Boost's try_lock_sharable and unlock_sharable), so that a release can check first that its hold still exists.
struct SlotLockWords {
    uint32_t Control;
    uint32_t Gap;
    unsigned char MutexStorage[40];
    unsigned char FirstGateStorage[48];
    unsigned char SecondGateStorage[48];

    static constexpr uint32_t ExclusiveBit = 1u;
    static constexpr uint32_t MaxShared = 0x7fffffffu;
    bool Exclusive() const { return (Control & ExclusiveBit) != 0; }
    uint32_t Shared() const { return Control >> 1; }
    void Set(bool exclusive, uint32_t shared) { Control = (shared << 1) | (exclusive ? ExclusiveBit : 0u); }

    boost::interprocess::interprocess_mutex& Mutex()
    {
        return *reinterpret_cast<boost::interprocess::interprocess_mutex*>(MutexStorage);
    }
    boost::interprocess::interprocess_condition& FirstGate()
    {
        return *reinterpret_cast<boost::interprocess::interprocess_condition*>(FirstGateStorage);
    }
    boost::interprocess::interprocess_condition& SecondGate()
    {
        return *reinterpret_cast<boost::interprocess::interprocess_condition*>(SecondGateStorage);
    }
};

struct CommunicationDataBufferSlot {
    unsigned char LockStorage[144];
    int32_t DataSize;
    int64_t FrameId;

    boost::interprocess::interprocess_sharable_mutex& Lock()
    {
        return *reinterpret_cast<boost::interprocess::interprocess_sharable_mutex*>(LockStorage);
    }
    SlotLockWords& LockWords() { return *reinterpret_cast<SlotLockWords*>(LockStorage); }
};
#pragma pack(pop)

static_assert(sizeof(SlotLockWords) == 144 && offsetof(SlotLockWords, MutexStorage) == 8 &&
                  offsetof(SlotLockWords, FirstGateStorage) == 48 && offsetof(SlotLockWords, SecondGateStorage) == 96,
              "the slot lock's fields where Boost 1.74's interprocess_sharable_mutex has them");
static_assert(sizeof(boost::interprocess::interprocess_condition) == 48,
              "a gate of the slot lock is a 48-byte process-shared POSIX condition");

static_assert(sizeof(CommunicationDataBufferHeader) == HeaderSize, "the header is 52 bytes");
static_assert(offsetof(CommunicationDataBufferHeader, ElementCount) == 40, "ElementCount at byte 40");
static_assert(offsetof(CommunicationDataBufferHeader, ElementSize) == 44, "ElementSize at byte 44");
static_assert(offsetof(CommunicationDataBufferHeader, LastWrittenIndex) == 48, "LastWrittenIndex at byte 48");
static_assert(sizeof(CommunicationDataBufferSlot) == SlotSize, "a slot is 156 bytes");
static_assert(offsetof(CommunicationDataBufferSlot, DataSize) == 144, "DataSize at byte 144 of a slot");
static_assert(offsetof(CommunicationDataBufferSlot, FrameId) == 148, "FrameId at byte 148 of a slot");
static_assert(std::is_standard_layout<CommunicationDataBufferHeader>::value &&
                  std::is_standard_layout<CommunicationDataBufferSlot>::value,
              "the header and the slots have a fixed byte layout shared with the control application");
static_assert(std::is_trivially_copyable<CommunicationDataBufferHeader>::value &&
                  std::is_trivially_copyable<CommunicationDataBufferSlot>::value,
              "header and slots are plain data in shared memory: no pointers, no virtual table");

// Bytes a channel buffer of count slots of size bytes needs: header, slots and data areas.
constexpr uint64_t RequiredSize(uint64_t count, uint64_t size) { return HeaderSize + count * (SlotSize + size); }
// The object size the creator gives it.
constexpr uint64_t CreatedSize(uint64_t count, uint64_t size) { return (size + SlotSize) * count + SlotSize; }
static_assert(CreatedSize(5, 100) == RequiredSize(5, 100) + TrailingSize, "104 bytes past the last data area");

}  // namespace layout
}  // namespace api
}  // namespace kel
