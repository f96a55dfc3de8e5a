#include "NewTavikAPI/internal/TavikCommunicationDataBuffer.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/InterprocessTools/IpcPermissions.h"
#include "Common/InterprocessTools/internal/Deadline.h"
#include "Common/InterprocessTools/internal/SharedObjectFolder.h"
#include "Common/InterprocessTools/internal/SharedWake.h"
#include "NewTavikAPI/internal/CommunicationDataBufferLayout.h"
#include "NewTavikAPI/internal/PeerMappingGuard.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#ifdef __linux__
#include <errno.h>
#include <sys/mman.h>
#include <unistd.h>
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it with EINVAL
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <thread>
#include <vector>

namespace kel {
namespace api {

namespace bi = boost::interprocess;
using layout::CommunicationDataBufferHeader;
using layout::CommunicationDataBufferSlot;
using layout::SlotLockWords;
using Clock = std::chrono::steady_clock;

namespace {

// The writer's and the readers' patience with a slot lock: a writer takes over a lock it cannot take in this
// time, so a reader waiting longer would only meet a lock that is being taken over.
constexpr long long SlotLockPatienceMs = 1000;
// A live process holds a slot lock's own mutex for a few instructions only: the writer gives a preempted holder
// this long for each attempt (readers have the grace their caller gives, once per call).
constexpr auto LockMutexGrace = std::chrono::milliseconds(2);
// How long the writer waits for a slot lock's own mutex before it builds the lock anew, or leaves it held.
constexpr auto HeldMutexPatience = std::chrono::milliseconds(100);
// How often a reader looks again at a slot lock that a writer holds (it copies one map, a few milliseconds).
constexpr auto SlotPollPause = std::chrono::microseconds(200);

const char* const CreateFailurePrefix =
    "Tavik Control, or Tavik API is running, close all Tavik releated applications and start again! - ";
const char* const OpenFailurePrefix = "Tavik Control is not running! - ";

// FrameId is read and written through volatile accesses: it is shared with another process and is the field
// that tells a reader whether the bytes it copied belong to one frame.
int64_t LoadFrameId(const CommunicationDataBufferSlot& slot)
{
    return static_cast<const volatile CommunicationDataBufferSlot&>(slot).FrameId;
}

void StoreFrameId(CommunicationDataBufferSlot& slot, int64_t frameId)
{
    static_cast<volatile CommunicationDataBufferSlot&>(slot).FrameId = frameId;
}

// ---- The slot lock protocol ----------------------------------------------------------------------------------
// The writer takes a slot's lock exclusively, readers share it. A reader that stalls (stopped, or dead) while it
// holds the lock would block the writer for good, so a writer that cannot take the lock within its patience
// takes it over: it first marks the slot (FrameId -1), then, under the lock's own mutex, makes itself the
// exclusive holder and drops every shared hold. The voided holders must never give back a hold they no longer
// have (the count it sits in belongs to others by then: giving it back would wrap the count and wedge the slot).
// So a reader gives its hold back only under the lock's own mutex, and only when the slot still carries the id
// it saw when it took the hold and the count holds shared holders: FrameId changes only under the exclusive lock,
// which no one gets while the reader's hold stands except by such a takeover, and every takeover (also a control
// application that rebuilds the lock in place without marking) leaves FrameId changed or no shared holder.
// Readers use only try-locks and never sleep inside the lock's primitives: a peer that shrinks the object makes
// a kernel wait on a vanished page fail, and the C library ends the process on that failure. They take the lock's
// own mutex only when its words are those of the plain process-shared mutex the layout has (SharedWake.h): another
// kind is a lock they cannot take, and the read is false. They wake the gates the bounded way (SharedWake.h): a
// gate whose words say the wake would sleep (forged, or a writer that died inside its wait) is not woken.
// Every wait, giving the hold back included, ends by the caller's deadline, one attempt each once it has passed: a
// hold that cannot be given back in time is left to the writer's takeover. The moment a preempted holder may need
// is the caller's to give, once per call (the frame ring's callers do), not once per lock.
// The writer takes the lock's own mutex and the header's the same way as readers, and never sleeps on the gates
// either: it polls the count of shared holders, and wakes the first gate (where a peer's Boost readers wait) the
// bounded way. Forged words cost it its patience and a takeover per frame at most; they never end or wedge it.

// Takes mutex, trying until deadline (once when it has passed).
bool LockSharedMutex(bi::interprocess_mutex& mutex, Clock::time_point deadline)
{
    for (;;) {
        if (Interprocess::TryLockPeerMutex(mutex)) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::yield();
    }
}

// Takes a shared hold on the slot's lock, looking again until deadline (one attempt when it has passed).
bool TakeSharedHold(SlotLockWords& lock, Clock::time_point deadline)
{
    for (;;) {
        if (!LockSharedMutex(lock.Mutex(), deadline)) return false;
        const bool free = !lock.Exclusive() && lock.Shared() != SlotLockWords::MaxShared;
        if (free) lock.Set(false, lock.Shared() + 1);
        Interprocess::UnlockPeerMutex(lock.Mutex());
        if (free) return true;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(SlotPollPause, deadline - now));
    }
}

// Gives back a shared hold taken while the slot carried heldId, when it still stands (then true, as Boost's
// unlock_sharable does it). False, giving nothing back, when a writer took the lock over in the meantime, or when
// the lock's own mutex is not granted (its holder stalled: the writer takes the lock over in any case).
bool GiveBackSharedHold(CommunicationDataBufferSlot& slot, int64_t heldId, Clock::time_point deadline)
{
    SlotLockWords& lock = slot.LockWords();
    if (!LockSharedMutex(lock.Mutex(), deadline)) return false;
    const bool stands = LoadFrameId(slot) == heldId && lock.Shared() > 0;
    if (stands) {
        const uint32_t remaining = lock.Shared() - 1;
        lock.Set(lock.Exclusive(), remaining);
        if (remaining == 0)
            Interprocess::WakeOneWaiter(lock.SecondGate());
        else if (remaining == SlotLockWords::MaxShared - 1)
            Interprocess::WakeEveryWaiter(lock.FirstGate());
    }
    Interprocess::UnlockPeerMutex(lock.Mutex());
    return stands;
}

// The writer's exclusive hold on the slot (see above): the exclusive bit set first (no new reader comes in), then
// the shared holders waited out. Only when even the lock's own mutex stays held (its holder stopped or died inside
// it, or its words are forged) is the lock built anew in place, the one case a resumed holder cannot detect.
void TakeForWriting(CommunicationDataBufferSlot& slot)
{
    SlotLockWords& lock = slot.LockWords();
    const Clock::time_point patience = Clock::now() + std::chrono::milliseconds(SlotLockPatienceMs);
    bool marked = false;
    for (;;) {
        if (LockSharedMutex(lock.Mutex(), Clock::now() + LockMutexGrace)) {
            if (marked || !lock.Exclusive()) {
                lock.Set(true, lock.Shared());
                marked = true;
            }
            const bool taken = marked && lock.Shared() == 0;
            Interprocess::UnlockPeerMutex(lock.Mutex());
            if (taken) return;
        }
        if (Clock::now() >= patience) break;
        std::this_thread::sleep_for(SlotPollPause);
    }
    StoreFrameId(slot, -1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (LockSharedMutex(lock.Mutex(), Clock::now() + HeldMutexPatience)) {
        lock.Set(true, 0);
        Interprocess::UnlockPeerMutex(lock.Mutex());
        return;
    }
    new (slot.LockStorage) bi::interprocess_sharable_mutex();
    lock.Set(true, 0);
}

// Ends the writer's hold and wakes the readers waiting at the first gate. A lock whose own mutex is not granted in
// time stays held: the next write into the slot takes it over.
void EndWriting(CommunicationDataBufferSlot& slot)
{
    SlotLockWords& lock = slot.LockWords();
    if (!LockSharedMutex(lock.Mutex(), Clock::now() + HeldMutexPatience)) return;
    lock.Set(false, lock.Shared());
    Interprocess::WakeEveryWaiter(lock.FirstGate());
    Interprocess::UnlockPeerMutex(lock.Mutex());
}

// The header's mutex, under which a peer's readers take LastWrittenIndex. A mutex not granted within LockMutexGrace
// (forged, or held by a reader that stalled) is gone around: the index is one word with one writer.
class HeaderMutexHold {
public:
    explicit HeaderMutexHold(CommunicationDataBufferHeader& header)
        : mutex(header.Mutex()), held(LockSharedMutex(mutex, Clock::now() + LockMutexGrace))
    {
    }
    ~HeaderMutexHold()
    {
        if (held) Interprocess::UnlockPeerMutex(mutex);
    }
    HeaderMutexHold(const HeaderMutexHold&) = delete;
    HeaderMutexHold& operator=(const HeaderMutexHold&) = delete;

private:
    bi::interprocess_mutex& mutex;
    const bool held;
};

}  // namespace

// The mapping and the addresses inside it.
class CommunicationDataBufferTools {
public:
    bool IsCreator = false;
    std::string Name;
    uint64_t ElementSize = 0;
    uint64_t ElementCount = 0;
    std::unique_ptr<bi::shared_memory_object> Object;
    std::unique_ptr<bi::mapped_region> Region;
    CommunicationDataBufferHeader* Header = nullptr;
    CommunicationDataBufferSlot* Slots = nullptr;
    std::vector<unsigned char*> DataAreas;
    // The opener's mapping of the peer's object, whose accesses are guarded.
    PeerMapping Mapping;

    void Create(uint64_t elementSize, uint64_t elementCount);
    // False (after one warning) when the object cannot be opened or is smaller than its header announces.
    bool Open();
    void RecordAddresses();
    // Creator: the header and every slot as a new object has them (locks free, slots empty, no id written),
    // from this side's own sizes.
    void InitializeHeaderAndSlots();
    void Close() noexcept;
    // Copies length bytes of slot index's data area to destination, or from source into it; false when the
    // object no longer holds them (an opener then counts its mapping as lost, as a fault in it would). Through
    // the object's descriptor where the system offers it (see the .cpp).
    bool CopyDataArea(void* destination, uint64_t length, uint64_t index) noexcept;
    bool FillDataArea(const void* source, uint64_t length, uint64_t index) const noexcept;
};

void CommunicationDataBufferTools::Create(uint64_t elementSize, uint64_t elementCount)
{
    constexpr uint64_t int32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (elementSize == 0 || elementCount == 0 || elementSize > int32Max || elementCount > int32Max)
        throw bi::interprocess_exception("element size and count must be from 1 to 2147483647");
    bi::shared_memory_object::remove(Name.c_str());
    Object = std::make_unique<bi::shared_memory_object>(bi::create_only, Name.c_str(), bi::read_write,
                                                        Interprocess::IpcObjectPermissions());
    Interprocess::ApplyIpcModeToObject(*Object);
    Object->truncate(static_cast<bi::offset_t>(layout::CreatedSize(elementCount, elementSize)));
    Region = std::make_unique<bi::mapped_region>(*Object, bi::read_write);

    auto* base = static_cast<unsigned char*>(Region->get_address());
    Header = reinterpret_cast<CommunicationDataBufferHeader*>(base);
    Slots = reinterpret_cast<CommunicationDataBufferSlot*>(base + layout::HeaderSize);
    ElementSize = elementSize;
    ElementCount = elementCount;
    InitializeHeaderAndSlots();
    RecordAddresses();
}

void CommunicationDataBufferTools::InitializeHeaderAndSlots()
{
    new (Header->MutexStorage) bi::interprocess_mutex();
    Header->ElementCount = static_cast<int32_t>(ElementCount);
    Header->ElementSize = static_cast<int32_t>(ElementSize);
    Header->LastWrittenIndex = -1;
    for (uint64_t index = 0; index < ElementCount; ++index) {
        new (Slots[index].LockStorage) bi::interprocess_sharable_mutex();
        Slots[index].DataSize = 0;
        StoreFrameId(Slots[index], -1);
    }
}

bool CommunicationDataBufferTools::Open()
{
    try {
        Object = std::make_unique<bi::shared_memory_object>(bi::open_only, Name.c_str(), bi::read_write);
        Region = std::make_unique<bi::mapped_region>(*Object, bi::read_write);
    } catch (const bi::interprocess_exception& error) {
        Close();
        ReportWarning(OpenFailurePrefix + std::string(error.what()));
        return false;
    }
    // The header is the peer's claim: the slots and data areas it announces must lie inside the mapping.
    const uint64_t mappedSize = Region->get_size();
    Mapping.Assign(Region->get_address(), mappedSize);
    std::string refusal;
    if (mappedSize < layout::HeaderSize) {
        refusal = "it holds " + std::to_string(mappedSize) + " bytes, less than a header";
    } else {
        auto* header = static_cast<CommunicationDataBufferHeader*>(Region->get_address());
        int32_t count = 0;
        int32_t size = 0;
        {
            PeerMappingGuard guard(Mapping);
            count = header->ElementCount;
            size = header->ElementSize;
        }
        if (Mapping.Lost.load()) {
            refusal = "it shrank while it was opened";
        } else if (count <= 0 || size <= 0) {
            refusal = "its header announces " + std::to_string(count) + " slots of " + std::to_string(size) + " bytes";
        } else if (layout::RequiredSize(static_cast<uint64_t>(count), static_cast<uint64_t>(size)) > mappedSize) {
            refusal = "its header announces " + std::to_string(count) + " slots of " + std::to_string(size) +
                      " bytes, more than the " + std::to_string(mappedSize) + " bytes it holds";
        } else {
            Header = header;
            Slots = reinterpret_cast<CommunicationDataBufferSlot*>(static_cast<unsigned char*>(Region->get_address()) +
                                                                   layout::HeaderSize);
            ElementCount = static_cast<uint64_t>(count);
            ElementSize = static_cast<uint64_t>(size);
            RecordAddresses();
            return true;
        }
    }
    Close();
    ReportWarning("Channel buffer " + Name + " refused: " + refusal);
    return false;
}

void CommunicationDataBufferTools::RecordAddresses()
{
    auto* firstArea = reinterpret_cast<unsigned char*>(Slots) + ElementCount * layout::SlotSize;
    DataAreas.resize(ElementCount);
    for (uint64_t index = 0; index < ElementCount; ++index) DataAreas[index] = firstArea + index * ElementSize;
}

void CommunicationDataBufferTools::Close() noexcept
{
    Header = nullptr;
    Slots = nullptr;
    DataAreas.clear();
    ElementSize = 0;
    ElementCount = 0;
    Mapping.Assign(nullptr, 0);
    Region.reset();
    Object.reset();
}

// The data crosses through the object's descriptor, not through this process's mapping: the kernel copies from
// and to the object's pages by its own mapping of them, while the first touch of each page through a mapping made
// when the buffer was opened costs a fault and, on a virtual machine with shadow page tables, a trip to the
// hypervisor, about ten times the copy itself; an opener maps anew at every connect, so its first frames paid that
// each time. A peer that shrank the object gives a short copy, not SIGBUS. The slot table stays in the mapping.
#ifdef __linux__
namespace {

enum class DescriptorCopy { Done, Failed, PastTheEnd };

template <class Copy>
DescriptorCopy CopyThroughDescriptor(uint64_t length, off_t offset, Copy copy) noexcept
{
    uint64_t done = 0;
    while (done < length) {
        const ssize_t copied = copy(done, static_cast<std::size_t>(length - done), offset + static_cast<off_t>(done));
        if (copied < 0 && errno == EINTR) continue;
        if (copied < 0) return DescriptorCopy::Failed;
        if (copied == 0) return DescriptorCopy::PastTheEnd;
        done += static_cast<uint64_t>(copied);
    }
    return DescriptorCopy::Done;
}

}  // namespace
#endif

bool CommunicationDataBufferTools::CopyDataArea(void* destination, uint64_t length, uint64_t index) noexcept
{
#ifdef __linux__
    const int descriptor = Object->get_mapping_handle().handle;
    auto* target = static_cast<unsigned char*>(destination);
    const auto offset = static_cast<off_t>(DataAreas[index] - static_cast<unsigned char*>(Region->get_address()));
    const DescriptorCopy copy = CopyThroughDescriptor(length, offset, [&](uint64_t done, std::size_t bytes, off_t at) {
        return ::pread(descriptor, target + done, bytes, at);
    });
    // The peer shrank the object below what its header announces: useless, to be opened again.
    if (copy == DescriptorCopy::PastTheEnd && !IsCreator) Mapping.Lost.store(true);
    return copy == DescriptorCopy::Done;
#else
    std::memcpy(destination, DataAreas[index], length);
    return true;
#endif
}

bool CommunicationDataBufferTools::FillDataArea(const void* source, uint64_t length, uint64_t index) const noexcept
{
#ifdef __linux__
    const int descriptor = Object->get_mapping_handle().handle;
    const auto* from = static_cast<const unsigned char*>(source);
    const auto offset = static_cast<off_t>(DataAreas[index] - static_cast<unsigned char*>(Region->get_address()));
    return CopyThroughDescriptor(length, offset, [&](uint64_t done, std::size_t bytes, off_t at) {
               return ::pwrite(descriptor, from + done, bytes, at);
           }) == DescriptorCopy::Done;
#else
    std::memcpy(DataAreas[index], source, length);
    return true;
#endif
}

CommunicationDataBuffer::CommunicationDataBuffer(const std::string& name, bool isCreator, uint64_t elementSize,
                                                 uint64_t elementCount, bool debug)
    : Tools(std::make_unique<CommunicationDataBufferTools>()),
      Name(name),
      IsCreator(isCreator),
      Debug(debug),
      ElementSize(0),
      ElementCount(0)
{
    TraceScope("");
    Tools->IsCreator = isCreator;
    Tools->Name = name;
    if (isCreator) {
        try {
            Tools->Create(elementSize, elementCount);
        } catch (const bi::interprocess_exception& error) {
            ReportException(CreateFailurePrefix + std::string(error.what()) + Interprocess::SharedObjectFolderProblem());
        }
    } else {
        Tools->Open();
    }
    ElementSize = Tools->ElementSize;
    ElementCount = Tools->ElementCount;
}

CommunicationDataBuffer::~CommunicationDataBuffer()
{
    TraceScope("");
    // Remove the name first: a mapping, ours or the peer's, stays valid until it is unmapped.
    if (IsCreator && Tools->Region) bi::shared_memory_object::remove(Name.c_str());
    Tools->Close();
}

bool CommunicationDataBuffer::StartOver()
{
    if (!IsCreator || Tools->Header == nullptr) return false;
    Tools->InitializeHeaderAndSlots();
    return true;
}

bool CommunicationDataBuffer::PopulateDataArea(uint64_t slot)
{
    if (!IsCreator || slot >= Tools->DataAreas.size()) return false;
#ifdef __linux__
    // Whole pages inside the area: those at its ends that it shares with its neighbours are populated with them.
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<uintptr_t>(Tools->DataAreas[slot]) + page - 1) / page * page;
    const auto end = (reinterpret_cast<uintptr_t>(Tools->DataAreas[slot]) + ElementSize) / page * page;
    return end <= begin || ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0;
#else
    return false;
#endif
}

bool CommunicationDataBuffer::isOpen() const { return Tools->Slots != nullptr && !Tools->Mapping.Lost.load(); }

bool CommunicationDataBuffer::isAvailable(uint64_t frameId) const
{
    if (Tools->Mapping.Lost.load()) return false;
    PeerMappingGuard guard(Tools->Mapping);
    bool found = false;
    for (uint64_t index = 0; index < ElementCount && !found; ++index)
        found = LoadFrameId(Tools->Slots[index]) == static_cast<int64_t>(frameId);
    return found && !guard.Lost();
}

bool CommunicationDataBuffer::Read(void* destination, uint64_t length, uint64_t frameId)
{
    return ReadUntil(destination, length, frameId, Clock::now() + std::chrono::milliseconds(SlotLockPatienceMs)) ==
           ReadOutcome::Copied;
}

CommunicationDataBuffer::ReadOutcome CommunicationDataBuffer::ReadUntil(void* destination, uint64_t length,
                                                                        uint64_t frameId, Clock::time_point deadline)
{
    std::unique_ptr<ScopedTimer> timer;
    try {
        if (Debug) timer = std::make_unique<ScopedTimer>("CommunicationDataBuffer::Read");
        const int64_t wanted = static_cast<int64_t>(frameId);
        if (destination == nullptr || length > ElementSize || wanted < 0 || Tools->Mapping.Lost.load())
            return ReadOutcome::Missing;
        deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(SlotLockPatienceMs));
        // An opener's accesses are guarded (the creator's mapping is not registered: its own object cannot
        // shrink under it).
        PeerMappingGuard guard(Tools->Mapping);
        const auto lost = [&] { return guard.Lost(); };

        uint64_t index = 0;
        while (index < ElementCount && LoadFrameId(Tools->Slots[index]) != wanted) ++index;
        if (index == ElementCount || lost()) return ReadOutcome::Missing;

        CommunicationDataBufferSlot& slot = Tools->Slots[index];
        if (!TakeSharedHold(slot.LockWords(), deadline)) return lost() ? ReadOutcome::Missing : ReadOutcome::TimedOut;
        const int64_t heldId = LoadFrameId(slot);
        bool copied = false;
        if (heldId == wanted && static_cast<int64_t>(slot.DataSize) == static_cast<int64_t>(length)) {
            std::atomic_thread_fence(std::memory_order_acquire);
            copied = Tools->CopyDataArea(destination, length, index);
            std::atomic_thread_fence(std::memory_order_acquire);
        }
        // Only a hold that still stands proves that no write overlapped the copy (see the lock protocol above).
        const bool stood = GiveBackSharedHold(slot, heldId, deadline);
        return copied && stood && !lost() ? ReadOutcome::Copied : ReadOutcome::Missing;
    } catch (...) {
        return ReadOutcome::Missing;
    }
}

int64_t CommunicationDataBuffer::Write(const void* source, uint64_t length, int64_t frameId)
{
    TraceScope("");
    if (source == nullptr || length > ElementSize || ElementCount == 0) return -1;
    try {
        CommunicationDataBufferHeader& header = *Tools->Header;
        int32_t last = -1;
        int64_t previousId = -1;
        {
            HeaderMutexHold hold(header);
            last = header.LastWrittenIndex;
            if (last >= static_cast<int64_t>(ElementCount)) last = -1;
            if (last >= 0) previousId = LoadFrameId(Tools->Slots[last]);
        }
        int64_t chosen = frameId;
        if (frameId < 0) {
            chosen = last < 0 ? 0 : previousId + 1;
        } else if (last >= 0 && frameId <= previousId) {
            return -1;
        }
        const uint64_t target = last < 0 ? 0 : (static_cast<uint64_t>(last) + 1) % ElementCount;
        CommunicationDataBufferSlot& slot = Tools->Slots[target];
        TakeForWriting(slot);
        // Marked before the data changes: a reader whose hold was voided sees the mark after its copy.
        StoreFrameId(slot, -1);
        std::atomic_thread_fence(std::memory_order_release);
        // The creator's own object: a copy the descriptor refuses goes through the mapping.
        if (!Tools->FillDataArea(source, length, target)) std::memcpy(Tools->DataAreas[target], source, length);
        std::atomic_thread_fence(std::memory_order_release);
        slot.DataSize = static_cast<int32_t>(length);
        StoreFrameId(slot, chosen);
        {
            HeaderMutexHold hold(header);
            header.LastWrittenIndex = static_cast<int32_t>(target);
        }
        EndWriting(slot);
        return chosen;
    } catch (const bi::interprocess_exception&) {
        return -1;
    }
}

}  // namespace api
}  // namespace kel
