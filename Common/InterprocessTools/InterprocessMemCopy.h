// Remote memory service: through one named shared segment a process asks its peer to allocate, free, fill, read
// and ping memory in the peer's own address space. Each side runs an action-server thread
// ("MemCopyActionServerThread") that carries out the peer's requests, and keeps the table of the blocks it
// allocated for its peer. The segment "/" + name holds a control block (392 bytes on Linux, 144 on Windows) and
// a bounce buffer; its set-up is serialised by the named semaphore "/" + name + "InitMutex". The first process of
// a name creates the segment (side 0), the next one joins it (side 1); the process that stays longer removes it.
#pragma once

#include "Common/InterprocessTools/OperationStatus.h"

#include <functional>
#include <memory>
#include <string>

namespace kel {
namespace Interprocess {

class MemCopyBoostTools;

using MemCopyBlockCallback = std::function<void(void* block, unsigned int tag)>;
using MemCopyTagCallback = std::function<void(unsigned int tag)>;
using MemCopyRangeCallback = std::function<void(void* address, unsigned long length, unsigned int tag)>;

// Callbacks run on the action-server thread while a peer's request is served (the free callbacks also on the
// thread of FreeExternallyAllocatedMemory). The tag is the one the requester gave. They are fixed when the
// connection is made, so the action server never reads one that is being replaced. An empty one is skipped; one
// that throws while a peer's request is served fails that request.
struct MemCopyCallbacks {
    // Called before a block allocated for the peer is freed.
    MemCopyBlockCallback FreeBefore;
    // Called after the block was freed; the address is no longer valid.
    MemCopyBlockCallback FreeAfter;
    MemCopyTagCallback Ping;
    MemCopyTagCallback Disconnect;
    // Called after each served CopyTo chunk with its destination and length.
    MemCopyRangeCallback CopyTo;
    // Called after each served CopyFrom chunk with its source and length.
    MemCopyRangeCallback CopyFrom;
    // Called after a served Allocate with the new block and its size.
    MemCopyRangeCallback Allocate;
};

// One side of a remote memory connection. Held in a shared pointer by its users; never copied.
//
// Requests (Allocate, Free, Ping, CopyTo, CopyFrom) may come from any thread; one request at a time works on a
// segment, over both processes. A request given OperationTimeout::Default uses the object's timeout; after that a
// negative timeout waits without limit (also for a peer that is gone), 0 or more is the limit in milliseconds for
// the whole request, lock waits included. Requests never throw: a lock or answer that does not come in time gives
// TimedOut, a refusal by the peer Failed (with a warning report). A request that timed out stays posted and the
// peer may still carry it out. The peer serves copies only inside one block it allocated for this side.
class MemCopy {
public:
    // Sets up this side of the connection `Name` (creating or joining the segment) and stores whether that
    // worked (isInitiated). A failed set-up is not an error; only a thread that cannot be started throws
    // (boost::thread_resource_error). Timeout Default is stored as Infinite. The callbacks are in force before the
    // action server starts.
    MemCopy(const std::string& Name, unsigned long BufferSize, OperationTimeout Timeout, bool MeasureDuration,
            MemCopyCallbacks Callbacks = {});
    // Tears the connection down: tells the peer (50 ms), stops the action server, frees every block still
    // allocated for the peer, and removes the segment if this side stays longer. Never throws.
    virtual ~MemCopy();
    MemCopy(const MemCopy&) = delete;
    MemCopy& operator=(const MemCopy&) = delete;

    // Default is stored as Infinite, anything else as it is. Returns true.
    bool SetTimeout(OperationTimeout timeout);
    OperationTimeout GetTimeout() const;
    // Bytes of the bounce buffer this side uses: the given size rounded up to even on the creating side; on the
    // joining side the given size, or the segment's when that is smaller.
    unsigned long GetBufferSize() const;
    // Whether the set-up succeeded; requests need it.
    bool isInitiated() const;

    // Asks the peer for a block of `size` bytes. Success: `block` is its address in the peer; otherwise null.
    OperationStatus Allocate(unsigned long size, void*& block, OperationTimeout timeout, unsigned int tag) const;
    // The same; the block's address on success, else null.
    void* Allocate(unsigned long size, OperationTimeout timeout, unsigned int tag) const;
    // Asks the peer to free a block it allocated for this side. Failed when the peer has no such block.
    OperationStatus Free(void* block, OperationTimeout timeout, unsigned int tag) const;
    // Asks the peer's action server to answer.
    OperationStatus Ping(OperationTimeout timeout, unsigned int tag) const;
    // Copies `size` bytes from local memory to `remoteDestination` in the peer, in chunks of the buffer size
    // under one deadline. 0 bytes: Success without waking the peer.
    OperationStatus CopyTo(void* localSource, void* remoteDestination, unsigned long size, OperationTimeout timeout,
                           unsigned int tag) const;
    // Copies `size` bytes from `remoteSource` in the peer to local memory, like CopyTo.
    OperationStatus CopyFrom(void* remoteSource, void* localDestination, unsigned long size,
                             OperationTimeout timeout, unsigned int tag) const;

    // Size of a block this side allocated for the peer; 0 when the address is not in the table. Never throws.
    unsigned long GetLocalAllocatedMemorySize(void* block) const;
    // Number of blocks this side holds allocated for the peer (claimed ones included). Never throws.
    std::size_t GetLocalAllocatedBlockCount() const;
    // Frees locally a block this side allocated for the peer: Success if it was in the table, else Failed
    // (nothing freed, no report). Duration -1. Never throws.
    OperationStatus FreeExternallyAllocatedMemory(void* block) const;
    // Takes over a block this side allocated for the peer, of exactly `size` bytes, for reading in place (a request
    // being served, an answer): until the claim ends, a Free of the peer only marks the block (answered Success)
    // and the peer can no longer copy into or out of it once it let go. The claim ends with
    // FreeExternallyAllocatedMemory (frees the block) or UnclaimExternallyAllocatedMemory. The owner keeps this
    // object alive meanwhile: its teardown frees every block. Failed (nothing changed) when there is no such block
    // or it was claimed already. Never throws.
    OperationStatus ClaimExternallyAllocatedMemory(void* block, unsigned long size) const;
    // Ends a claim without freeing: the block is the peer's again, or is freed now if the peer let go of it
    // meanwhile. Failed when the block is not claimed. Never throws.
    OperationStatus UnclaimExternallyAllocatedMemory(void* block) const;

    // Removes the names of the connection `Name` (the segment and its set-up lock) without touching whoever has
    // them open. Only for a connection whose processes are all gone. Never throws.
    static void RemoveNames(const std::string& Name) noexcept;

private:
    // Shared with the action-server thread, which keeps the connection alive until it has ended.
    std::shared_ptr<MemCopyBoostTools> Tools;
    OperationTimeout Timeout;
    bool MeasureDuration;
    bool Initiated;
};

// Claims a block of `memory`'s table (as ClaimExternallyAllocatedMemory) for as long as the returned handle lives;
// the handle keeps `memory` alive and ends the claim when it goes (UnclaimExternallyAllocatedMemory). Empty when the
// block cannot be claimed. Never throws.
std::shared_ptr<void> HoldExternallyAllocatedMemory(const std::shared_ptr<MemCopy>& memory, void* block,
                                                    unsigned long size) noexcept;

}  // namespace Interprocess
}  // namespace kel
