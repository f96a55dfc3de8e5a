/*
 * Gives a process the calling side of a remote memory connection and leaves the shared segment to
 * one MemCopyBoostTools object, which the action-server thread shares. The five requests to the
 * peer first check the stored set-up result, then run through Measured, which settles the timeout
 * and may time the call. Calls on the table of blocks held for the peer need no answer from it, so
 * they skip both steps. HoldExternallyAllocatedMemory builds on the claim calls to tie a claim to
 * a handle's lifetime.
 */
#include "Common/InterprocessTools/InterprocessMemCopy.h"

#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/InterprocessTools/internal/MemCopyBoostTools.h"

#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include <utility>

namespace kel {
namespace Interprocess {

namespace {

// Runs one request with the object's timeout substitution and, when asked, measures how long it took.
template <typename Request>
OperationStatus Measured(bool measure, OperationTimeout timeout, OperationTimeout ownTimeout, Request request)
{
    CDuration stopwatch;
    if (measure) {
        stopwatch.Start();
    }
    // The request sees one resolved number: Default with an own timeout of 500 passes 500, while
    // an explicit 0 stays 0 and is not replaced.
    const long long milliseconds = timeout == OperationTimeout::Default ? static_cast<long long>(ownTimeout)
                                                                         : static_cast<long long>(timeout);
    OperationStatus status = request(milliseconds);
    if (measure) {
        stopwatch.Stop();
        const double duration = stopwatch.GetDuration();
        // A negative reading becomes 0, so a measured status never carries a negative number such
        // as the -1 of FreeExternallyAllocatedMemory.
        status.SetDuration(duration < 0.0 ? 0.0 : duration);
    }
    return status;
}

}  // namespace

MemCopy::MemCopy(const std::string& Name, unsigned long BufferSize, OperationTimeout Timeout, bool MeasureDuration,
                 MemCopyCallbacks Callbacks)
    : Tools(std::make_shared<MemCopyBoostTools>(Name, BufferSize, std::move(Callbacks))),
      MeasureDuration(MeasureDuration),
      Initiated(false)
{
    SetTimeout(Timeout);
    Initiated = Tools->Init();
}

MemCopy::~MemCopy()
{
    // Called explicitly because the server thread may still share Tools, so dropping this pointer
    // alone need not end the connection.
    Tools->TearDown();
}

void MemCopy::RemoveNames(const std::string& Name) noexcept
{
    try {
        boost::interprocess::shared_memory_object::remove(MemCopyBoostTools::SegmentName(Name).c_str());
        boost::interprocess::named_mutex::remove(MemCopyBoostTools::SetupLockNameOf(Name).c_str());
    } catch (...) {
        // Names that cannot be built or removed stay; nothing depends on their going.
    }
}

bool MemCopy::SetTimeout(OperationTimeout timeout)
{
    // Measured uses the own timeout without resolving it again, so Default must not be stored
    // here.
    Timeout = timeout == OperationTimeout::Default ? OperationTimeout(OperationTimeout::Infinite) : timeout;
    return true;
}

OperationTimeout MemCopy::GetTimeout() const { return Timeout; }

unsigned long MemCopy::GetBufferSize() const { return static_cast<unsigned long>(Tools->GetBufferSize()); }

bool MemCopy::isInitiated() const { return Initiated; }

OperationStatus MemCopy::Allocate(unsigned long size, void*& block, OperationTimeout timeout, unsigned int tag) const
{
    // Cleared before the set-up check so that the early return also leaves null.
    block = nullptr;
    if (!Initiated) {
        return OperationStatus::Failed;
    }
    return Measured(MeasureDuration, timeout, Timeout,
                    [&](long long ms) { return Tools->AllocateExternal(size, block, ms, tag); });
}

void* MemCopy::Allocate(unsigned long size, OperationTimeout timeout, unsigned int tag) const
{
    void* block = nullptr;
    return Allocate(size, block, timeout, tag) ? block : nullptr;
}

OperationStatus MemCopy::Free(void* block, OperationTimeout timeout, unsigned int tag) const
{
    if (!Initiated) {
        return OperationStatus::Failed;
    }
    return Measured(MeasureDuration, timeout, Timeout,
                    [&](long long ms) { return Tools->FreeExternal(block, ms, tag); });
}

OperationStatus MemCopy::Ping(OperationTimeout timeout, unsigned int tag) const
{
    if (!Initiated) {
        return OperationStatus::Failed;
    }
    return Measured(MeasureDuration, timeout, Timeout, [&](long long ms) { return Tools->PingExternal(ms, tag); });
}

// The peer checks and copies chunk by chunk: with a 4096-byte buffer, 10000 bytes go as 4096, 4096
// and 1808. A failure midway can leave the earlier chunks written.
OperationStatus MemCopy::CopyTo(void* localSource, void* remoteDestination, unsigned long size,
                                OperationTimeout timeout, unsigned int tag) const
{
    if (!Initiated) {
        return OperationStatus::Failed;
    }
    return Measured(MeasureDuration, timeout, Timeout, [&](long long ms) {
        return Tools->CopyTo(localSource, remoteDestination, size, ms, tag);
    });
}

OperationStatus MemCopy::CopyFrom(void* remoteSource, void* localDestination, unsigned long size,
                                  OperationTimeout timeout, unsigned int tag) const
{
    if (!Initiated) {
        return OperationStatus::Failed;
    }
    return Measured(MeasureDuration, timeout, Timeout, [&](long long ms) {
        return Tools->CopyFrom(remoteSource, localDestination, size, ms, tag);
    });
}

unsigned long MemCopy::GetLocalAllocatedMemorySize(void* block) const
{
    return Tools->GetLocalAllocatedMemorySize(block);
}

std::size_t MemCopy::GetLocalAllocatedBlockCount() const
{
    return Tools->GetLocalAllocatedBlockCount();
}

// Frees a claimed block as well, even one the peer has already let go of, so no reader may still
// be using it.
OperationStatus MemCopy::FreeExternallyAllocatedMemory(void* block) const
{
    return Tools->FreeExternallyAllocatedMemory(block);
}

OperationStatus MemCopy::ClaimExternallyAllocatedMemory(void* block, unsigned long size) const
{
    return Tools->ClaimExternallyAllocatedMemory(block, size) ? OperationStatus::Success : OperationStatus::Failed;
}

// When the peer let go of the block meanwhile, this call frees it and runs the free callbacks on
// the calling thread, so the address must not be used afterwards.
OperationStatus MemCopy::UnclaimExternallyAllocatedMemory(void* block) const
{
    return Tools->UnclaimExternallyAllocatedMemory(block) ? OperationStatus::Success : OperationStatus::Failed;
}

std::shared_ptr<void> HoldExternallyAllocatedMemory(const std::shared_ptr<MemCopy>& memory, void* block,
                                                    unsigned long size) noexcept
{
    if (!memory || !memory->ClaimExternallyAllocatedMemory(block, size)) {
        return nullptr;
    }
    try {
        // The captured pointer is released only after the deleter body has run, so the claim ends
        // before a last reference can start the teardown.
        return std::shared_ptr<void>(block, [memory](void* held) { memory->UnclaimExternallyAllocatedMemory(held); });
    } catch (...) {
        // No memory for the handle: the deleter has already ended the claim.
        return nullptr;
    }
}

}  // namespace Interprocess
}  // namespace kel
