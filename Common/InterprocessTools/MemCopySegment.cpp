// Segment set-up (with recovery of a stuck set-up lock), the presence probe and teardown of one side of a remote
// memory connection.
#include "Common/InterprocessTools/internal/Deadline.h"
#include "Common/InterprocessTools/internal/MemCopyBoostTools.h"
#include "Common/InterprocessTools/internal/SharedSync.h"

#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/InterprocessTools/IpcPermissions.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/sync/named_mutex.hpp>

#include <algorithm>
#include <atomic>
#include <utility>

namespace kel {
namespace Interprocess {

namespace bi = boost::interprocess;

namespace {

// How long the teardown waits for ActionMutex, and in all for the peer to be told and the action server to end
// before abandoning what is stuck (a peer may have garbled the mutexes and conditions of the segment).
constexpr long TeardownLockMilliseconds = 500;
constexpr long TeardownMilliseconds = 1000;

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
        if (!lock.Owns()) {
            return -1;
        }
        const std::int32_t answer = block.Presence;
        return (answer == 0 || answer == 1) ? answer : -1;
    } catch (const bi::interprocess_exception&) {
        return -1;
    }
}

}  // namespace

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
        openedId = ShmObjectIdentity::OfNamedMutex(name);
        locked = TimedLock();
        return locked ? Outcome::Locked : Outcome::Stuck;
    }

    // After a missing or stuck lock or a failed first attempt: replaces the lock this process found (only if the
    // name still names it) and takes a fresh one. When another process made a fresh lock at the same moment, waits
    // for that one instead, so both set-ups run one after the other. False when no lock was obtained.
    bool RecoverAndLock()
    {
        Release();
        if (openedId.Known() && ShmObjectIdentity::OfNamedMutex(name) == openedId) {
            bi::named_mutex::remove(name.c_str());
        }
        openedId = ShmObjectIdentity{};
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
        openedId = ShmObjectIdentity::OfNamedMutex(name);
        locked = TimedLock();
        return locked;
    }

    // The lock this set-up took (or found), as its name named it.
    ShmObjectIdentity Identity() const { return openedId; }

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
    ShmObjectIdentity openedId;
};

MemCopyBoostTools::MemCopyBoostTools(const std::string& name, std::uint64_t bufferSize, MemCopyCallbacks callbacks)
    : Callbacks(std::move(callbacks)),
      Name(SegmentName(name)),
      SetupLockName(SetupLockNameOf(name)),
      BufferSize(bufferSize)
{
}

std::string MemCopyBoostTools::SegmentName(const std::string& name)
{
    return !name.empty() && name[0] == '/' ? name : "/" + name;
}

std::string MemCopyBoostTools::SetupLockNameOf(const std::string& name) { return SegmentName(name) + "InitMutex"; }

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
            SetupLockIdentity = lock.Identity();
            return SetUpUnderLock();
        } catch (const bi::interprocess_exception&) {
            // Mapping or creating failed: the recovery below tries once more under a fresh set-up lock.
            ReleaseSegment();
        }
    }
    try {
        if (!lock.RecoverAndLock()) {
            ReportWarning("Remote memory " + Name + ": the set-up lock could not be taken" +
                          NameHolderNote(SemaphoreEntry(SetupLockName)));
            return false;
        }
        SetupLockIdentity = lock.Identity();
        return SetUpUnderLock();
    } catch (const bi::interprocess_exception& error) {
        ReportWarning("Remote memory " + Name + " could not be set up: " + error.what() +
                      NameHolderNote(SharedMemoryEntry(Name)));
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
    Peer = PeerPresence::Attached;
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
    ApplyIpcModeToObject(*Segment);
    if (BufferSize % 2 != 0) {
        ++BufferSize;
    }
    Segment->truncate(static_cast<bi::offset_t>(MemCopyControlBlockSize + BufferSize));
    MapSegment();
    // The new object is zero-filled; constructing the block initialises its mutexes and conditions in place.
    ControlBlock = new (Region->get_address()) MemCopyControlBlock();
    Side = 0;
    Peer = PeerPresence::NeverJoined;
    RemoveSegmentOnExit = true;
    ChunkSize = BufferSize;
    StartActionServer();
    return true;
}

void MemCopyBoostTools::MapSegment()
{
    const ShmObjectIdentity identity = ShmObjectIdentity::Of(*Segment);
    if (identity.Known()) {
        SegmentIdentity = identity;
    }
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
    // Only names that still name this connection's objects: a new connection of the same name (a client made
    // again in the same process) may have replaced them while this one was going.
    if (RemoveSegmentOnExit && SegmentIdentity.Known() &&
        ShmObjectIdentity::OfSharedMemory(Name) == SegmentIdentity) {
        bi::shared_memory_object::remove(Name.c_str());
    }
    if (SetupLockIdentity.Known() && ShmObjectIdentity::OfNamedMutex(SetupLockName) == SetupLockIdentity) {
        bi::named_mutex::remove(SetupLockName.c_str());
    }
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
