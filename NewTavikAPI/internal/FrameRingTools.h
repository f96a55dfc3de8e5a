// The frame ring's implementation object: the descriptor ring, the open channel buffers and the two
// frame-transfer commands. One mutex guards the ring, its indices and the buffers; the command bodies (request
// threads) and the readers (application threads) share it. A reader copies a frame's maps without it (the slot
// locks guard the data), so that an announcement, which the control application waits for, never waits for a
// copy; the reader keeps the buffers it copies from open by sharing them, and readers take their turns by a mutex
// of their own.
#pragma once

#include "Common/InterprocessTools/InterprocessCommand.h"
#include "NewTavikAPI/internal/TavikCommunicationDataBuffer.h"
#include "NewTavikAPI/internal/TavikFrameRing.h"

#include <boost/thread/mutex.hpp>
#include <boost/thread/locks.hpp>
#include <chrono>

#include <array>
#include <vector>

namespace kel {
namespace api {

class MapStoragePool;

class CommunicationDataBufferManagerTools {
public:
    using CommunicationChannelIndex = CommunicationDataBufferManager::CommunicationChannelIndex;

    CommunicationDataBufferManagerTools(const std::string& name,
                                        const std::shared_ptr<kel::Interprocess::CommandManager>& manager,
                                        const std::function<void(const FrameCommunicationStruct&)>& callback,
                                        uint64_t ringSize, bool debug, CommunicationDataBufferManager& owner);
    ~CommunicationDataBufferManagerTools();

    // Body of "CommunicationDataBufferNewFrame": checks the descriptor against the buffers it names, stores it
    // (dropping the oldest when the ring is full) and calls the callback. A descriptor that fails a check is
    // dropped with one warning. Never throws.
    void NewFrameArrived(const FrameCommunicationStruct& descriptor);
    // Body of "CommunicationDataBufferDeInitiateBuffer": closes that channel's buffer; a value outside 0 to 4
    // changes nothing. Never throws.
    void DeInitiateBufferBody(CommunicationChannelIndex channel);
    // Opens the channel's buffer unless it is open (Mutex held). False, after the opener's warning, when it
    // cannot be opened.
    bool ConnectBuffer(CommunicationChannelIndex channel);
    using BufferSet = std::array<std::shared_ptr<CommunicationDataBuffer>, CommunicationChannelIndex::Count>;

    // Builds the frame a stored descriptor describes from buffers (Mutex not needed), waiting for slot locks until
    // deadline at most; null when any map cannot be read whole. lockTimedOut tells a slot lock not granted in
    // time (the frame may still be read later) from data that is gone.
    PFrame ReadFrame(const FrameCommunicationStruct& descriptor, const BufferSet& buffers,
                     std::chrono::steady_clock::time_point deadline, bool& lockTimedOut);
    // Takes mutex (Mutex or ReadMutex), waiting until deadline (one attempt when it has passed).
    static bool LockUntil(boost::timed_mutex& mutex, boost::unique_lock<boost::timed_mutex>& lock,
                          std::chrono::steady_clock::time_point deadline);

    std::string Name;
    uint64_t RingSize;
    std::vector<FrameCommunicationStruct> Ring;
    int32_t ReadIndex = -1;
    int32_t WriteIndex = -1;
    bool Debug;
    mutable boost::timed_mutex Mutex;
    // Readers in turn: each builds the oldest stored frame, whose entry stays until its copy is done.
    boost::timed_mutex ReadMutex;
    // Shared with the readers copying from them: a buffer closed meanwhile stays mapped until their copy is done.
    BufferSet Buffers;
    std::shared_ptr<kel::Interprocess::CommandManager> Manager;
    kel::Interprocess::PCommand<void(const FrameCommunicationStruct&)> NewFrameCommand;
    kel::Interprocess::PCommand<void(CommunicationChannelIndex)> DeInitiateBufferCommand;
    CommunicationDataBufferManager& Owner;
    std::function<void(const FrameCommunicationStruct&)> NewFrameCallback;
    // Storage of the maps of the frames read here, recycled once the application lets them go.
    std::shared_ptr<MapStoragePool> MapStorage;

    // Empty text when every map the descriptor marks non-empty is well formed and fits its open channel buffer;
    // otherwise why not (Mutex held; opens the buffers it needs).
    std::string CheckDescriptor(const FrameCommunicationStruct& descriptor);
    // True when every map the entry marks non-empty is still in its buffer (Mutex held).
    bool IsComplete(const FrameCommunicationStruct& descriptor) const;
};

}  // namespace api
}  // namespace kel
