// Byte layout of a channel buffer, filled by the control application and read by the library (native
// little-endian numbers, no padding anywhere). Offsets on x86-64 Linux, then on x64 Windows, where Boost 1.74's
// locks are its spin emulation (SharedLayout.h holds both tables):
//
//   Linux  Windows
//   0      0                header (52 / 16 bytes)
//     0      0   40/4  process-shared mutex (Boost.Interprocess interprocess_mutex); guards LastWrittenIndex
//    40      4      4  int32 ElementCount      number of slots
//    44      8      4  int32 ElementSize       bytes of each data area
//    48     12      4  int32 LastWrittenIndex  slot written last, -1 before the first write
//   52     16                ElementCount slots (156 / 44 bytes each)
//     0      0 144/32  process-shared reader/writer lock (interprocess_sharable_mutex: control word, mutex, two
//                      conditions)
//   144     32      4  int32 DataSize          bytes held in the slot's data area
//   148     36      8  int64 FrameId           frame whose data the slot holds, -1 while it holds none; the writer
//                                              sets -1 before it rewrites the slot or takes its lock over from a
//                                              stalled reader, which is how a resumed reader learns that its hold
//                                              is void
//   header + slot size x ElementCount   ElementCount data areas of ElementSize bytes, area i belongs to slot i
//
// The creator sizes the object (ElementSize + slot size) x ElementCount + slot size bytes: slot size - header size
// bytes (104 / 28) remain past the last data area. The locks are placed where the layout puts them, which on
// Linux is not their natural 8-byte alignment; x86-64 and the process-shared POSIX primitives accept that. On
// Windows every lock word is 4-byte aligned, as Boost's atomic operations on them want.
//
// The structs hold the locks as raw storage, so they are plain data that can be packed and checked with
// offsetof; the locks themselves are built in place by the creator and reached through the accessors.
#pragma once

#include "Common/InterprocessTools/internal/SharedLayout.h"

#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kel {
namespace api {
namespace layout {

namespace platform = kel::Interprocess::SharedLayout;

constexpr std::size_t HeaderSize = platform::ChannelBuffer::HeaderSize;
constexpr std::size_t SlotSize = platform::ChannelBuffer::SlotSize;
// Bytes the creator adds past the last data area (the object is (ElementSize + SlotSize) x ElementCount + SlotSize).
constexpr std::size_t TrailingSize = SlotSize - HeaderSize;

static_assert(sizeof(boost::interprocess::interprocess_mutex) == platform::MutexSize,
              "the header's mutex is Boost's process-shared mutex of this platform, as the control application has it");
static_assert(sizeof(boost::interprocess::interprocess_sharable_mutex) == platform::SharableMutex::Size,
              "a slot's lock is Boost 1.74's sharable mutex of this platform, as the control application has it");
static_assert(sizeof(boost::interprocess::interprocess_condition) == platform::ConditionSize,
              "a gate of the slot lock is Boost's process-shared condition of this platform");

#pragma pack(push, 1)
struct CommunicationDataBufferHeader {
    unsigned char MutexStorage[platform::MutexSize];
    int32_t ElementCount;
    int32_t ElementSize;
    int32_t LastWrittenIndex;

    boost::interprocess::interprocess_mutex& Mutex()
    {
        return *reinterpret_cast<boost::interprocess::interprocess_mutex*>(MutexStorage);
    }
};

// A slot's lock as Boost 1.74 lays out interprocess_sharable_mutex (offsets Linux / Windows):
//     0 /  0   4      control word: bit 0 exclusive holder present, bits 1-31 number of shared holders
//     8 /  4   40/4   the lock's own mutex (interprocess_mutex), guards the control word (Linux: after a 4-byte
//                     alignment gap)
//    48 /  8   48/12  first gate (interprocess_condition): waiters for the exclusive bit to clear
//    96 / 20   48/12  second gate: the exclusive holder waiting for the shared holders to leave
// Readers take and give back their shared hold through these fields under the lock's own mutex (the same steps
// as Boost's try_lock_sharable and unlock_sharable), so that a release can check first that its hold still exists.
struct SlotLockWords {
    uint32_t Control;
    unsigned char Rest[platform::SharableMutex::Size - sizeof(uint32_t)];

    static constexpr uint32_t ExclusiveBit = 1u;
    static constexpr uint32_t MaxShared = 0x7fffffffu;
    bool Exclusive() const { return (Control & ExclusiveBit) != 0; }
    uint32_t Shared() const { return Control >> 1; }
    void Set(bool exclusive, uint32_t shared) { Control = (shared << 1) | (exclusive ? ExclusiveBit : 0u); }

    boost::interprocess::interprocess_mutex& Mutex()
    {
        return *reinterpret_cast<boost::interprocess::interprocess_mutex*>(At(platform::SharableMutex::Mutex));
    }
    boost::interprocess::interprocess_condition& FirstGate()
    {
        return *reinterpret_cast<boost::interprocess::interprocess_condition*>(At(platform::SharableMutex::FirstGate));
    }
    boost::interprocess::interprocess_condition& SecondGate()
    {
        return *reinterpret_cast<boost::interprocess::interprocess_condition*>(At(platform::SharableMutex::SecondGate));
    }

private:
    unsigned char* At(std::size_t offset) { return reinterpret_cast<unsigned char*>(this) + offset; }
};

struct CommunicationDataBufferSlot {
    unsigned char LockStorage[platform::SharableMutex::Size];
    int32_t DataSize;
    int64_t FrameId;

    boost::interprocess::interprocess_sharable_mutex& Lock()
    {
        return *reinterpret_cast<boost::interprocess::interprocess_sharable_mutex*>(LockStorage);
    }
    SlotLockWords& LockWords() { return *reinterpret_cast<SlotLockWords*>(LockStorage); }
};
#pragma pack(pop)

static_assert(sizeof(SlotLockWords) == platform::SharableMutex::Size && offsetof(SlotLockWords, Control) == 0 &&
                  platform::SharableMutex::Control == 0,
              "the slot lock's control word where Boost 1.74's interprocess_sharable_mutex has it");
static_assert(platform::SharableMutex::Mutex + platform::MutexSize <= platform::SharableMutex::FirstGate &&
                  platform::SharableMutex::FirstGate + platform::ConditionSize == platform::SharableMutex::SecondGate &&
                  platform::SharableMutex::SecondGate + platform::ConditionSize == platform::SharableMutex::Size,
              "the slot lock's mutex and gates follow one another as in Boost 1.74's interprocess_sharable_mutex");

static_assert(sizeof(CommunicationDataBufferHeader) == HeaderSize, "the header's size");
static_assert(offsetof(CommunicationDataBufferHeader, ElementCount) == platform::ChannelBuffer::ElementCount,
              "ElementCount after the mutex");
static_assert(offsetof(CommunicationDataBufferHeader, ElementSize) == platform::ChannelBuffer::ElementSize,
              "ElementSize after ElementCount");
static_assert(offsetof(CommunicationDataBufferHeader, LastWrittenIndex) == platform::ChannelBuffer::LastWrittenIndex,
              "LastWrittenIndex after ElementSize");
static_assert(sizeof(CommunicationDataBufferSlot) == SlotSize, "a slot's size");
static_assert(offsetof(CommunicationDataBufferSlot, DataSize) == platform::ChannelBuffer::SlotDataSize,
              "DataSize after the slot's lock");
static_assert(offsetof(CommunicationDataBufferSlot, FrameId) == platform::ChannelBuffer::SlotFrameId,
              "FrameId after DataSize");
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
static_assert(CreatedSize(5, 100) == RequiredSize(5, 100) + TrailingSize,
              "slot size - header size bytes past the last data area");

}  // namespace layout
}  // namespace api
}  // namespace kel
