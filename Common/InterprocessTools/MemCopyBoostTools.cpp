#include "Common/InterprocessTools/internal/Deadline.h"
#include "Common/InterprocessTools/internal/MemCopyBoostTools.h"
#include "Common/InterprocessTools/internal/SharedSync.h"

#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/InterprocessTools/IpcPermissions.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <cerrno>
#include <vector>
#include <new>
#include <sys/stat.h>

namespace kel {
namespace Interprocess {

namespace bi = boost::interprocess;

namespace {

// How long the teardown waits for ActionMutex, and in all for the peer to be told and the action server to end
// before abandoning what is stuck (a peer may have garbled the mutexes and conditions of the segment).
constexpr long TeardownLockMilliseconds = 500;
constexpr long TeardownMilliseconds = 1000;
// The action server takes ActionMutex in slices of this length so that it notices a teardown even when a
// peer that ended left the mutex locked.
constexpr long ServerLockSliceMilliseconds = 200;

int PeerOf(std::int32_t side) { return (side + 1) % 2; }

// Identity of the file behind a named semaphore, so that recovery removes only the lock it found stuck and never
// one another process has just created in its place.
struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileId& other) const { return device == other.device && inode == other.inode; }
};

FileId SemaphoreFileId(const std::string& semaphoreName)
{
    const std::string path = "/dev/shm/sem." + semaphoreName.substr(semaphoreName[0] == '/' ? 1 : 0);
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        return FileId{};
    }
    return FileId{info.st_dev, info.st_ino};
}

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

    // Waits, releasing ActionMutex meanwhile, until the peer's action server has cleared Action. False when the
    // deadline passed first or the condition is unusable; a spurious wake-up only leads to another wait.
    bool WaitForAnswer()
    {
        while (!Answered()) {
            if ((timed && boost::posix_time::microsec_clock::universal_time() >= deadline) ||
                !WaitUntil(block.AnswerReady, action, deadline)) {
                // A deadline that passed before the wait leaves the request posted and unanswered.
                return Answered();
            }
        }
        return true;
    }

    void WakePeer(std::int32_t peerSide) { WakeAll(block.SideCondition[peerSide]); }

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

// Asks whoever is attached to the segment to answer: the side of the action server that answered within the
// probe time, or -1.
int ProbePresence(MemCopyControlBlock& block)
{
    const auto deadline = DeadlineAfter(MemCopyBoostTools::ProbeAnswerMilliseconds);
    try {
        SharedLock lock(block.ActionMutex);
        if (!lock.LockUntil(deadline)) {
            return -1;
        }
        block.Presence = -1;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        WakeAll(block.SideCondition[0]);
        WakeAll(block.SideCondition[1]);
        while (block.Presence < 0) {
            if (!WaitUntil(block.PresenceReply, lock, deadline)) {
                break;
            }
        }
        const std::int32_t answer = block.Presence;
        return (answer == 0 || answer == 1) ? answer : -1;
    } catch (const bi::interprocess_exception&) {
        return -1;
    }
}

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

// The named set-up lock "/" + name + "InitMutex", held for the whole set-up.
class MemCopyBoostTools::SetupLock {
public:
    enum class Outcome { Locked, Missing, Stuck };

    explicit SetupLock(std::string lockName) : name(std::move(lockName)) {}
    ~SetupLock() { Release(); }
    SetupLock(const SetupLock&) = delete;
    SetupLock& operator=(const SetupLock&) = delete;

    // Opens the existing lock and takes it within the set-up lock wait.
    Outcome OpenAndLock()
    {
        try {
            mutex = std::make_unique<bi::named_mutex>(bi::open_only, name.c_str());
        } catch (const bi::interprocess_exception&) {
            return Outcome::Missing;
        }
        openedId = SemaphoreFileId(name);
        locked = TimedLock();
        return locked ? Outcome::Locked : Outcome::Stuck;
    }

    // After a missing or stuck lock or a failed first attempt: replaces the lock this process found (only if the
    // name still names it) and takes a fresh one. When another process made a fresh lock at the same moment, waits
    // for that one instead, so both set-ups run one after the other. False when no lock was obtained.
    bool RecoverAndLock()
    {
        Release();
        if (openedId.inode != 0 && SemaphoreFileId(name) == openedId) {
            bi::named_mutex::remove(name.c_str());
        }
        openedId = FileId{};
        try {
            mutex = std::make_unique<bi::named_mutex>(bi::create_only, name.c_str(), IpcObjectPermissions());
            ApplyIpcModeToSemaphore(name);
        } catch (const bi::interprocess_exception&) {
            try {
                mutex = std::make_unique<bi::named_mutex>(bi::open_only, name.c_str());
            } catch (const bi::interprocess_exception&) {
                return false;
            }
        }
        openedId = SemaphoreFileId(name);
        locked = TimedLock();
        return locked;
    }

    void Release()
    {
        if (mutex && locked) {
            try {
                mutex->unlock();
            } catch (const bi::interprocess_exception&) {
            }
        }
        locked = false;
        mutex.reset();
    }

private:
    bool TimedLock()
    {
        try {
            return mutex->timed_lock(DeadlineAfter(SetupLockWaitMilliseconds));
        } catch (const bi::interprocess_exception&) {
            return false;
        }
    }

    std::string name;
    std::unique_ptr<bi::named_mutex> mutex;
    bool locked = false;
    FileId openedId;
};

MemCopyBoostTools::MemCopyBoostTools(const std::string& name, std::uint64_t bufferSize)
    : Name(!name.empty() && name[0] == '/' ? name : "/" + name),
      SetupLockName(Name + "InitMutex"),
      BufferSize(bufferSize)
{
}

MemCopyBoostTools::~MemCopyBoostTools()
{
    TearDown();
    if (ActionServerThread.joinable()) {
        ActionServerThread.detach();
    }
    // Blocks left by a teardown that abandoned its action server: no thread uses them any more.
    FreeTable();
}

// ---------------------------------------------------------------------------------------------------------------
// Set-up

bool MemCopyBoostTools::Init()
{
    SetupLock lock(SetupLockName);
    if (lock.OpenAndLock() == SetupLock::Outcome::Locked) {
        try {
            return SetUpUnderLock();
        } catch (const bi::interprocess_exception&) {
            // Mapping or creating failed: the recovery below tries once more under a fresh set-up lock.
            ReleaseSegment();
        }
    }
    try {
        if (!lock.RecoverAndLock()) {
            ReportWarning("Remote memory " + Name + ": the set-up lock could not be taken");
            return false;
        }
        return SetUpUnderLock();
    } catch (const bi::interprocess_exception& error) {
        ReportWarning("Remote memory " + Name + " could not be set up: " + error.what());
        ReleaseSegment();
        return false;
    }
}

bool MemCopyBoostTools::SetUpUnderLock()
{
    std::unique_ptr<bi::shared_memory_object> existing;
    try {
        existing = std::make_unique<bi::shared_memory_object>(bi::open_only, Name.c_str(), bi::read_write);
    } catch (const bi::interprocess_exception&) {
        return CreateConnection();
    }
    bi::offset_t size = 0;
    if (!existing->get_size(size) || size < static_cast<bi::offset_t>(MemCopyControlBlockSize)) {
        return CreateConnection();
    }
    ReleaseSegment();
    Segment = std::move(existing);
    MapSegment();
    const int answer = ConnectionCheck();
    if (answer < 0) {
        return CreateConnection();
    }
    Side = PeerOf(answer);
    // A peer set up with a smaller buffer made a smaller segment: use what is there.
    BufferSize = std::min(BufferSize, BufferCapacity);
    ChunkSize = BufferSize;
    RemoveSegmentOnExit = false;
    StartActionServer();
    return true;
}

bool MemCopyBoostTools::CreateConnection()
{
    ReleaseSegment();
    bi::shared_memory_object::remove(Name.c_str());
    Segment = std::make_unique<bi::shared_memory_object>(bi::create_only, Name.c_str(), bi::read_write,
                                                         IpcObjectPermissions());
    ApplyIpcModeToDescriptor(Segment->get_mapping_handle().handle);
    if (BufferSize % 2 != 0) {
        ++BufferSize;
    }
    Segment->truncate(static_cast<bi::offset_t>(MemCopyControlBlockSize + BufferSize));
    MapSegment();
    // The new object is zero-filled; constructing the block initialises its mutexes and conditions in place.
    ControlBlock = new (Region->get_address()) MemCopyControlBlock();
    Side = 0;
    RemoveSegmentOnExit = true;
    ChunkSize = BufferSize;
    StartActionServer();
    return true;
}

void MemCopyBoostTools::MapSegment()
{
    Region = std::make_shared<bi::mapped_region>(*Segment, bi::read_write);
    ControlBlock = static_cast<MemCopyControlBlock*>(Region->get_address());
    Buffer = static_cast<unsigned char*>(Region->get_address()) + MemCopyControlBlockSize;
    BufferCapacity = Region->get_size() - MemCopyControlBlockSize;
    ChunkSize = std::min(BufferSize, BufferCapacity);
}

void MemCopyBoostTools::ReleaseSegment()
{
    ControlBlock = nullptr;
    Buffer = nullptr;
    BufferCapacity = 0;
    Region.reset();
    Segment.reset();
}

int MemCopyBoostTools::ConnectionCheck()
{
    // The probe thread shares the mapping: if it outlives its wait, the segment is abandoned to it instead of
    // touching a mutex that it (or a live peer) may still hold.
    struct ProbeState {
        std::shared_ptr<bi::mapped_region> region;
        std::atomic<int> answer{-1};
    };
    auto state = std::make_shared<ProbeState>();
    state->region = Region;
    boost::thread probe([state]() {
        state->answer = ProbePresence(*static_cast<MemCopyControlBlock*>(state->region->get_address()));
    });
    if (probe.try_join_for(boost::chrono::milliseconds(ProbeThreadMilliseconds))) {
        return state->answer;
    }
    ReportWarning("Unexpected behaviour!!!");
    probe.detach();
    ReleaseSegment();
    return -1;
}

void MemCopyBoostTools::StartActionServer()
{
    if (ActionServerThread.joinable()) {
        ActionServerThread.detach();
    }
    Running = true;
    try {
        // The thread keeps the tools alive until it has left its loop, then lets go of them.
        ActionServerThread = boost::thread([self = shared_from_this()]() mutable {
            self->ActionServerLoop();
            self.reset();
        });
    } catch (...) {
        Running = false;
        throw;
    }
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
            // Waited on in slices too, so that a stop is noticed even when the wake-up never comes; a condition
            // that fails at once is not spun on.
            while (Running && !RequestIsForThisSide() && block.Presence >= 0) {
                const auto slice = DeadlineAfter(ServerLockSliceMilliseconds);
                if (!WaitUntil(block.SideCondition[Side], lock, slice) &&
                    boost::posix_time::microsec_clock::universal_time() < slice) {
                    lock.Unlock();
                    boost::this_thread::sleep_for(boost::chrono::milliseconds(10));
                    break;
                }
            }
            if (!lock.Owns()) {
                continue;
            }
            if (!Running) {
                break;
            }
            const bool probed = block.Presence < 0;
            block.Presence = Side;
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if (probed) {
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
                WakeAll(block.AnswerReady);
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
    const unsigned int tag = block.Tag;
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
        if (AllocateCallback) {
            AllocateCallback(memory, static_cast<unsigned long>(size), tag);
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
        if (CopyToCallback) {
            CopyToCallback(reinterpret_cast<void*>(static_cast<std::uintptr_t>(destination)),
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
        if (CopyFromCallback) {
            CopyFromCallback(reinterpret_cast<void*>(static_cast<std::uintptr_t>(source)),
                             static_cast<unsigned long>(length), tag);
        }
        block.Result = 1;
        break;
    }
    case MemCopyAction::Ping:
        if (PingCallback) {
            PingCallback(tag);
        }
        block.Result = 1;
        break;
    case MemCopyAction::Disconnect:
        block.Result = 1;
        if (DisconnectCallback) {
            DisconnectCallback(tag);
        }
        RemoveSegmentOnExit = true;
        // A peer that goes can free nothing any more.
        ReleasePeerBlocks();
        break;
    default:
        break;
    }
}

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
        block.Tag = tag;
        outcome = exchanges(block, [&]() {
            // Posts what the caller put into the block and waits for the peer's answer.
            locks.WakePeer(PeerOf(Side));
            if (!locks.WaitForAnswer()) {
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
            return outcome;
        });
    if (status == OperationStatus::Success && action == MemCopyAction::Disconnect) {
        RemoveSegmentOnExit = false;
    }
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

// ---------------------------------------------------------------------------------------------------------------
// Local table

unsigned long MemCopyBoostTools::GetLocalAllocatedMemorySize(void* block)
{
    boost::lock_guard<boost::mutex> tableLock(AllocatedMemoryMutex);
    const auto entry = AllocatedMemory.find(reinterpret_cast<std::uintptr_t>(block));
    return entry == AllocatedMemory.end() ? 0 : static_cast<unsigned long>(entry->second.Size);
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

// GCC 12 reports the address handed to FreeAfterCallback as a use after free (-Wuse-after-free), although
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
    const unsigned int tag = ControlBlock != nullptr ? ControlBlock->Tag : 0;
    if (FreeBeforeCallback) {
        FreeBeforeCallback(block, tag);
    }
    // Kept as a number: after the free the address is only a value handed to the callback.
    const std::uintptr_t address = reinterpret_cast<std::uintptr_t>(block);
    std::free(block);
    if (FreeAfterCallback) {
        FreeAfterCallback(reinterpret_cast<void*>(address), tag);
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

// ---------------------------------------------------------------------------------------------------------------
// Teardown

void MemCopyBoostTools::TearDown()
{
    if (TornDown.exchange(true)) {
        return;
    }
    bool serverEnded = true;
    if (Running && ControlBlock != nullptr) {
        const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(TeardownMilliseconds);
        // Telling the peer and waking the own action server touch conditions the peer can garble so that they
        // block for good: done on a thread of their own that is abandoned when it does not finish in time.
        bool stopped = false;
        try {
            boost::thread stopper([self = shared_from_this()]() { self->StopActionServer(); });
            stopped = stopper.try_join_until(deadline);
            if (!stopped) {
                stopper.detach();
            }
        } catch (...) {
            // No thread for it (or no share of these tools): the action server notices the stop in its next slice.
        }
        Running = false;
        if (!stopped || !ActionServerThread.try_join_until(deadline)) {
            // The threads own a share of these tools and the mapping; they keep them until they end.
            ReportWarning("Remote memory " + Name + ": the action server did not stop; it is abandoned");
            ActionServerThread.detach();
            serverEnded = false;
        }
    }
    Running = false;
    if (serverEnded) {
        FreeTable();
    }
    if (RemoveSegmentOnExit) {
        bi::shared_memory_object::remove(Name.c_str());
    }
    bi::named_mutex::remove(SetupLockName.c_str());
    if (serverEnded) {
        ReleaseSegment();
    }
}

void MemCopyBoostTools::StopActionServer()
{
    DisconnectExternal(DisconnectTimeoutMilliseconds, 0);
    MemCopyControlBlock& block = *ControlBlock;
    // Bounded: a peer that ended while holding ActionMutex must not hang the teardown.
    SharedLock lock(block.ActionMutex);
    lock.LockUntil(DeadlineAfter(TeardownLockMilliseconds));
    Running = false;
    WakeAll(block.SideCondition[Side]);
}

}  // namespace Interprocess
}  // namespace kel
