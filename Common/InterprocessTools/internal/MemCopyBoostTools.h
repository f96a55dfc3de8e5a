// One process's side of a remote memory connection: set-up and teardown of the shared segment and the presence
// probe (MemCopySegment.cpp), the action server and the table of blocks allocated for the peer
// (MemCopyActionServer.cpp), the requests (MemCopyRequests.cpp). Owned by MemCopy; the action-server thread shares
// ownership so that a thread that cannot be stopped never outlives its state.
#pragma once

#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "Common/InterprocessTools/OperationStatus.h"
#include "Common/InterprocessTools/internal/MemCopyControlBlock.h"
#include "Common/InterprocessTools/internal/SharedSync.h"
#include "Common/InterprocessTools/internal/ShmObjectIdentity.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace kel {
namespace Interprocess {

// What one peer may hold allocated in this process through one connection at a time; an Allocate beyond it is
// answered with failure. Settings: KELVARON_IPC_PEER_MEMORY_BYTES (default 4 GiB) and
// KELVARON_IPC_PEER_MEMORY_BLOCKS (default 4096), decimal, read when a connection is made; a value that is not a
// positive number falls back to the default with one warning per process.
struct PeerMemoryBudget {
    static constexpr std::uint64_t DefaultBytes = std::uint64_t(4) << 30;
    static constexpr std::uint64_t DefaultBlocks = 4096;
    std::uint64_t Bytes = DefaultBytes;
    std::uint64_t Blocks = DefaultBlocks;
    // The settings as the environment gives them now. Never throws.
    static PeerMemoryBudget FromEnvironment() noexcept;
};

class MemCopyBoostTools : public std::enable_shared_from_this<MemCopyBoostTools> {
public:
    struct AllocatedMemorySlot {
        std::uint64_t Size = 0;
        boost::posix_time::ptime AllocationTime;  // recorded, not read
        // Held by a local owner (a request served from it, an answer read in place): a Free of the peer only
        // marks it, and it is freed when the owner lets go.
        bool Claimed = false;
        // The peer let go of a claimed block: it may no longer copy into or out of it or free it again.
        bool PeerReleased = false;
    };

    // Largest block the action server allocates for its peer; larger requests are refused.
    static constexpr std::uint64_t MaxAllocationSize = std::uint64_t(1) << 30;
    // How long a set-up waits for the set-up lock before treating its holder as gone.
    static constexpr long SetupLockWaitMilliseconds = 500;
    // How long the presence probe waits for an action server to answer, and how long its thread may take: the
    // answer's wait and the moment it may take to get the mutex back, so that a probe that ends by its deadline is
    // never abandoned.
    static constexpr long ProbeAnswerMilliseconds = 200;
    static constexpr long ProbeThreadMilliseconds = ProbeAnswerMilliseconds + WaitRetakeGraceMilliseconds + 50;
    // Timeout of the Disconnect request sent at teardown.
    static constexpr long long DisconnectTimeoutMilliseconds = 50;

    // Blocks allocated for the peer, ordered by address so that a peer's range can be checked against them.
    using AllocatedTable = std::map<std::uintptr_t, AllocatedMemorySlot>;

    MemCopyBoostTools(const std::string& name, std::uint64_t bufferSize, MemCopyCallbacks callbacks);
    // The names of the segment and of its set-up lock for a connection name (with or without the leading slash).
    static std::string SegmentName(const std::string& name);
    static std::string SetupLockNameOf(const std::string& name);
    ~MemCopyBoostTools();
    MemCopyBoostTools(const MemCopyBoostTools&) = delete;
    MemCopyBoostTools& operator=(const MemCopyBoostTools&) = delete;

    // Sets up this side (creates or joins the segment) and starts the action server. False when the connection
    // could not be set up; throws only boost::thread_resource_error when a thread cannot be started.
    bool Init();
    // Tells the peer, stops the action server, frees the table and removes the names as this side's role says.
    // Idempotent; never throws.
    void TearDown();

    // Requests to the peer; a negative timeout waits without limit. Never throw.
    OperationStatus AllocateExternal(unsigned long size, void*& block, long long timeout, unsigned int tag);
    OperationStatus FreeExternal(void* block, long long timeout, unsigned int tag);
    OperationStatus PingExternal(long long timeout, unsigned int tag);
    OperationStatus CopyTo(void* localSource, void* remoteDestination, unsigned long size, long long timeout,
                           unsigned int tag);
    OperationStatus CopyFrom(void* remoteSource, void* localDestination, unsigned long size, long long timeout,
                             unsigned int tag);
    OperationStatus DisconnectExternal(long long timeout, unsigned int tag);

    unsigned long GetLocalAllocatedMemorySize(void* block);
    std::size_t GetLocalAllocatedBlockCount();
    OperationStatus FreeExternallyAllocatedMemory(void* block);
    // Marks a table block of exactly size bytes as taken over locally; false when there is no such unclaimed block.
    bool ClaimExternallyAllocatedMemory(void* block, std::uint64_t size);
    // Ends a claim: the block is the peer's again, or is freed now when the peer let go of it meanwhile. False when
    // the block is not claimed.
    bool UnclaimExternallyAllocatedMemory(void* block);
    std::uint64_t GetBufferSize() const { return BufferSize; }

private:
    class SetupLock;

    static int PeerOf(std::int32_t side) { return (side + 1) % 2; }

    bool SetUpUnderLock();
    bool CreateConnection();
    int ConnectionCheck();
    void MapSegment();
    void ReleaseSegment();
    void StartActionServer();
    // Tells the peer this side goes and stops the action server's loop; run by the teardown on a thread of its own.
    void StopActionServer();
    void ActionServerLoop();
    void ExecuteAction();
    bool RequestIsForThisSide() const;
    enum class ExchangeOutcome { Answered, Refused, TimedOut };
    template <class Exchanges>
    OperationStatus RunRequest(MemCopyAction action, long long timeout, unsigned int tag, Exchanges exchanges);
    OperationStatus SimpleRequest(MemCopyAction action, long long timeout, unsigned int tag, std::uint64_t length,
                                  std::uint64_t addressToFree, void** allocated);
    // The block of the table that holds [address, address + length) and that the peer still owns, or end(); table
    // mutex held by the caller.
    AllocatedTable::const_iterator FindEnclosingBlock(std::uint64_t address, std::uint64_t length) const;
    void FreeTable();
    // Lets go of every block the peer holds: claimed ones are freed when their owners let go, the rest now.
    void ReleasePeerBlocks();
    // Takes an entry out of the table, keeping the byte count; table mutex held by the caller.
    void EraseEntry(AllocatedTable::iterator entry);
    // Frees a table block; a request of the peer only marks a block claimed by a local owner.
    OperationStatus FreeTableBlock(void* block, bool peerRequest);
    // Frees a block already taken out of the table, with the free callbacks.
    void FreeRemovedBlock(void* block);

    const MemCopyCallbacks Callbacks;
    std::string Name;         // with the leading slash
    std::string SetupLockName;
    std::uint64_t BufferSize;
    std::int32_t Side = 0;
    std::unique_ptr<boost::interprocess::shared_memory_object> Segment;
    // Shared with a probe thread that may outlive its wait.
    std::shared_ptr<boost::interprocess::mapped_region> Region;
    MemCopyControlBlock* ControlBlock = nullptr;
    unsigned char* Buffer = nullptr;
    std::uint64_t BufferCapacity = 0;  // bytes of the mapped buffer, which bounds every served chunk
    std::uint64_t ChunkSize = 0;
    std::atomic<bool> Running{false};
    std::atomic<bool> RemoveSegmentOnExit{false};
    // Whether a peer is there to answer this side's Disconnect at teardown: none has joined a segment this side
    // created yet, or the peer has gone (this side served its Disconnect), and a Disconnect would only wait out its
    // limit. Changed by the action server and read by the teardown's request, both under ActionMutex.
    enum class PeerPresence { NeverJoined, Attached, Left };
    std::atomic<PeerPresence> Peer{PeerPresence::NeverJoined};
    std::atomic<bool> TornDown{false};
    // What the segment's and the set-up lock's names named when this side was set up.
    ShmObjectIdentity SegmentIdentity;
    ShmObjectIdentity SetupLockIdentity;
    boost::thread ActionServerThread;

    const PeerMemoryBudget Budget = PeerMemoryBudget::FromEnvironment();
    AllocatedTable AllocatedMemory;
    std::uint64_t AllocatedBytes = 0;  // sum of the table's sizes
    mutable boost::mutex AllocatedMemoryMutex;
};

}  // namespace Interprocess
}  // namespace kel
