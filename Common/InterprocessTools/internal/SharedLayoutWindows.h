// x64 Windows: Boost.Interprocess 1.74 builds its process-shared mutex and condition from its spin emulation: the
// mutex is one 32-bit word (0 free, 1 held), the condition three (its own entry mutex, the pending command, the
// number of waiters), all 4-byte aligned. The structures keep the fields and the order of the Linux build; the
// offsets follow from the smaller objects. Included through SharedLayout.h only.
#pragma once

#include <cstddef>

namespace kel {
namespace Interprocess {
namespace SharedLayout {

constexpr std::size_t MutexSize = 4;
constexpr std::size_t ConditionSize = 12;

// interprocess_sharable_mutex: control word, its own mutex, first gate, second gate (no gap: all 4-byte aligned).
namespace SharableMutex {
constexpr std::size_t Control = 0;
constexpr std::size_t Mutex = 4;
constexpr std::size_t FirstGate = 8;
constexpr std::size_t SecondGate = 20;
constexpr std::size_t Size = 32;
}  // namespace SharableMutex

// The remote memory control block (MemCopyControlBlock.h); 84-87 is the gap before the first 8-byte field.
namespace ControlBlock {
constexpr std::size_t SpareMutex = 8;
constexpr std::size_t ActionMutex = 12;
constexpr std::size_t SideCondition = 16;
constexpr std::size_t RequesterMutex = 40;
constexpr std::size_t AnswerReady = 44;
constexpr std::size_t PresenceReply = 56;
constexpr std::size_t Action = 68;
constexpr std::size_t Reserved = 72;
constexpr std::size_t RequesterSide = 76;
constexpr std::size_t CopyToDestination = 88;
constexpr std::size_t CopyFromSource = 96;
constexpr std::size_t AllocatedAddress = 104;
constexpr std::size_t AddressToFree = 112;
constexpr std::size_t Tag = 120;
constexpr std::size_t Length = 128;
constexpr std::size_t Result = 136;
constexpr std::size_t Size = 144;  // where the bounce buffer starts
}  // namespace ControlBlock

// A channel buffer's header and slots (CommunicationDataBufferLayout.h).
namespace ChannelBuffer {
constexpr std::size_t ElementCount = 4;
constexpr std::size_t ElementSize = 8;
constexpr std::size_t LastWrittenIndex = 12;
constexpr std::size_t HeaderSize = 16;
constexpr std::size_t SlotDataSize = 32;
constexpr std::size_t SlotFrameId = 36;
constexpr std::size_t SlotSize = 44;
}  // namespace ChannelBuffer

}  // namespace SharedLayout
}  // namespace Interprocess
}  // namespace kel
