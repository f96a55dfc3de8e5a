// The frame ring of one device: the control application writes a frame's maps into the device's channel buffers
// and announces it with "CommunicationDataBufferNewFrame"; the ring keeps the announced descriptors and builds a
// Frame from the oldest one only when the application asks for a frame. "CommunicationDataBufferDeInitiateBuffer"
// closes one channel buffer. Both commands are served on the device channel's command manager.
#pragma once

#include "NewTavikAPI/internal/TavikCommunicationBuffer.h"
#include "NewTavikAPI/TavikDataTypes.h"

#include <chrono>
#include <cstdint>
#include <type_traits>
#include <functional>
#include <memory>
#include <string>

namespace kel {
namespace Interprocess {
class CommandManager;
}
namespace api {

class CommunicationDataBufferManagerTools;

class CommunicationDataBufferManager {
public:
    // A channel: one kind of map and its channel buffer. Travels as its 4 raw bytes.
    class CommunicationChannelIndex {
    public:
        enum Value : int32_t {
            DepthMapBuffer = 0,
            PointCloudBuffer = 1,
            TextureBuffer = 2,
            ConfidenceMapBuffer = 3,
            NormalMapBuffer = 4,
        };
        static constexpr int Count = 5;

        CommunicationChannelIndex() : Index(DepthMapBuffer) {}  // DepthMapBuffer
        CommunicationChannelIndex(Value value) : Index(value) {}
        // From an int or a text: as the assignments below; an invalid one gives DepthMapBuffer.
        CommunicationChannelIndex(int value);
        CommunicationChannelIndex(const std::string& text);

        // Always accepted.
        bool operator=(Value value);
        // 0 to 4; anything else returns false and keeps the value.
        bool operator=(int value);
        // "DepthMapBuffer", "PointCloudBuffer", "TextureBuffer", "ConfidenceMapBuffer", "NormalMapBuffer"
        // (exact, case-sensitive); anything else returns false and keeps the value.
        bool operator=(const std::string& text);

        operator Value() const { return static_cast<Value>(Index); }
        operator int() const { return Index; }
        // The channel's text, also its buffer's name suffix; "" for a value outside 0 to 4 (raw bytes of a peer).
        operator std::string() const;
        // True for 0 to 4.
        bool isValid() const { return Index >= 0 && Index < Count; }

    private:
        int32_t Index;
    };

    // Registers "CommunicationDataBufferNewFrame" and "CommunicationDataBufferDeInitiateBuffer" on manager (when
    // given; the registrations' results are not looked at). Channel buffers are named name + "-" + channel text
    // and opened on first use. callback (may be empty) runs after each stored announcement, on the request
    // thread, without the ring's lock. The manager must stop serving requests (IgnoreAllExternalRequests)
    // before the ring is destroyed.
    CommunicationDataBufferManager(const std::string& name,
                                   const std::shared_ptr<kel::Interprocess::CommandManager>& manager,
                                   const std::function<void(const FrameCommunicationStruct&)>& callback,
                                   uint64_t ringSize, bool debug);
    // Closes the channel buffers (unmapped, never removed). Never throws.
    ~CommunicationDataBufferManager();
    CommunicationDataBufferManager(const CommunicationDataBufferManager&) = delete;
    CommunicationDataBufferManager& operator=(const CommunicationDataBufferManager&) = delete;

    // The oldest stored frame that can still be built, or null. Descriptors whose data is gone (overwritten,
    // buffer closed or shrunk by the peer) or does not fit this process's memory are dropped on the way. Waits for
    // the ring and for each slot lock until deadline at most (a slot lock one second at most; one attempt at each
    // lock when the deadline has passed, so a caller that gives a preempted holder a moment puts it into the
    // deadline, once); a frame whose slot locks are not granted by then stays stored for the next call.
    // Never throws.
    PFrame ReadFrame(std::chrono::steady_clock::time_point deadline);
    // ReadFrame with a deadline one second ahead.
    PFrame ReadFrame();
    // Empties the ring; returns how many dropped entries still had all their data in the channel buffers.
    int ClearBuffer();
    // True when a stored descriptor waits to be read (a frame may be available).
    bool isNewFrame() const;

    std::unique_ptr<CommunicationDataBufferManagerTools> Tools;
};

static_assert(sizeof(CommunicationDataBufferManager::CommunicationChannelIndex) == 4 &&
                  std::is_trivially_copyable<CommunicationDataBufferManager::CommunicationChannelIndex>::value,
              "a channel index travels as its 4 raw bytes");

}  // namespace api
}  // namespace kel
