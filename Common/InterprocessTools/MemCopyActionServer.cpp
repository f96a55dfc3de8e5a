// The action server of one side of a remote memory connection, which serves the peer's requests, and the table of
// the blocks it allocated for the peer.
#include "Common/InterprocessTools/internal/Deadline.h"
#include "Common/InterprocessTools/internal/MemCopyBoostTools.h"
#include "Common/InterprocessTools/internal/SharedSync.h"

#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PlatformHelpers.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/interprocess/exceptions.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kel {
namespace Interprocess {

namespace bi = boost::interprocess;

namespace {

// The action server takes ActionMutex in slices of this length so that it notices a teardown even when a
// peer that ended left the mutex locked.
constexpr long ServerLockSliceMilliseconds = 200;

// A positive decimal number from the environment variable, or fallback (with one warning per process and variable
// when it is set but not such a number).
std::uint64_t PositiveSetting(const char* variable, std::uint64_t fallback, std::atomic<bool>& warned) noexcept
{
    const char* text = std::getenv(variable);
    if (text == nullptr) {
        return fallback;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    if (errno == 0 && end != text && *end == '\0' && value > 0 && text[0] != '-') {
        return value;
    }
    if (!warned.exchange(true)) {
        try {
            ReportWarning(std::string(variable) + " is not a positive number; the default " +
                          std::to_string(fallback) + " is used");
        } catch (...) {
        }
    }
    return fallback;
}

}  // namespace

PeerMemoryBudget PeerMemoryBudget::FromEnvironment() noexcept
{
    static std::atomic<bool> bytesWarned{false};
    static std::atomic<bool> blocksWarned{false};
    PeerMemoryBudget budget;
    budget.Bytes = PositiveSetting("KELVARON_IPC_PEER_MEMORY_BYTES", DefaultBytes, bytesWarned);
    budget.Blocks = PositiveSetting("KELVARON_IPC_PEER_MEMORY_BLOCKS", DefaultBlocks, blocksWarned);
    return budget;
}

// ---------------------------------------------------------------------------------------------------------------
// Action server

bool MemCopyBoostTools::RequestIsForThisSide() const
{
    return ControlBlock->Action != static_cast<std::int32_t>(MemCopyAction::None) &&
           ControlBlock->RequesterSide == PeerOf(Side);
}

void MemCopyBoostTools::ActionServerLoop()
{
    SetThreadName(boost::this_thread::get_id(), "MemCopyActionServerThread");
    MemCopyControlBlock& block = *ControlBlock;
    while (Running) {
        try {
            SharedLock lock(block.ActionMutex);
            if (!lock.LockUntil(DeadlineAfter(ServerLockSliceMilliseconds))) {
                continue;
            }
            // One hold of the mutex serves request after request and is given back only inside the waits, so that
            // a requester woken by an answer never finds it taken again before this thread waits; the answer's wake
            // goes out as the wait gives the mutex back.
            bi::interprocess_condition* answered = nullptr;
            while (Running && lock.Owns()) {
                // Waited on in slices too, so that a stop is noticed even when the wake-up never comes; a condition
                // that fails at once is not spun on, nor is a mutex that could not be taken back.
                while (Running && !RequestIsForThisSide() && block.Presence >= 0) {
                    const auto slice = DeadlineAfter(ServerLockSliceMilliseconds);
                    const bool woken = WaitUntil(block.SideCondition[Side], lock, slice, answered);
                    answered = nullptr;
                    if (!woken && (!lock.Owns() || boost::posix_time::microsec_clock::universal_time() < slice)) {
                        lock.Unlock();
                        boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
                        break;
                    }
                }
                if (answered != nullptr) {
                    WakeAll(*answered);  // no wait came: the next request, a probe or a stop is already there
                    answered = nullptr;
                }
                if (!lock.Owns() || !Running) {
                    break;
                }
                const bool probed = block.Presence < 0;
                block.Presence = Side;
                std::atomic_thread_fence(std::memory_order_seq_cst);
                if (probed) {
                    // A process that probes joins when answered.
                    Peer = PeerPresence::Attached;
                    WakeAll(block.PresenceReply);
                }
                if (block.Action != static_cast<std::int32_t>(MemCopyAction::None) && block.RequesterSide == Side) {
                    // Our own pending request, meant for the peer: make sure the peer is woken.
                    WakeAll(block.SideCondition[PeerOf(Side)]);
                    continue;
                }
                if (RequestIsForThisSide()) {
                    try {
                        ExecuteAction();
                    } catch (...) {
                        // A callback or the table that throws fails this one request; the server goes on serving.
                        block.Result = 0;
                    }
                    block.Action = static_cast<std::int32_t>(MemCopyAction::None);
                    answered = &block.AnswerReady;
                }
            }
            if (answered != nullptr) {
                WakeAll(*answered);  // stopped right after an answer
            }
        } catch (const std::exception& error) {
            // A lock error of the segment; nothing may escape the thread, that would end the process.
            ReportWarning(std::string("Remote memory action server: ") + error.what());
            boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
        }
    }
}

MemCopyBoostTools::AllocatedTable::const_iterator MemCopyBoostTools::FindEnclosingBlock(std::uint64_t address,
                                                                                        std::uint64_t length) const
{
    auto next = AllocatedMemory.upper_bound(static_cast<std::uintptr_t>(address));
    if (next == AllocatedMemory.begin()) {
        return AllocatedMemory.end();
    }
    const auto block = std::prev(next);
    const std::uint64_t offset = address - block->first;  // address >= block start here
    const std::uint64_t size = block->second.Size;
    if (block->second.PeerReleased || offset > size || length > size - offset) {
        return AllocatedMemory.end();
    }
    return block;
}

// Runs the peer's pending request with ActionMutex held. Addresses and lengths come from the peer and are
// trusted only after they were found inside a block of our own table and inside the mapped buffer.
void MemCopyBoostTools::ExecuteAction()
{
    MemCopyControlBlock& block = *ControlBlock;
    const unsigned int tag = LoadTag(block);
    switch (static_cast<MemCopyAction>(block.Action)) {
    case MemCopyAction::Allocate: {
        const std::uint64_t size = block.Length;
        block.AllocatedAddress = 0;
        block.Result = 0;
        if (size > MaxAllocationSize) {
            break;
        }
        {
            // Only this thread adds to the table, so what is within the budget now still is after the malloc.
            boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
            if (AllocatedMemory.size() >= Budget.Blocks || size > Budget.Bytes - AllocatedBytes) {
                break;
            }
        }
        void* memory = std::malloc(size == 0 ? 1 : static_cast<std::size_t>(size));
        if (memory == nullptr) {
            break;
        }
        {
            boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
            AllocatedMemory[reinterpret_cast<std::uintptr_t>(memory)] =
                AllocatedMemorySlot{size, boost::posix_time::microsec_clock::universal_time()};
            AllocatedBytes += size;
        }
        block.AllocatedAddress = reinterpret_cast<std::uintptr_t>(memory);
        if (Callbacks.Allocate) {
            Callbacks.Allocate(memory, static_cast<unsigned long>(size), tag);
        }
        block.Result = 1;
        break;
    }
    case MemCopyAction::Free: {
        void* memory = reinterpret_cast<void*>(static_cast<std::uintptr_t>(block.AddressToFree));
        block.Result = FreeTableBlock(memory, true) ? 1 : 0;
        break;
    }
    case MemCopyAction::CopyTo: {
        const std::uint64_t destination = block.CopyToDestination;
        const std::uint64_t length = block.Length;
        block.Result = 0;
        if (length > BufferCapacity) {
            break;
        }
        {
            boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
            if (FindEnclosingBlock(destination, length) == AllocatedMemory.end()) {
                break;
            }
            std::memcpy(reinterpret_cast<void*>(static_cast<std::uintptr_t>(destination)), Buffer,
                        static_cast<std::size_t>(length));
        }
        if (Callbacks.CopyTo) {
            Callbacks.CopyTo(reinterpret_cast<void*>(static_cast<std::uintptr_t>(destination)),
                             static_cast<unsigned long>(length), tag);
        }
        block.Result = 1;
        break;
    }
    case MemCopyAction::CopyFrom: {
        const std::uint64_t source = block.CopyFromSource;
        const std::uint64_t length = block.Length;
        block.Result = 0;
        if (length > BufferCapacity) {
            break;
        }
        {
            boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
            if (FindEnclosingBlock(source, length) == AllocatedMemory.end()) {
                break;
            }
            std::memcpy(Buffer, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(source)),
                        static_cast<std::size_t>(length));
        }
        if (Callbacks.CopyFrom) {
            Callbacks.CopyFrom(reinterpret_cast<void*>(static_cast<std::uintptr_t>(source)),
                               static_cast<unsigned long>(length), tag);
        }
        block.Result = 1;
        break;
    }
    case MemCopyAction::Ping:
        if (Callbacks.Ping) {
            Callbacks.Ping(tag);
        }
        block.Result = 1;
        break;
    case MemCopyAction::Disconnect:
        block.Result = 1;
        if (Callbacks.Disconnect) {
            Callbacks.Disconnect(tag);
        }
        RemoveSegmentOnExit = true;
        Peer = PeerPresence::Left;
        // A peer that goes can free nothing any more.
        ReleasePeerBlocks();
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Local table

unsigned long MemCopyBoostTools::GetLocalAllocatedMemorySize(void* block)
{
    boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
    const auto entry = AllocatedMemory.find(reinterpret_cast<std::uintptr_t>(block));
    return entry == AllocatedMemory.end() ? 0 : static_cast<unsigned long>(entry->second.Size);
}

std::size_t MemCopyBoostTools::GetLocalAllocatedBlockCount()
{
    boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
    return AllocatedMemory.size();
}

OperationStatus MemCopyBoostTools::FreeExternallyAllocatedMemory(void* block) { return FreeTableBlock(block, false); }

bool MemCopyBoostTools::ClaimExternallyAllocatedMemory(void* block, std::uint64_t size)
{
    boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
    const auto entry = AllocatedMemory.find(reinterpret_cast<std::uintptr_t>(block));
    if (entry == AllocatedMemory.end() || entry->second.Size != size || entry->second.Claimed) {
        return false;
    }
    entry->second.Claimed = true;
    return true;
}

bool MemCopyBoostTools::UnclaimExternallyAllocatedMemory(void* block)
{
    {
        boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
        const auto entry = AllocatedMemory.find(reinterpret_cast<std::uintptr_t>(block));
        if (entry == AllocatedMemory.end() || !entry->second.Claimed) {
            return false;
        }
        if (!entry->second.PeerReleased) {
            entry->second.Claimed = false;
            return true;
        }
        EraseEntry(entry);
    }
    FreeRemovedBlock(block);
    return true;
}

// GCC 12 reports the address handed to Callbacks.FreeAfter as a use after free (-Wuse-after-free), although
// only the number is passed on and never dereferenced.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
OperationStatus MemCopyBoostTools::FreeTableBlock(void* block, bool peerRequest)
{
    {
        boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
        const auto entry = AllocatedMemory.find(reinterpret_cast<std::uintptr_t>(block));
        if (entry == AllocatedMemory.end() || (peerRequest && entry->second.PeerReleased)) {
            return OperationStatus::Failed;
        }
        if (peerRequest && entry->second.Claimed) {
            // Still read by a local owner: freed when the owner lets go. For the peer the block is gone now.
            entry->second.PeerReleased = true;
            return OperationStatus::Success;
        }
        // Removed under the lock, so exactly one caller frees the block.
        EraseEntry(entry);
    }
    FreeRemovedBlock(block);
    return OperationStatus::Success;
}

void MemCopyBoostTools::FreeRemovedBlock(void* block)
{
    const unsigned int tag = ControlBlock != nullptr ? LoadTag(*ControlBlock) : 0;
    if (Callbacks.FreeBefore) {
        Callbacks.FreeBefore(block, tag);
    }
    // Kept as a number: after the free the address is only a value handed to the callback.
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
    std::free(block);
    if (Callbacks.FreeAfter) {
        Callbacks.FreeAfter(reinterpret_cast<void*>(address), tag);
    }
}
#pragma GCC diagnostic pop

void MemCopyBoostTools::FreeTable()
{
    boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
    for (const auto& entry : AllocatedMemory) {
        std::free(reinterpret_cast<void*>(entry.first));
    }
    AllocatedMemory.clear();
    AllocatedBytes = 0;
}

void MemCopyBoostTools::ReleasePeerBlocks()
{
    std::vector<void*> unclaimed;
    {
        boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
        for (auto entry = AllocatedMemory.begin(); entry != AllocatedMemory.end();) {
            if (entry->second.Claimed) {
                entry->second.PeerReleased = true;
                ++entry;
            } else {
                unclaimed.push_back(reinterpret_cast<void*>(entry->first));
                EraseEntry(entry++);
            }
        }
    }
    for (void* block : unclaimed) {
        FreeRemovedBlock(block);
    }
}

void MemCopyBoostTools::EraseEntry(AllocatedTable::iterator entry)
{
    AllocatedBytes -= entry->second.Size;
    AllocatedMemory.erase(entry);
}

}  // namespace Interprocess
}  // namespace kel
