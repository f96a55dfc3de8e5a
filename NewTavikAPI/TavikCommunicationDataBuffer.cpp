#include "NewTavikAPI/internal/TavikCommunicationDataBuffer.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/InterprocessTools/IpcPermissions.h"
#include "Common/InterprocessTools/internal/Deadline.h"
#include "NewTavikAPI/internal/CommunicationDataBufferLayout.h"

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/scoped_lock.hpp>

#include <atomic>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

namespace kel {
namespace api {

namespace bi = boost::interprocess;
using layout::CommunicationDataBufferHeader;
using layout::CommunicationDataBufferSlot;

namespace {

// The writer's and the readers' patience with a slot lock: a writer replaces a lock it cannot take in this
// time, so a reader waiting longer would only meet a lock that is being rebuilt.
constexpr long long SlotLockPatienceMs = 1000;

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

    void Create(uint64_t elementSize, uint64_t elementCount);
    // False (after one warning) when the object cannot be opened or is smaller than its header announces.
    bool Open();
    void RecordAddresses();
    void Close() noexcept;
};

void CommunicationDataBufferTools::Create(uint64_t elementSize, uint64_t elementCount)
{
    constexpr uint64_t int32Max = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (elementSize == 0 || elementCount == 0 || elementSize > int32Max || elementCount > int32Max)
        throw bi::interprocess_exception("element size and count must be from 1 to 2147483647");
    bi::shared_memory_object::remove(Name.c_str());
    Object = std::make_unique<bi::shared_memory_object>(bi::create_only, Name.c_str(), bi::read_write,
                                                        Interprocess::IpcObjectPermissions());
    Interprocess::ApplyIpcModeToDescriptor(Object->get_mapping_handle().handle);
    Object->truncate(static_cast<bi::offset_t>(layout::CreatedSize(elementCount, elementSize)));
    Region = std::make_unique<bi::mapped_region>(*Object, bi::read_write);

    auto* base = static_cast<unsigned char*>(Region->get_address());
    Header = reinterpret_cast<CommunicationDataBufferHeader*>(base);
    new (Header->MutexStorage) bi::interprocess_mutex();
    Header->ElementCount = static_cast<int32_t>(elementCount);
    Header->ElementSize = static_cast<int32_t>(elementSize);
    Header->LastWrittenIndex = -1;
    Slots = reinterpret_cast<CommunicationDataBufferSlot*>(base + layout::HeaderSize);
    for (uint64_t index = 0; index < elementCount; ++index) {
        new (Slots[index].LockStorage) bi::interprocess_sharable_mutex();
        Slots[index].DataSize = 0;
        StoreFrameId(Slots[index], -1);
    }
    ElementSize = elementSize;
    ElementCount = elementCount;
    RecordAddresses();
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
    std::string refusal;
    if (mappedSize < layout::HeaderSize) {
        refusal = "it holds " + std::to_string(mappedSize) + " bytes, less than a header";
    } else {
        auto* header = static_cast<CommunicationDataBufferHeader*>(Region->get_address());
        const int32_t count = header->ElementCount;
        const int32_t size = header->ElementSize;
        if (count <= 0 || size <= 0) {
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
    Region.reset();
    Object.reset();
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
            ReportException(CreateFailurePrefix + std::string(error.what()));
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

bool CommunicationDataBuffer::isOpen() const { return Tools->Slots != nullptr; }

bool CommunicationDataBuffer::isAvailable(uint64_t frameId) const
{
    for (uint64_t index = 0; index < ElementCount; ++index)
        if (LoadFrameId(Tools->Slots[index]) == static_cast<int64_t>(frameId)) return true;
    return false;
}

bool CommunicationDataBuffer::Read(void* destination, uint64_t length, uint64_t frameId)
{
    std::unique_ptr<ScopedTimer> timer;
    try {
        if (Debug) timer = std::make_unique<ScopedTimer>("CommunicationDataBuffer::Read");
        const int64_t wanted = static_cast<int64_t>(frameId);
        if (destination == nullptr || length > ElementSize) return false;
        uint64_t index = 0;
        while (index < ElementCount && LoadFrameId(Tools->Slots[index]) != wanted) ++index;
        if (index == ElementCount) return false;

        CommunicationDataBufferSlot& slot = Tools->Slots[index];
        if (!slot.Lock().timed_lock_sharable(Interprocess::DeadlineAfter(SlotLockPatienceMs))) return false;
        bool copied = false;
        if (LoadFrameId(slot) == wanted && static_cast<int64_t>(slot.DataSize) == static_cast<int64_t>(length)) {
            std::atomic_thread_fence(std::memory_order_acquire);
            std::memcpy(destination, Tools->DataAreas[index], length);
            // A reader stalled past the writer's patience copies while the writer, holding a fresh lock, rewrites
            // the slot; the writer marks the slot (-1) before it touches the data and tags it after, so an
            // unchanged id here means no write overlapped the copy.
            std::atomic_thread_fence(std::memory_order_acquire);
            copied = LoadFrameId(slot) == wanted;
        }
        slot.Lock().unlock_sharable();
        return copied;
    } catch (...) {
        return false;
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
            bi::scoped_lock<bi::interprocess_mutex> lock(header.Mutex());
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
        // A reader that stalls or dies holding the slot's shared lock would block the writer for good: after a
        // second the lock is replaced by a fresh one.
        while (!slot.Lock().timed_lock(Interprocess::DeadlineAfter(SlotLockPatienceMs)))
            new (slot.LockStorage) bi::interprocess_sharable_mutex();

        StoreFrameId(slot, -1);
        std::atomic_thread_fence(std::memory_order_release);
        std::memcpy(Tools->DataAreas[target], source, length);
        std::atomic_thread_fence(std::memory_order_release);
        slot.DataSize = static_cast<int32_t>(length);
        StoreFrameId(slot, chosen);
        {
            bi::scoped_lock<bi::interprocess_mutex> lock(header.Mutex());
            header.LastWrittenIndex = static_cast<int32_t>(target);
        }
        slot.Lock().unlock();
        return chosen;
    } catch (const bi::interprocess_exception&) {
        return -1;
    }
}

}  // namespace api
}  // namespace kel
