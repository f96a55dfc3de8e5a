/*
 * Receives frame announcements from another process, keeps the latest ones in a ring of RingSize
 * entries, and copies the announced maps out of shared channel buffers when the application asks
 * for a frame. NewFrameArrived checks a descriptor, opens the channels it needs and stores it;
 * ReadFrame takes the oldest entry, copies its maps without holding the ring lock, and moves on to
 * the next entry when the data is gone. Mutex guards the ring, its two indices and the channel
 * buffers, while ReadMutex admits one reader at a time and is taken before Mutex. The ring holds
 * descriptors, not map data, so a stored entry does not guarantee that its maps can still be read.
 */
#include "NewTavikAPI/internal/TavikFrameRing.h"

#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/internal/FrameRingTools.h"
#include "NewTavikAPI/internal/MapStoragePool.h"

#include <algorithm>
#include <limits>
#include <new>

namespace kel {
namespace api {

using CommunicationChannelIndex = CommunicationDataBufferManager::CommunicationChannelIndex;
using RingTools = CommunicationDataBufferManagerTools;

namespace {

// Indexed by channel value, so the order must follow the enumeration. ConnectBuffer also ends a
// buffer's name with these texts, so changing one changes which shared buffer is looked up.
const char* const ChannelTexts[CommunicationChannelIndex::Count] = {
    "DepthMapBuffer", "PointCloudBuffer", "TextureBuffer", "ConfidenceMapBuffer", "NormalMapBuffer"};

// One map of a descriptor, its channel and the element type the frame holds it in.
struct MapChannel {
    // A pointer to member lets one loop over MapOrder reach each map as descriptor.*map.Info.
    Mat2DCommunicationInfo FrameCommunicationStruct::*Info;
    CommunicationChannelIndex::Value Channel;
    // True selects the element of PointCloud32f, which normal maps share with point clouds; false
    // selects that of DepthMap32f, used for depth, texture and confidence.
    bool IsPointMap;
};

// The order in which the maps of a descriptor are opened, checked and read.
constexpr MapChannel MapOrder[] = {
    {&FrameCommunicationStruct::DepthMap, CommunicationChannelIndex::DepthMapBuffer, false},
    {&FrameCommunicationStruct::PointCloud, CommunicationChannelIndex::PointCloudBuffer, true},
    {&FrameCommunicationStruct::NormalMap, CommunicationChannelIndex::NormalMapBuffer, true},
    {&FrameCommunicationStruct::Texture, CommunicationChannelIndex::TextureBuffer, false},
    {&FrameCommunicationStruct::ConfidenceMap, CommunicationChannelIndex::ConfidenceMapBuffer, false},
};

// Both names are built on the first call and then returned by reference. C++ lets one thread
// initialize them while others wait, so announcements and reads may get here at the same time.
const std::string& ElementNameOf(const MapChannel& map)
{
    static const std::string point = PointCloud32f::GetElementName();
    static const std::string scalar = DepthMap32f::GetElementName();
    return map.IsPointMap ? point : scalar;
}

uint64_t ElementSizeOf(const MapChannel& map)
{
    return map.IsPointMap ? PointCloud32f::GetElementSize() : DepthMap32f::GetElementSize();
}

// Empty when the map's own numbers agree (non-negative size, DataSize = width x height x element size, the
// element name of the frame's map); otherwise why not.
std::string CheckMapShape(const MapChannel& map, const Mat2DCommunicationInfo& info)
{
    const std::string channel = ChannelTexts[map.Channel];
    if (info.ElementName != ElementNameOf(map))
        return channel + " element type \"" + info.ElementName + "\" is not " + ElementNameOf(map);
    // Tested before the casts below: as uint64_t a width of -1 would become 18446744073709551615.
    if (info.Size.Width < 0 || info.Size.Height < 0)
        return channel + " size " + std::to_string(info.Size.Width) + " x " + std::to_string(info.Size.Height) +
               " is negative";
    const uint64_t elements = static_cast<uint64_t>(info.Size.Width) * static_cast<uint64_t>(info.Size.Height);
    const uint64_t elementSize = ElementSizeOf(map);
    // The division comes first, so a product that would wrap past 64 bits is refused rather than
    // compared. With 640 x 480 and an element size of 4, for example, DataSize must be exactly
    // 1228800; a map of 0 x 0 passes with DataSize 0.
    if (elements > std::numeric_limits<uint64_t>::max() / elementSize || elements * elementSize != info.DataSize)
        return channel + " data size " + std::to_string(info.DataSize) + " is not " +
               std::to_string(info.Size.Width) + " x " + std::to_string(info.Size.Height) + " x " +
               std::to_string(elementSize);
    return std::string();
}

using ReadOutcome = CommunicationDataBuffer::ReadOutcome;

// Reads one map into matrix, sized for it on storage from the pool (no zero fill), waiting for the slot lock until
// deadline at most. Missing when the shape is wrong, the buffer is not open or smaller, or the slot does not hold
// that frame's data of that size.
template <class Matrix>
ReadOutcome ReadMap(Matrix& matrix, const MapChannel& map, const Mat2DCommunicationInfo& info, int64_t frameId,
                    CommunicationDataBuffer* buffer, MapStoragePool& storage,
                    std::chrono::steady_clock::time_point deadline)
{
    // The matrix is sized from info.Size but the copy length is DataSize. The shape check makes
    // the two agree, so it must come before ReadUntil writes through the raw pointer.
    if (!CheckMapShape(map, info).empty() || buffer == nullptr || info.DataSize > buffer->GetBufferElementSize())
        return ReadOutcome::Missing;
    if (!storage.ProvideStorage(matrix, info.Size)) return ReadOutcome::Missing;
    return buffer->ReadUntil(matrix.GetDataPtr(), info.DataSize, static_cast<uint64_t>(frameId), deadline);
}

}  // namespace

// ---------------------------------------------------------------------------------- CommunicationChannelIndex

CommunicationChannelIndex::CommunicationChannelIndex(int value) : Index(DepthMapBuffer) { *this = value; }

// The assignment's result is dropped here: a text that matches no channel leaves the index at
// DepthMapBuffer. Code that has to notice an unknown text must use the assignment operator and
// test its bool.
CommunicationChannelIndex::CommunicationChannelIndex(const std::string& text) : Index(DepthMapBuffer) { *this = text; }

// Takes the enumerator as it is and returns true without a range check, unlike the int overload.
bool CommunicationChannelIndex::operator=(Value value)
{
    Index = value;
    return true;
}

bool CommunicationChannelIndex::operator=(int value)
{
    // A refused value leaves the former Index in place, so the caller must look at the result to
    // know which channel is selected.
    if (value < 0 || value >= Count) return false;
    Index = value;
    return true;
}

// The whole text must match, including case; without a match Index is unchanged.
bool CommunicationChannelIndex::operator=(const std::string& text)
{
    for (int index = 0; index < Count; ++index) {
        if (text == ChannelTexts[index]) {
            Index = index;
            return true;
        }
    }
    return false;
}

CommunicationChannelIndex::operator std::string() const { return isValid() ? ChannelTexts[Index] : ""; }

// ------------------------------------------------------------------------- CommunicationDataBufferManagerTools

CommunicationDataBufferManagerTools::CommunicationDataBufferManagerTools(
    const std::string& name, const std::shared_ptr<kel::Interprocess::CommandManager>& manager,
    const std::function<void(const FrameCommunicationStruct&)>& callback, uint64_t ringSize, bool debug,
    CommunicationDataBufferManager& owner)
    : Name(name),
      RingSize(ringSize),
      Ring(ringSize),
      Debug(debug),
      Manager(manager),
      Owner(owner),
      NewFrameCallback(callback),
      MapStorage(MapStoragePool::Create())
{
    NewFrameCommand->SetName("CommunicationDataBufferNewFrame");
    DeInitiateBufferCommand->SetName("CommunicationDataBufferDeInitiateBuffer");
    // Both bodies are set before registration, so a command arriving as soon as the manager knows
    // it already finds its handler. They capture this, which is why the destructor has to clear
    // them.
    NewFrameCommand->Body = [this](const FrameCommunicationStruct& descriptor) { NewFrameArrived(descriptor); };
    DeInitiateBufferCommand->Body = [this](CommunicationChannelIndex channel) { DeInitiateBufferBody(channel); };
    if (Manager) {
        Manager->RegisterCommand(NewFrameCommand);
        Manager->RegisterCommand(DeInitiateBufferCommand);
    }
}

// Takes neither ReadMutex nor Mutex, so no ReadFrame call may still be running. The command bodies
// go before the buffers because an announcement handled in between would open channels again.
CommunicationDataBufferManagerTools::~CommunicationDataBufferManagerTools()
{
    NewFrameCallback = nullptr;
    // The manager keeps its own references to the commands: a request that still reached them would find no body.
    NewFrameCommand->Body = nullptr;
    DeInitiateBufferCommand->Body = nullptr;
    Manager.reset();
    for (int channel = CommunicationChannelIndex::Count - 1; channel >= 0; --channel) Buffers[channel].reset();
    // Frames the application still holds keep their maps; the pool's idle ones go with the device.
    MapStorage->Close();
}

// Changes Buffers, so the caller must hold Mutex; NewFrameArrived does so around CheckDescriptor.
bool CommunicationDataBufferManagerTools::ConnectBuffer(CommunicationChannelIndex channel)
{
    if (!channel.isValid()) return false;
    auto& buffer = Buffers[static_cast<int>(channel)];
    // A buffer the peer shrank under its mapping is useless: opened again (the peer may have made it anew).
    if (buffer && buffer->isOpen()) return true;
    // The old mapping is released before the new one is opened, and the entry stays null if
    // opening fails. The next announcement that needs this channel then tries again.
    buffer.reset();
    auto opened = std::make_shared<CommunicationDataBuffer>(Name + "-" + static_cast<std::string>(channel), false,
                                                             0, RingSize, Debug);
    // The new buffer is stored only once it is known to be open, so a failed attempt never gets
    // into Buffers.
    if (!opened->isOpen()) return false;
    buffer = std::move(opened);
    return true;
}

std::string CommunicationDataBufferManagerTools::CheckDescriptor(const FrameCommunicationStruct& descriptor)
{
    // The shapes of all maps are checked in a first pass, so a descriptor with one inconsistent
    // map is refused before any channel is opened for it.
    for (const MapChannel& map : MapOrder) {
        const Mat2DCommunicationInfo& info = descriptor.*map.Info;
        if (info.IsEmpty) continue;
        const std::string shapeFault = CheckMapShape(map, info);
        if (!shapeFault.empty()) return shapeFault;
    }
    for (const MapChannel& map : MapOrder) {
        const Mat2DCommunicationInfo& info = descriptor.*map.Info;
        if (info.IsEmpty) continue;
        if (!ConnectBuffer(map.Channel))
            return std::string(ChannelTexts[map.Channel]) + " channel buffer cannot be opened";
        const uint64_t capacity = Buffers[map.Channel]->GetBufferElementSize();
        // Numbers that agree with each other can still be too large for the channel: 2000 bytes
        // announced against a capacity of 1000 are refused here, before the entry reaches the
        // ring.
        if (info.DataSize > capacity)
            return std::string(ChannelTexts[map.Channel]) + " data size " + std::to_string(info.DataSize) +
                   " exceeds its channel buffer's " + std::to_string(capacity) + " bytes";
    }
    return std::string();
}

void CommunicationDataBufferManagerTools::NewFrameArrived(const FrameCommunicationStruct& descriptor)
{
    try {
        {
            boost::unique_lock<boost::timed_mutex> lock(Mutex);
            // A ring of size 0 has no entry to write, and the modulo below would divide by zero.
            if (RingSize == 0) return;
            // An empty descriptor would read as a free entry; the peer's numbers are checked before they are kept.
            std::string fault = descriptor.Empty() ? std::string("its frame id is negative") : CheckDescriptor(descriptor);
            if (!fault.empty()) {
                ReportWarning("Frame " + std::to_string(descriptor.FrameId) + " announced on " + Name +
                              " is dropped: " + fault);
                return;
            }
            // Advances to the next entry, wrapping at the end. With RingSize 3, all entries
            // filled, WriteIndex 2 and ReadIndex 0, WriteIndex becomes 0 and meets the oldest
            // entry; ReadIndex then moves to 1 and entry 0 is overwritten, so the oldest frame is
            // lost, not the new one.
            WriteIndex = static_cast<int32_t>((static_cast<int64_t>(WriteIndex) + 1) % static_cast<int64_t>(RingSize));
            // Equal indices alone do not mean a full ring: after the last entry was read,
            // ReadIndex also waits at the next one to be written. That entry is empty then, and
            // ReadIndex must stay so the new frame is found.
            if (ReadIndex == WriteIndex && !Ring[WriteIndex].Empty())
                ReadIndex = static_cast<int32_t>((ReadIndex + 1) % static_cast<int64_t>(RingSize));
            // -1 marks a ring that has not stored a frame yet; from the first one on, ReadIndex is
            // a real position.
            if (ReadIndex == -1) ReadIndex = 0;
            Ring[WriteIndex] = descriptor;
        }
        // Runs after Mutex is released, since the callback may call isNewFrame or ReadFrame, which
        // take that non-recursive mutex. Dropped descriptors returned earlier and do not reach it.
        if (NewFrameCallback) NewFrameCallback(descriptor);
    } catch (const std::exception& error) {
        // An exception from the callback ends here too and does not travel on into the command's
        // caller; the descriptor is already stored by then and remains readable.
        ReportWarning("Frame announcement on " + Name + " failed: " + error.what());
    }
}

void CommunicationDataBufferManagerTools::DeInitiateBufferBody(CommunicationChannelIndex channel)
{
    if (!channel.isValid()) return;
    boost::unique_lock<boost::timed_mutex> lock(Mutex);
    // Gives up the ring's reference only. A ReadFrame in progress holds its own copy of the
    // pointer and can finish, stored entries remain, and the next announcement using this channel
    // opens it again.
    Buffers[static_cast<int>(channel)].reset();
}

bool CommunicationDataBufferManagerTools::LockUntil(boost::timed_mutex& mutex,
                                                    boost::unique_lock<boost::timed_mutex>& lock,
                                                    std::chrono::steady_clock::time_point deadline)
{
    const auto now = std::chrono::steady_clock::now();
    // Past the deadline one attempt, which never sleeps (a timed lock with no time left may still wait a moment).
    if (deadline <= now) {
        if (!mutex.try_lock()) return false;
    } else {
        const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
        // boost::timed_mutex waits on the wall clock (a clock step shifts this one wait only).
        if (!mutex.timed_lock(boost::posix_time::microsec_clock::universal_time() +
                              boost::posix_time::microseconds(wait.count())))
            return false;
    }
    // The mutex is already locked at this point, so the lock object only adopts it and unlocks it
    // later. When the function returns false, the caller's lock object is untouched.
    lock = boost::unique_lock<boost::timed_mutex>(mutex, boost::adopt_lock);
    return true;
}

PFrame CommunicationDataBufferManagerTools::ReadFrame(const FrameCommunicationStruct& descriptor,
                                                      const BufferSet& buffers,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      bool& lockTimedOut)
try {
    lockTimedOut = false;
    // A wrong element type in any map ends the read before a frame is allocated or any other map
    // is copied.
    for (const MapChannel& map : MapOrder) {
        const Mat2DCommunicationInfo& info = descriptor.*map.Info;
        if (!info.IsEmpty && info.ElementName != ElementNameOf(map)) return nullptr;
    }
    auto frame = std::make_shared<Frame>();
    frame->Info = descriptor.Info;
    for (const MapChannel& map : MapOrder) {
        const Mat2DCommunicationInfo& info = descriptor.*map.Info;
        if (info.IsEmpty) continue;
        // Taken from the caller's copy of the buffer set, not from Buffers, so the copying needs
        // no Mutex and announcements can go on meanwhile. A channel that was not open gives null,
        // which ReadMap reports as Missing.
        CommunicationDataBuffer* buffer = buffers[map.Channel].get();
        const ReadOutcome read =
            map.Channel == CommunicationChannelIndex::DepthMapBuffer
                ? ReadMap(frame->DepthMap, map, info, descriptor.FrameId, buffer, *MapStorage, deadline)
            : map.Channel == CommunicationChannelIndex::PointCloudBuffer
                ? ReadMap(frame->PointCloud, map, info, descriptor.FrameId, buffer, *MapStorage, deadline)
            : map.Channel == CommunicationChannelIndex::NormalMapBuffer
                ? ReadMap(frame->NormalMap, map, info, descriptor.FrameId, buffer, *MapStorage, deadline)
            : map.Channel == CommunicationChannelIndex::TextureBuffer
                ? ReadMap(frame->Texture, map, info, descriptor.FrameId, buffer, *MapStorage, deadline)
                : ReadMap(frame->ConfidenceMap, map, info, descriptor.FrameId, buffer, *MapStorage, deadline);
        // Tells the caller the two failures apart: after a timeout the entry is kept for a later
        // call, after Missing it is dropped. Either way a partly filled frame is not returned.
        if (read == ReadOutcome::TimedOut) lockTimedOut = true;
        if (read != ReadOutcome::Copied) return nullptr;
    }
    return frame;
} catch (const std::bad_alloc&) {
    // A frame too large for this process's memory is dropped like one whose data is gone.
    return nullptr;
}

// Looks at Buffers, so the caller must hold Mutex. Nothing is copied; each map that is not empty
// must have an open channel in which its frame id is still available.
bool CommunicationDataBufferManagerTools::IsComplete(const FrameCommunicationStruct& descriptor) const
{
    for (const MapChannel& map : MapOrder) {
        if ((descriptor.*map.Info).IsEmpty) continue;
        const CommunicationDataBuffer* buffer = Buffers[map.Channel].get();
        if (buffer == nullptr || !buffer->isAvailable(static_cast<uint64_t>(descriptor.FrameId))) return false;
    }
    return true;
}

// ----------------------------------------------------------------------------- CommunicationDataBufferManager

CommunicationDataBufferManager::CommunicationDataBufferManager(
    const std::string& name, const std::shared_ptr<kel::Interprocess::CommandManager>& manager,
    const std::function<void(const FrameCommunicationStruct&)>& callback, uint64_t ringSize, bool debug)
    : Tools(std::make_unique<CommunicationDataBufferManagerTools>(name, manager, callback, ringSize, debug, *this))
{
}

// Defaulted here because deleting Tools needs its complete type.
CommunicationDataBufferManager::~CommunicationDataBufferManager() = default;

PFrame CommunicationDataBufferManager::ReadFrame()
{
    // Without a deadline from the caller, waiting for locks is limited to one second from now,
    // shared by all entries tried.
    return ReadFrame(std::chrono::steady_clock::now() + std::chrono::seconds(1));
}

PFrame CommunicationDataBufferManager::ReadFrame(std::chrono::steady_clock::time_point deadline)
{
    RingTools& tools = *Tools;
    boost::unique_lock<boost::timed_mutex> reading;
    // Held for the whole call, so two readers cannot copy the same entry and return the same frame
    // twice.
    if (!RingTools::LockUntil(tools.ReadMutex, reading, deadline)) return nullptr;
    for (;;) {
        FrameCommunicationStruct entry;
        int32_t index = -1;
        RingTools::BufferSet buffers;
        {
            boost::unique_lock<boost::timed_mutex> lock;
            // The deadline limits waiting, not reading: once it has passed, a free lock is still
            // taken, so a deadline in the past still returns a stored frame if nothing is
            // contended.
            if (!RingTools::LockUntil(tools.Mutex, lock, deadline)) return nullptr;
            if (tools.ReadIndex == -1 || tools.Ring[tools.ReadIndex].Empty()) return nullptr;
            index = tools.ReadIndex;
            entry = tools.Ring[index];
            // Copying the shared pointers keeps the buffers alive after Mutex is released, even if
            // DeInitiateBufferBody drops them during the read.
            buffers = tools.Buffers;
        }
        bool lockTimedOut = false;
        PFrame frame = tools.ReadFrame(entry, buffers, deadline, lockTimedOut);
        // Its slots are held past the caller's time: the frame stays stored for the next call.
        if (lockTimedOut) return nullptr;
        {
            // Waits without a deadline: the read is over, and its entry has to leave the ring so
            // that the next call does not deliver it again.
            boost::unique_lock<boost::timed_mutex> lock(tools.Mutex);
            // Unless an announcement that found the ring full has overwritten the entry meanwhile (the ring then
            // moved on by itself), or ClearBuffer emptied it.
            if (tools.ReadIndex == index && tools.Ring[index].FrameId == entry.FrameId) {
                tools.Ring[index].Clear();
                tools.ReadIndex = static_cast<int32_t>((index + 1) % static_cast<int64_t>(tools.RingSize));
            }
        }
        // Without a frame the loop goes on to the next entry. If frames 5 and 6 are stored and the
        // data of 5 has been overwritten, 5 is removed and 6 is returned by the same call.
        if (frame) return frame;
    }
}

// Empties the ring and returns how many of the removed entries could still have been read in full,
// which can be fewer than were stored.
int CommunicationDataBufferManager::ClearBuffer()
{
    CommunicationDataBufferManagerTools& tools = *Tools;
    boost::unique_lock<boost::timed_mutex> lock(tools.Mutex);
    if (tools.ReadIndex == -1) return 0;
    int complete = 0;
    // Ends even on a full ring, because each pass clears an entry and the walk comes back to a
    // cleared one. ReadIndex is left where the next announcement will be written.
    while (!tools.Ring[tools.ReadIndex].Empty()) {
        FrameCommunicationStruct& entry = tools.Ring[tools.ReadIndex];
        if (tools.IsComplete(entry)) ++complete;
        entry.Clear();
        tools.ReadIndex = static_cast<int32_t>((tools.ReadIndex + 1) % static_cast<int64_t>(tools.RingSize));
    }
    return complete;
}

bool CommunicationDataBufferManager::isNewFrame() const
{
    boost::unique_lock<boost::timed_mutex> lock(Tools->Mutex);
    // The test for -1 must come first, as it is no valid ring position. True means that a
    // descriptor is stored; ReadFrame can still return null if its data is gone.
    return Tools->ReadIndex != -1 && !Tools->Ring[Tools->ReadIndex].Empty();
}

}  // namespace api
}  // namespace kel
