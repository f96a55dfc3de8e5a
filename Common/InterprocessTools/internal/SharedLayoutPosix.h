// x86-64 Linux: Boost.Interprocess's process-shared mutex is a pthread_mutex_t (40 bytes), its condition a
// pthread_cond_t (48 bytes), both 8-byte aligned. Included through SharedLayout.h only.
#pragma once

#include <cstddef>

namespace kel {
namespace Interprocess {
namespace SharedLayout {

constexpr std::size_t MutexSize = 40;
constexpr std::size_t ConditionSize = 48;

// interprocess_sharable_mutex: control word, (gap), its own mutex, first gate, second gate.
namespace SharableMutex {
constexpr std::size_t Control = 0;
constexpr std::size_t Mutex = 8;
constexpr std::size_t FirstGate = 48;
constexpr std::size_t SecondGate = 96;
constexpr std::size_t Size = 144;
}  // namespace SharableMutex

// The remote memory control block (MemCopyControlBlock.h).
namespace ControlBlock {
constexpr std::size_t SpareMutex = 8;
constexpr std::size_t ActionMutex = 48;
constexpr std::size_t SideCondition = 88;
constexpr std::size_t RequesterMutex = 184;
constexpr std::size_t AnswerReady = 224;
constexpr std::size_t PresenceReply = 272;
constexpr std::size_t Action = 320;
constexpr std::size_t Reserved = 324;
constexpr std::size_t RequesterSide = 328;
constexpr std::size_t CopyToDestination = 336;
constexpr std::size_t CopyFromSource = 344;
constexpr std::size_t AllocatedAddress = 352;
constexpr std::size_t AddressToFree = 360;
constexpr std::size_t Tag = 368;
constexpr std::size_t Length = 376;
constexpr std::size_t Result = 384;
constexpr std::size_t Size = 392;  // where the bounce buffer starts
}  // namespace ControlBlock

// A channel buffer's header and slots (CommunicationDataBufferLayout.h).
namespace ChannelBuffer {
constexpr std::size_t ElementCount = 40;
constexpr std::size_t ElementSize = 44;
constexpr std::size_t LastWrittenIndex = 48;
constexpr std::size_t HeaderSize = 52;
constexpr std::size_t SlotDataSize = 144;
constexpr std::size_t SlotFrameId = 148;
constexpr std::size_t SlotSize = 156;
}  // namespace ChannelBuffer

}  // namespace SharedLayout
}  // namespace Interprocess
}  // namespace kel
