// Requests of one side of a remote memory connection to its peer's action server.
#include "Common/InterprocessTools/internal/Deadline.h"
#include "Common/InterprocessTools/internal/MemCopyBoostTools.h"
#include "Common/InterprocessTools/internal/SharedSync.h"

#include "Common/Diagnostics/KelvaronReports.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/interprocess/exceptions.hpp>

#include <algorithm>
#include <cstring>

namespace kel {
namespace Interprocess {

namespace bi = boost::interprocess;

namespace {

// Both request locks of one request, taken in the order RequesterMutex, ActionMutex under one deadline and
// released in reverse order.
class RequestLocks {
public:
    RequestLocks(MemCopyControlBlock& controlBlock, long long timeout)
        : block(controlBlock),
          timed(timeout >= 0),
          deadline(timed ? DeadlineAfter(timeout) : boost::posix_time::ptime(boost::posix_time::pos_infin)),
          requester(controlBlock.RequesterMutex),
          action(controlBlock.ActionMutex)
    {
    }

    bool Acquire() { return requester.LockUntil(deadline) && action.LockUntil(deadline); }

    // Wakes the action server of peerSide to the posted request and waits, releasing ActionMutex meanwhile, until
    // it has cleared Action. The wake goes out as the mutex goes, so that the server does not wake to find it
    // still taken. False when the deadline passed first or the condition is unusable; a spurious wake-up only
    // leads to another wait.
    bool PostAndWaitForAnswer(std::int32_t peerSide)
    {
        boost::interprocess::interprocess_condition* wake = &block.SideCondition[peerSide];
        while (!Answered()) {
            if (timed && boost::posix_time::microsec_clock::universal_time() >= deadline) {
                // A deadline that passed before the wait leaves the request posted and unanswered.
                if (wake != nullptr) WakeAll(*wake);
                return action.Owns() && Answered();
            }
            if (!WaitUntil(block.AnswerReady, action, deadline, wake)) return action.Owns() && Answered();
            wake = nullptr;
        }
        if (wake != nullptr) WakeAll(*wake);
        return true;
    }

private:
    bool Answered() const { return block.Action == static_cast<std::int32_t>(MemCopyAction::None); }

    MemCopyControlBlock& block;
    const bool timed;
    const boost::posix_time::ptime deadline;
    SharedLock requester;  // declared first: released last
    SharedLock action;
};

const char* FailureText(MemCopyAction action)
{
    switch (action) {
    case MemCopyAction::Allocate: return "External Allocation was unsuccessful";
    case MemCopyAction::Free: return "External Free was unsuccessful";
    case MemCopyAction::CopyTo: return "External CopyTo was unsuccessful";
    case MemCopyAction::CopyFrom: return "External CopyFrom was unsuccessful";
    case MemCopyAction::Ping: return "External Ping was unsuccessful";
    case MemCopyAction::Disconnect: return "External Disconnect was unsuccessful";
    default: return "External request was unsuccessful";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Requests

// Runs one request under the requester's locks. exchanges posts the request's chunks and waits for each answer;
// it returns Answered, Refused (the peer answered failure) or TimedOut. A refusal or a broken lock is a warning.
template <class Exchanges>
OperationStatus MemCopyBoostTools::RunRequest(MemCopyAction action, long long timeout, unsigned int tag,
                                              Exchanges exchanges)
{
    if (ControlBlock == nullptr) {
        return OperationStatus::Failed;
    }
    MemCopyControlBlock& block = *ControlBlock;
    ExchangeOutcome outcome = ExchangeOutcome::Refused;
    try {
        RequestLocks locks(block, timeout);
        if (!locks.Acquire()) {
            return OperationStatus::TimedOut;
        }
        block.RequesterSide = Side;
        block.Result = 0;
        StoreTag(block, tag);
        outcome = exchanges(block, [&]() {
            // Posts what the caller put into the block and waits for the peer's answer.
            if (!locks.PostAndWaitForAnswer(PeerOf(Side))) {
                return ExchangeOutcome::TimedOut;
            }
            // Only the exact success value counts: anything a peer scribbled there is a failure.
            return block.Result == 1 ? ExchangeOutcome::Answered : ExchangeOutcome::Refused;
        });
    } catch (const bi::interprocess_exception& error) {
        ReportWarning(std::string(FailureText(action)) + ": " + error.what());
        return OperationStatus::Failed;
    }
    if (outcome == ExchangeOutcome::TimedOut) {
        return OperationStatus::TimedOut;
    }
    if (outcome == ExchangeOutcome::Refused) {
        ReportWarning(FailureText(action));
        return OperationStatus::Failed;
    }
    return OperationStatus::Success;
}

OperationStatus MemCopyBoostTools::SimpleRequest(MemCopyAction action, long long timeout, unsigned int tag,
                                                 std::uint64_t length, std::uint64_t addressToFree, void** allocated)
{
    if (allocated != nullptr) {
        *allocated = nullptr;
    }
    const OperationStatus status =
        RunRequest(action, timeout, tag, [&](MemCopyControlBlock& block, const auto& exchange) {
            if (action == MemCopyAction::Disconnect && Peer != PeerPresence::Attached) {
                // Nobody would answer: no peer ever joined, or its Disconnect came first (both sides going at once
                // included), and this side, having served it, removes the segment.
                return ExchangeOutcome::Answered;
            }
            block.Action = static_cast<std::int32_t>(action);
            if (action == MemCopyAction::Allocate) {
                block.Length = length;
            } else if (action == MemCopyAction::Free) {
                block.AddressToFree = addressToFree;
            }
            const ExchangeOutcome outcome = exchange();
            if (outcome == ExchangeOutcome::Answered && allocated != nullptr) {
                *allocated = reinterpret_cast<void*>(static_cast<std::uintptr_t>(block.AllocatedAddress));
            }
            if (outcome == ExchangeOutcome::Answered && action == MemCopyAction::Disconnect) {
                // Still under ActionMutex: a Disconnect of the peer that this side's action server serves next
                // sets the flag again after this, so one of the two sides always removes the segment.
                RemoveSegmentOnExit = false;
            }
            return outcome;
        });
    return status;
}

OperationStatus MemCopyBoostTools::AllocateExternal(unsigned long size, void*& block, long long timeout,
                                                    unsigned int tag)
{
    return SimpleRequest(MemCopyAction::Allocate, timeout, tag, size, 0, &block);
}

OperationStatus MemCopyBoostTools::FreeExternal(void* block, long long timeout, unsigned int tag)
{
    return SimpleRequest(MemCopyAction::Free, timeout, tag, 0, reinterpret_cast<std::uintptr_t>(block), nullptr);
}

OperationStatus MemCopyBoostTools::PingExternal(long long timeout, unsigned int tag)
{
    return SimpleRequest(MemCopyAction::Ping, timeout, tag, 0, 0, nullptr);
}

OperationStatus MemCopyBoostTools::DisconnectExternal(long long timeout, unsigned int tag)
{
    return SimpleRequest(MemCopyAction::Disconnect, timeout, tag, 0, 0, nullptr);
}

OperationStatus MemCopyBoostTools::CopyTo(void* localSource, void* remoteDestination, unsigned long size,
                                          long long timeout, unsigned int tag)
{
    return RunRequest(MemCopyAction::CopyTo, timeout, tag, [&](MemCopyControlBlock& block, const auto& exchange) {
        const unsigned char* source = static_cast<const unsigned char*>(localSource);
        std::uint64_t destination = reinterpret_cast<std::uintptr_t>(remoteDestination);
        std::uint64_t remaining = size;
        if (remaining > 0 && ChunkSize == 0) {
            return ExchangeOutcome::Refused;
        }
        while (remaining > 0) {
            const std::uint64_t chunk = std::min(remaining, ChunkSize);
            block.Action = static_cast<std::int32_t>(MemCopyAction::CopyTo);
            block.CopyToDestination = destination;
            std::memcpy(Buffer, source, static_cast<std::size_t>(chunk));
            block.Length = chunk;
            block.Result = 0;
            source += chunk;
            destination += chunk;
            remaining -= chunk;
            const ExchangeOutcome outcome = exchange();
            if (outcome != ExchangeOutcome::Answered) {
                return outcome;
            }
        }
        return ExchangeOutcome::Answered;
    });
}

OperationStatus MemCopyBoostTools::CopyFrom(void* remoteSource, void* localDestination, unsigned long size,
                                            long long timeout, unsigned int tag)
{
    return RunRequest(MemCopyAction::CopyFrom, timeout, tag, [&](MemCopyControlBlock& block, const auto& exchange) {
        std::uint64_t source = reinterpret_cast<std::uintptr_t>(remoteSource);
        unsigned char* destination = static_cast<unsigned char*>(localDestination);
        std::uint64_t remaining = size;
        if (remaining > 0 && ChunkSize == 0) {
            return ExchangeOutcome::Refused;
        }
        while (remaining > 0) {
            // The chunk length is our own: a Length the peer rewrote never sizes a local copy.
            const std::uint64_t chunk = std::min(remaining, ChunkSize);
            block.Action = static_cast<std::int32_t>(MemCopyAction::CopyFrom);
            block.CopyFromSource = source;
            block.Length = chunk;
            block.Result = 0;
            const ExchangeOutcome outcome = exchange();
            if (outcome != ExchangeOutcome::Answered) {
                return outcome;
            }
            std::memcpy(destination, Buffer, static_cast<std::size_t>(chunk));
            source += chunk;
            destination += chunk;
            remaining -= chunk;
        }
        return ExchangeOutcome::Answered;
    });
}

}  // namespace Interprocess
}  // namespace kel
