// One connected device of the emulator: it serves the device channel "TavikCM(" + hardware identification + ")"
// (the seven device commands, the five raw commands without bodies and the eighteen feature commands), owns the
// five channel buffers and produces frames into them: in freerun at the configured rate, one per software
// trigger, or one per hardware trigger given on standard input. Every frame is announced to the client with
// "CommunicationDataBufferNewFrame".
#pragma once

#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/internal/TavikCommandCatalogue.h"
#include "NewTavikAPI/internal/TavikCommunicationDataBuffer.h"
#include "emulator/EmulatorOptions.h"
#include "emulator/EmulatorServing.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace kel {
namespace emulator {

struct StillScene;

// The five channels of a device in channel order, with their name suffix and element width.
struct ChannelSpec {
    const char* Text;       // "DepthMapBuffer", ...
    int Floats;             // floats per element: 1 or 3
    const char* ElementName;
};
extern const std::array<ChannelSpec, 5> Channels;
// "Tavik-DataBufferManager(" + hardware identification + ")-" + channel text.
std::string ChannelBufferName(const std::string& hardwareIdentification, const ChannelSpec& channel);
// Slots of each channel buffer.
constexpr std::uint64_t ChannelBufferSlots = 6;

// The device's settings as the scanner keeps them.
struct DeviceSettings {
    api::TavikCapturingMode Mode;
    api::TavikCapturingSettings Capturing;
    api::TavikTriggerMode Trigger = api::TavikTriggerMode::Freerun;
    api::TavikTimeout Timeout = api::TavikTimeout(5000);
    api::TavikProcessingSettings Processing;
    api::FrameOutputSettings Output;
    std::vector<api::TavikCapturingMode> Supported;
    std::string HWIdentification;
};

// What a device keeps from one session to the next, so that no session's first frames pay for it: the five
// channel buffers (created once, sized for the largest mode, their memory made to exist by a thread of their own
// from the start on) and the still scene of the mode rendered last (that thread renders the first mode's before it
// populates). One session uses it at a time; its end removes the buffers' names.
struct DeviceFrameStore {
    std::array<std::unique_ptr<api::CommunicationDataBuffer>, 5> Buffers;
    std::vector<float> FrameTexture;

    // Null for an unsafe hardware identification.
    static std::shared_ptr<DeviceFrameStore> Create(const DeviceConfig& device, const EmulatorOptions& options);
    // Stops populating the buffers (within one slot's area) and removes them.
    ~DeviceFrameStore();
    // The still scene of width x height, rendered now unless it is the one kept (waits for the first mode's
    // while the store's thread renders it).
    const StillScene& SceneOf(int width, int height);

private:
    std::unique_ptr<StillScene> Scene;
    std::mutex SceneMutex;  // guards Scene and SceneRendering
    std::condition_variable SceneRendered;
    bool SceneRendering = false;
    std::atomic<bool> StopPopulating{false};
    std::thread Populating;
};

class EmulatedDevice {
public:
    // Serves the device channel of a new session, whose frames go through frames (started over: no frame of an
    // earlier session is found in them). Null when the channel cannot be served.
    static std::unique_ptr<EmulatedDevice> Open(const DeviceConfig& device, const EmulatorOptions& options,
                                                std::shared_ptr<DeviceFrameStore> frames);
    // Close().
    ~EmulatedDevice();
    EmulatedDevice(const EmulatedDevice&) = delete;
    EmulatedDevice& operator=(const EmulatedDevice&) = delete;

    // Stops producing, stops serving (running requests end first) and tells the client. The channel buffers stay
    // with the device for its next session.
    void Close();
    const std::string& HardwareIdentification() const { return Config.HWIdentification; }
    // A frame on the hardware trigger input: produced when acquiring in hardware-trigger mode. Its id, or -1.
    int HardwareTrigger();
    // True when the client has gone: its channel closed, its process ended, or it never came in time. Not
    // thread-safe: its callers hold the emulator's table lock.
    bool ClientGone();
    // True once the client has said goodbye: its channel goes right after the answer, so it is gone very soon.
    bool ClientSaidGoodbye() const { return Manager && Manager->GetDisconnectsReceived() > 0; }

private:
    EmulatedDevice(const DeviceConfig& device, const EmulatorOptions& options, std::shared_ptr<DeviceFrameStore> frames);
    bool Serve();
    template <class Descriptor>
    void ServeFeature(const Descriptor& feature);

    // Device command bodies.
    bool StartAcquisition();
    bool StopAcquisition();
    int SoftwareTrigger(const api::SoftwareTriggerCommandParams& params);
    bool GetHWStatus(api::GetHWStatusCommandParams& params);

    // Queues a triggered frame in mode; its id, or -1 when not acquiring in that mode.
    int Trigger(api::TavikTriggerMode::Value mode, bool waitForGrabbingEnd);
    void ProducerLoop();
    void Produce(std::uint64_t frameId);

    const DeviceConfig Config;
    const EmulatorOptions& Options;
    const std::string ChannelName;
    StopSignal Stop;

    std::shared_ptr<kel::Interprocess::CommandManager> Manager;
    std::vector<std::shared_ptr<kel::Interprocess::CommandInterface>> Commands;  // kept for the channel's life
    kel::Interprocess::PCommand<void(const api::FrameCommunicationStruct&)> NewFrameCommand;
    const std::shared_ptr<DeviceFrameStore> Frames;

    std::mutex StateMutex;  // guards everything below
    std::condition_variable StateChanged;
    DeviceSettings Settings;
    bool Acquiring = false;
    bool Closing = false;
    std::deque<std::uint64_t> Pending;  // triggered frames not yet produced
    std::uint64_t NextFrameId = 1;
    std::uint64_t LastProduced = 0;

    std::thread Producer;
    const std::chrono::steady_clock::time_point OpenedAt = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point LastPing = OpenedAt;
    bool SeenClient = false;
    // Set by every request: a client that connects, asks and leaves between two looks of ClientGone has still
    // been there, so its leaving frees the device at once instead of after the wait for a client.
    std::atomic<bool> ClientSpoke{false};
    bool Closed = false;
};

}  // namespace emulator
}  // namespace kel
