// The control block at the start of a remote memory segment, shared with the peer process (which may be built
// from other sources), so its layout is fixed to the byte. Native byte order; offsets on x86-64 Linux and, where
// they differ, on x64 Windows (SharedLayout.h holds both tables):
//
//   Linux  Windows  size (Linux/Windows)  field
//     0       0     4                     Presence           int32   -1 written by a probe; an action server
//                                                                    writes its side when it wakes
//     4       4     4                     (padding)
//     8       8     40/4                  SpareMutex         process-shared mutex, initialised by the creator,
//                                                            never locked
//    48      12     40/4                  ActionMutex        guards Presence during a probe, every field from
//                                                            Action on, and the buffer
//    88      16     48/12                 SideCondition[0]   wakes the action server of side 0
//   136      28     48/12                 SideCondition[1]   wakes the action server of side 1
//   184      40     40/4                  RequesterMutex     held by a requester for a whole request (one
//                                                            request per segment at a time)
//   224      44     48/12                 AnswerReady        signalled by an action server after each action
//   272      56     48/12                 PresenceReply      broadcast by an action server that answers a probe
//   320      68     4                     Action             MemCopyAction of the pending request, 0 when none
//   324      72     4                     Reserved           -1 from creation on; not read
//   328      76     4                     RequesterSide      side of the process that posted the last request
//   332      80     4                     (padding)
//     -      84     4                     (alignment gap of the next field, Windows only)
//   336      88     8                     CopyToDestination  address in the serving process where a CopyTo
//                                                            chunk goes
//   344      96     8                     CopyFromSource     address in the serving process a CopyFrom chunk is
//                                                            read from
//   352     104     8                     AllocatedAddress   address of the block an Allocate produced in the
//                                                            serving process
//   360     112     8                     AddressToFree      address of the block a Free names
//   368     120     4                     Tag                the requester's tag
//   372     124     4                     (padding)
//   376     128     8                     Length             Allocate: requested size; CopyTo/CopyFrom: bytes of
//                                                            the current chunk
//   384     136     1                     Result             0 set by the requester, 1 by the server when the
//                                                            action succeeded
//   385     137     7                     (padding)
//   392     144                           bounce buffer
//
// Mutexes and conditions are Boost.Interprocess's process-shared ones: on Linux a pthread_mutex_t and a
// pthread_cond_t with the process-shared attribute, on Windows Boost's spin emulation (one and three 32-bit
// words). Addresses are raw pointer values of the serving process.
#pragma once

#include "Common/InterprocessTools/internal/SharedLayout.h"

#include <boost/interprocess/sync/interprocess_condition.hpp>
#include <boost/interprocess/sync/interprocess_mutex.hpp>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace kel {
namespace Interprocess {

enum class MemCopyAction : std::int32_t {
    None = 0,
    Allocate = 1,
    Free = 2,
    CopyTo = 3,
    CopyFrom = 4,
    Ping = 5,
    Disconnect = 6,
};

// Constructed in place by the creating side over the zero-filled segment; the joining side only maps it.
struct MemCopyControlBlock {
    std::int32_t Presence = 0;
    std::int32_t PaddingAfterPresence = 0;
    boost::interprocess::interprocess_mutex SpareMutex;
    boost::interprocess::interprocess_mutex ActionMutex;
    boost::interprocess::interprocess_condition SideCondition[2];
    boost::interprocess::interprocess_mutex RequesterMutex;
    boost::interprocess::interprocess_condition AnswerReady;
    boost::interprocess::interprocess_condition PresenceReply;
    std::int32_t Action = 0;
    std::int32_t Reserved = -1;
    std::int32_t RequesterSide = 0;
    std::int32_t PaddingAfterRequesterSide = 0;
    std::uint64_t CopyToDestination = 0;
    std::uint64_t CopyFromSource = 0;
    std::uint64_t AllocatedAddress = 0;
    std::uint64_t AddressToFree = 0;
    std::uint32_t Tag = 0;
    std::uint32_t PaddingAfterTag = 0;
    std::uint64_t Length = 0;
    std::uint8_t Result = 0;
    std::uint8_t PaddingAfterResult[7] = {};
};

constexpr std::size_t MemCopyControlBlockSize = SharedLayout::ControlBlock::Size;

// Tag is written by a requester under the request locks, but a side that frees a block of its own table reads it
// without them (its free callbacks get the tag of whatever request is in hand): both go through relaxed atomics.
inline void StoreTag(MemCopyControlBlock& block, std::uint32_t tag)
{
    __atomic_store_n(&block.Tag, tag, __ATOMIC_RELAXED);
}

inline std::uint32_t LoadTag(const MemCopyControlBlock& block)
{
    return __atomic_load_n(&block.Tag, __ATOMIC_RELAXED);
}

namespace ControlBlockLayout = SharedLayout::ControlBlock;
static_assert(sizeof(boost::interprocess::interprocess_mutex) == SharedLayout::MutexSize,
              "the peer expects Boost's process-shared mutex of this platform");
static_assert(sizeof(boost::interprocess::interprocess_condition) == SharedLayout::ConditionSize,
              "the peer expects Boost's process-shared condition of this platform");
static_assert(std::is_standard_layout<MemCopyControlBlock>::value,
              "the control block is shared with another process and addressed by byte offsets");
static_assert(sizeof(MemCopyControlBlock) == MemCopyControlBlockSize, "the bounce buffer follows the control block");
static_assert(offsetof(MemCopyControlBlock, Presence) == 0, "control block layout");
static_assert(offsetof(MemCopyControlBlock, SpareMutex) == ControlBlockLayout::SpareMutex, "control block layout");
static_assert(offsetof(MemCopyControlBlock, ActionMutex) == ControlBlockLayout::ActionMutex, "control block layout");
static_assert(offsetof(MemCopyControlBlock, SideCondition) == ControlBlockLayout::SideCondition,
              "control block layout");
static_assert(offsetof(MemCopyControlBlock, RequesterMutex) == ControlBlockLayout::RequesterMutex,
              "control block layout");
static_assert(offsetof(MemCopyControlBlock, AnswerReady) == ControlBlockLayout::AnswerReady, "control block layout");
static_assert(offsetof(MemCopyControlBlock, PresenceReply) == ControlBlockLayout::PresenceReply,
              "control block layout");
static_assert(offsetof(MemCopyControlBlock, Action) == ControlBlockLayout::Action, "control block layout");
static_assert(offsetof(MemCopyControlBlock, Reserved) == ControlBlockLayout::Reserved, "control block layout");
static_assert(offsetof(MemCopyControlBlock, RequesterSide) == ControlBlockLayout::RequesterSide,
              "control block layout");
static_assert(offsetof(MemCopyControlBlock, CopyToDestination) == ControlBlockLayout::CopyToDestination,
              "control block layout");
static_assert(offsetof(MemCopyControlBlock, CopyFromSource) == ControlBlockLayout::CopyFromSource,
              "control block layout");
static_assert(offsetof(MemCopyControlBlock, AllocatedAddress) == ControlBlockLayout::AllocatedAddress,
              "control block layout");
static_assert(offsetof(MemCopyControlBlock, AddressToFree) == ControlBlockLayout::AddressToFree,
              "control block layout");
static_assert(offsetof(MemCopyControlBlock, Tag) == ControlBlockLayout::Tag, "control block layout");
static_assert(offsetof(MemCopyControlBlock, Length) == ControlBlockLayout::Length, "control block layout");
static_assert(offsetof(MemCopyControlBlock, Result) == ControlBlockLayout::Result, "control block layout");

}  // namespace Interprocess
}  // namespace kel
