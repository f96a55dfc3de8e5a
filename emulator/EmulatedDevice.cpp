/*
 * Plays a scanner for one client session: it answers requests on a command channel, renders frames
 * and passes them on through five named buffers. A DeviceFrameStore holds those buffers and the
 * rendered scene, is created first and outlives the sessions that use it in turn.
 * EmulatedDevice::Open registers the commands and then starts a producer thread; request bodies
 * change settings, acquisition state and the trigger queue under StateMutex, and StateChanged
 * wakes that thread. A frame starts as a queued trigger or a freerun deadline, is written to the
 * buffers and is announced last. Close ends the producer before it takes the channel down.
 */
#include "emulator/EmulatedDevice.h"

#include "emulator/TavikEmulatorScene.h"

#include <algorithm>
#include <new>
#include <system_error>

namespace kel {
namespace emulator {

using namespace kel::api;
using kel::Interprocess::CommandManager;
using kel::Interprocess::OperationTimeout;
namespace Catalogue = kel::api::TavikCommandCatalogue;

// The position in this table is the channel's number: ChannelMaps and DeviceFrameStore::Buffers
// are indexed by it too. Reordering one of them alone would put a map into another channel's
// buffer.
const std::array<ChannelSpec, 5> Channels = {{
    {"DepthMapBuffer", 1, "float32C1"},
    {"PointCloudBuffer", 3, "float32C3"},
    {"TextureBuffer", 1, "float32C1"},
    {"ConfidenceMapBuffer", 1, "float32C1"},
    {"NormalMapBuffer", 3, "float32C3"},
}};

// Identification "A1" with the first channel gives "Tavik-DataBufferManager(A1)-DepthMapBuffer".
std::string ChannelBufferName(const std::string& hardwareIdentification, const ChannelSpec& channel) {
    return "Tavik-DataBufferManager(" + hardwareIdentification + ")-" + channel.Text;
}

namespace {

// Where each channel's map sits in the descriptor and in the rendered scene, in channel order.
struct ChannelMap {
    Mat2DCommunicationInfo FrameCommunicationStruct::*Descriptor;
    std::vector<float> SceneMaps::*Data;
    bool FrameOutputSettings::*Wanted;
};
// Member pointers let Produce treat all channels in one loop. Each row must describe the same
// channel as the row of that index in Channels.
const std::array<ChannelMap, 5> ChannelMaps = {{
    {&FrameCommunicationStruct::DepthMap, &SceneMaps::DepthMap, &FrameOutputSettings::SendDepthMap},
    {&FrameCommunicationStruct::PointCloud, &SceneMaps::PointCloud, &FrameOutputSettings::SendPointCloud},
    {&FrameCommunicationStruct::Texture, &SceneMaps::Texture, &FrameOutputSettings::SendTexture},
    {&FrameCommunicationStruct::ConfidenceMap, &SceneMaps::ConfidenceMap, &FrameOutputSettings::SendConfidenceMap},
    {&FrameCommunicationStruct::NormalMap, &SceneMaps::NormalMap, &FrameOutputSettings::SendNormalMap},
}};

// Reading and writing each setting as the scanner does: a refused write returns its reason, "" on success.
TavikSize ReadSetting(const DeviceSettings& s, TavikSize*) { return s.Mode.Resolution; }
// Resolution follows from the capturing mode, so a direct write is refused and leaves the settings
// as they were.
std::string WriteSetting(DeviceSettings&, const TavikSize&) {
    return "Can't set Resolution - You need to set one of SupportedCapturingModes";
}
// The unnamed pointer is never read: its type picks the overload, since C++ cannot overload on the
// return type alone. Callers pass a null T*.
TavikCapturingMode ReadSetting(const DeviceSettings& s, TavikCapturingMode*) { return s.Mode; }
// The whole mode has to equal a supported entry, not just its resolution, although the refusal
// names only the resolution.
std::string WriteSetting(DeviceSettings& s, const TavikCapturingMode& mode) {
    if (std::find(s.Supported.begin(), s.Supported.end(), mode) == s.Supported.end())
        return "Capturing mode " + std::to_string(mode.Resolution.Width) + "x" +
               std::to_string(mode.Resolution.Height) + " is not supported";
    s.Mode = mode;
    return "";
}
TavikCapturingSettings ReadSetting(const DeviceSettings& s, TavikCapturingSettings*) { return s.Capturing; }
// Both multipliers are checked before either is stored: shutter 4 with scan 17 is refused and the
// old pair stays whole. The limits 1 and 16 are themselves accepted.
std::string WriteSetting(DeviceSettings& s, const TavikCapturingSettings& settings) {
    if (settings.ShutterMultiplier < 1 || settings.ShutterMultiplier > 16 || settings.ScanMultiplier < 1 ||
        settings.ScanMultiplier > 16)
        return "Capturing multipliers must be between 1 and 16";
    s.Capturing = settings;
    return "";
}
TavikTriggerMode ReadSetting(const DeviceSettings& s, TavikTriggerMode*) { return s.Trigger; }
std::string WriteSetting(DeviceSettings& s, const TavikTriggerMode& mode) {
    const TavikTriggerMode::Value value = mode;
    if (value != TavikTriggerMode::Freerun && value != TavikTriggerMode::Software &&
        value != TavikTriggerMode::Hardware)
        return "Unknown trigger mode";
    s.Trigger = mode;
    return "";
}
TavikTimeout ReadSetting(const DeviceSettings& s, TavikTimeout*) { return s.Timeout; }
// Infinity is the lowest value accepted; anything below it is refused.
std::string WriteSetting(DeviceSettings& s, const TavikTimeout& timeout) {
    if (static_cast<int>(timeout) < TavikTimeout::Infinity)
        return "Timeout must be milliseconds, ZeroTimeout or Infinity";
    s.Timeout = timeout;
    return "";
}
TavikProcessingSettings ReadSetting(const DeviceSettings& s, TavikProcessingSettings*) { return s.Processing; }
std::string WriteSetting(DeviceSettings& s, const TavikProcessingSettings& settings) {
    // Written as a negated range so that NaN is refused as well: each comparison with NaN is
    // false, and a plain "below 0 or above 1" test would let it through.
    if (!(settings.Confidence >= 0.0 && settings.Confidence <= 1.0)) return "Confidence must be between 0 and 1";
    s.Processing = settings;
    return "";
}
FrameOutputSettings ReadSetting(const DeviceSettings& s, FrameOutputSettings*) { return s.Output; }
// Any combination is accepted, even one that wants no map at all; frames are then still announced,
// with empty maps.
std::string WriteSetting(DeviceSettings& s, const FrameOutputSettings& settings) {
    s.Output = settings;
    return "";
}
std::vector<TavikCapturingMode> ReadSetting(const DeviceSettings& s, std::vector<TavikCapturingMode>*) {
    return s.Supported;
}
std::string WriteSetting(DeviceSettings&, const std::vector<TavikCapturingMode>&) {
    return "SupportedCapturingModes can not be set";
}
std::string ReadSetting(const DeviceSettings& s, std::string*) { return s.HWIdentification; }
std::string WriteSetting(DeviceSettings&, const std::string&) { return "HardwareIdentification can not be set"; }

// Among modes of equal area the first is kept; an empty list gives a default TavikSize.
TavikSize LargestMode(const std::vector<TavikCapturingMode>& modes) {
    TavikSize largest;
    for (const TavikCapturingMode& mode : modes)
        if (mode.Resolution.Area() > largest.Area()) largest = mode.Resolution;
    return largest;
}

}  // namespace

// Builds the buffers at once but leaves the slow work, rendering and touching memory, to a thread,
// so the caller does not wait for it.
std::shared_ptr<DeviceFrameStore> DeviceFrameStore::Create(const DeviceConfig& device, const EmulatorOptions& options) {
    if (!IsSafeHardwareIdentification(device.HWIdentification)) return nullptr;
    auto frames = std::make_shared<DeviceFrameStore>();
    // Sized by the largest mode so that a later mode change needs no new buffers. A largest mode
    // of 2064 x 1544 has 3,186,816 elements, so a channel of three floats asks for 38,241,792
    // bytes.
    const std::uint64_t area = static_cast<std::uint64_t>(LargestMode(options.Modes).Area());
    for (std::size_t channel = 0; channel < Channels.size(); ++channel)
        frames->Buffers[channel] = std::make_unique<CommunicationDataBuffer>(
            ChannelBufferName(device.HWIdentification, Channels[channel]), true,
            area * Channels[channel].Floats * sizeof(float), ChannelBufferSlots, false);
    // The first mode's scene, then the buffers slot by slot, beside any session (a slot's contents stay as they
    // are); where no thread can be started, the first frame renders the scene and the first writes into each slot
    // make its memory, as they would anyway.
    DeviceFrameStore* store = frames.get();
    const TavikSize first = options.Modes.empty() ? TavikSize() : options.Modes.front().Resolution;
    try {
        // Set before the thread starts: set afterwards, it could overwrite the thread's own false,
        // and SceneOf would wait for ever.
        frames->SceneRendering = true;
        frames->Populating = std::thread([store, first] {
            {
                std::unique_ptr<StillScene> scene;
                try {
                    // Running out of memory here must not leave the thread, as an escaping
                    // exception would end the process. The scene stays null and SceneOf renders it
                    // when a frame needs it.
                    scene = std::make_unique<StillScene>(StillScene::Render(first.Width, first.Height));
                } catch (const std::bad_alloc&) {
                }
                std::lock_guard<std::mutex> lock(store->SceneMutex);
                if (!store->Scene) store->Scene = std::move(scene);
                store->SceneRendering = false;
            }
            store->SceneRendered.notify_all();
            for (std::uint64_t slot = 0; slot < ChannelBufferSlots; ++slot)
                for (auto& buffer : store->Buffers) {
                    // Looked at before each slot of each buffer, so the destructor waits for at
                    // most one such area once populating has begun.
                    if (store->StopPopulating) return;
                    buffer->PopulateDataArea(slot);
                }
        });
    } catch (const std::system_error&) {
        // No thread will clear the flag in this case, so it is cleared here to keep SceneOf from
        // waiting.
        frames->SceneRendering = false;
    }
    return frames;
}

// The reference outlives the lock. It stays valid until a call with another size replaces the
// scene, which is why only one session may use the store at a time.
const StillScene& DeviceFrameStore::SceneOf(int width, int height) {
    std::unique_lock<std::mutex> lock(SceneMutex);
    // Waiting avoids rendering the first mode twice. Once the flag is false the store's thread no
    // longer touches Scene, so the returned reference cannot change under its user.
    SceneRendered.wait(lock, [this] { return !SceneRendering; });
    if (!Scene || Scene->Width != width || Scene->Height != height) {
        Scene.reset();  // the old mode's maps go before the new ones are made
        Scene = std::make_unique<StillScene>(StillScene::Render(width, height));
    }
    return *Scene;
}

// The thread works through a plain pointer to this store, so it has to be joined before the
// members go. A scene render already under way is finished first, because the stop flag is read
// only while populating.
DeviceFrameStore::~DeviceFrameStore() {
    StopPopulating = true;
    if (Populating.joinable()) Populating.join();
}

// The constructor cannot report failure, so serving is a second step. When it fails, destroying
// the object runs Close, which takes back whatever Serve had set up. A null store, as Create
// returns for a refused identification, gives null here too.
std::unique_ptr<EmulatedDevice> EmulatedDevice::Open(const DeviceConfig& device, const EmulatorOptions& options,
                                                     std::shared_ptr<DeviceFrameStore> frames) {
    if (!frames || !IsSafeHardwareIdentification(device.HWIdentification)) return nullptr;
    std::unique_ptr<EmulatedDevice> opened(new EmulatedDevice(device, options, std::move(frames)));
    if (!opened->Serve()) return nullptr;
    return opened;
}

// Options is kept as a reference and must outlive the device, and its Modes needs at least one
// entry. Settings begin afresh, so nothing a previous client set carries over.
EmulatedDevice::EmulatedDevice(const DeviceConfig& device, const EmulatorOptions& options,
                               std::shared_ptr<DeviceFrameStore> frames)
    : Config(device), Options(options), ChannelName(Catalogue::DeviceChannelName(device.HWIdentification)),
      NewFrameCommand(Catalogue::MakeCommand(Catalogue::NewFrame)), Frames(std::move(frames)) {
    Settings.Supported = options.Modes;
    Settings.Mode = options.Modes.front();
    Settings.Trigger = options.Trigger;
    Settings.Processing.Confidence = 0.5;
    Settings.HWIdentification = device.HWIdentification;
    // A new session: no frame of the previous one is found, whatever its client left in the buffers.
    for (auto& buffer : Frames->Buffers) buffer->StartOver();
}

EmulatedDevice::~EmulatedDevice() { Close(); }

template <class Descriptor>
void EmulatedDevice::ServeFeature(const Descriptor& feature) {
    using T = typename Descriptor::Value;
    using I = typename Descriptor::Record;
    auto get = Catalogue::MakeFeatureCommand<I>(Catalogue::GetCommandName(feature.Name));
    auto set = Catalogue::MakeFeatureCommand<I>(Catalogue::SetCommandName(feature.Name));
    ServeWithFault(
        get, Options.FaultOf(get->GetName()), ChannelName, Stop,
        [this](I& value, I& stored, FeatureErrorCodeInternal& error) {
            ClientSpoke = true;
            std::lock_guard<std::mutex> lock(StateMutex);
            value = I(ReadSetting(Settings, static_cast<T*>(nullptr)));
            stored = value;
            error = FeatureErrorCodeInternal();
            return true;
        });
    ServeWithFault(
        set, Options.FaultOf(set->GetName()), ChannelName, Stop,
        [this](I& value, I& stored, FeatureErrorCodeInternal& error) {
            ClientSpoke = true;
            std::lock_guard<std::mutex> lock(StateMutex);
            const std::string refusal = WriteSetting(Settings, static_cast<T>(value));
            // Read back after the attempt, so a refused write reports the value still in force:
            // with Confidence at 0.5, a request for 1.5 stores 0.5 in the answer.
            stored = I(ReadSetting(Settings, static_cast<T*>(nullptr)));
            error = FeatureErrorCodeInternal(refusal);
            // The producer may be asleep without a deadline; a switch to freerun has to wake it,
            // or no frame would come until some other change did.
            StateChanged.notify_all();
            return refusal.empty();
        });
    Commands.push_back(get);
    Commands.push_back(set);
}

// Commands are created first, then registered, then the services, and the producer comes last, so
// that no frame is announced through a command that is not registered yet. Any failure returns
// false and leaves the tidying to Close.
bool EmulatedDevice::Serve() {
    Manager = CommandManager::Create(true, ChannelName, OperationTimeout(Catalogue::ChannelDefaultTimeoutMs), false);
    if (!Manager) return false;
    // Wraps each device command body so that every request also marks the client as having been
    // there, which ClientGone relies on.
    const auto serve = [this](const auto& descriptor, auto body) {
        auto command = Catalogue::MakeCommand(descriptor);
        ServeWithFault(command, Options.FaultOf(command->GetName()), ChannelName, Stop,
                       [this, body](auto&... args) {
                           ClientSpoke = true;
                           return body(args...);
                       });
        Commands.push_back(command);
    };
    serve(Catalogue::StartAcquisition, [this](StartAcquisitionCommandParams&) { return StartAcquisition(); });
    serve(Catalogue::StopAcquisition, [this](StopAcquisitionCommandParams&) { return StopAcquisition(); });
    serve(Catalogue::SoftwareTrigger, [this](SoftwareTriggerCommandParams& params) { return SoftwareTrigger(params); });
    // Only acknowledged: the session's end is found by ClientGone from the state of the channel.
    serve(Catalogue::LogOut, [](LogOutCommandParams&) { return true; });
    serve(Catalogue::GetHWStatus, [this](GetHWStatusCommandParams& params) { return GetHWStatus(params); });
    serve(Catalogue::LockGUI, [](LockGUICommandParams&) { return true; });
    serve(Catalogue::UnlockGUI, [](UnlockGUICommandParams&) { return true; });
    // The raw commands are known but have no body, as on the library's side.
    Catalogue::ForEach(Catalogue::RawCommands,
                       [this](const auto& descriptor) { Commands.push_back(Catalogue::MakeCommand(descriptor)); });
    Catalogue::ForEach(Catalogue::FeaturePairs, [this](const auto& feature) { ServeFeature(feature); });

    for (const auto& command : Commands)
        if (!Manager->RegisterCommand(command)) return false;
    if (!Manager->RegisterCommand(NewFrameCommand) || !Manager->RegisterServices()) return false;
    Producer = std::thread(&EmulatedDevice::ProducerLoop, this);
    LogLine("[" + ChannelName + "] serving");
    return true;
}

// Also run by the destructor, so a second call does nothing. Closed is a plain flag, so calls must
// not overlap.
void EmulatedDevice::Close() {
    if (Closed) return;
    Closed = true;
    {
        // Changed under the lock so that a thread between testing its condition and falling asleep
        // cannot miss the wake-up below.
        std::lock_guard<std::mutex> lock(StateMutex);
        Closing = true;
    }
    StateChanged.notify_all();
    Stop.Stop();  // silent and delayed bodies return
    // Joined while Manager still exists, since the producer may be in the middle of announcing a
    // frame.
    if (Producer.joinable()) Producer.join();
    if (Manager) {
        Manager->IgnoreAllExternalRequests();
        Manager.reset();  // tells the client and removes the channel's queue
    }
    Commands.clear();
}

// An empty connection count has two meanings: before any sign of a client it is still awaited,
// afterwards it has left. With ClientWaitMs at 5000, a silent channel counts as gone only after
// more than 5000 ms.
bool EmulatedDevice::ClientGone() {
    if (!Manager) return true;
    const auto now = std::chrono::steady_clock::now();
    if (Manager->GetOutputConnectionsCount() > 0) {
        // Stays true for the session, so a later count of zero reads as a departure.
        SeenClient = true;
        // A client process that ended leaves its channel behind; a ping finds it and the framework removes it.
        if (now - LastPing >= std::chrono::milliseconds(500)) {
            LastPing = now;
            Manager->PingCommunication();
        }
    }
    // A client that said goodbye has gone once its channel is removed, also one that left before this watch saw
    // it (a connect that failed after its hello): the device is free again at once.
    if (SeenClient || ClientSpoke || Manager->GetDisconnectsReceived() > 0)
        return Manager->GetOutputConnectionsCount() == 0;
    return now - OpenedAt > std::chrono::milliseconds(Options.ClientWaitMs);
}

bool EmulatedDevice::StartAcquisition() {
    std::lock_guard<std::mutex> lock(StateMutex);
    Acquiring = true;
    StateChanged.notify_all();
    return true;
}

// Triggers still queued are dropped, but a frame the producer has already taken is finished and
// announced.
bool EmulatedDevice::StopAcquisition() {
    std::lock_guard<std::mutex> lock(StateMutex);
    Acquiring = false;
    Pending.clear();
    StateChanged.notify_all();
    return true;
}

int EmulatedDevice::SoftwareTrigger(const SoftwareTriggerCommandParams& params) {
    return Trigger(TavikTriggerMode::Software, params.WaitForGrabbingEnd);
}

int EmulatedDevice::HardwareTrigger() { return Trigger(TavikTriggerMode::Hardware, false); }

// Checking, numbering and queueing happen under one lock, so queue order is id order. A trigger
// that does not fit the current mode gets -1 and uses up no id.
int EmulatedDevice::Trigger(TavikTriggerMode::Value mode, bool waitForGrabbingEnd) {
    std::unique_lock<std::mutex> lock(StateMutex);
    if (!Acquiring || static_cast<TavikTriggerMode::Value>(Settings.Trigger) != mode || Closing) return -1;
    const std::uint64_t id = NextFrameId++;
    Pending.push_back(id);
    StateChanged.notify_all();
    // The wait releases StateMutex, which the producer needs to get on. Closing ends the wait too,
    // and the id is then returned although its frame may not have been made.
    if (waitForGrabbingEnd) StateChanged.wait(lock, [&] { return LastProduced >= id || Closing; });
    return static_cast<int>(id);
}

// Status and trigger mode are read under one lock, so the answer describes a single moment.
bool EmulatedDevice::GetHWStatus(GetHWStatusCommandParams& params) {
    std::lock_guard<std::mutex> lock(StateMutex);
    TavikStatus status;
    status.Attached = true;
    status.Connected = true;
    status.Acquiring = Acquiring;
    params.Status = TavikStatusInternal(status);
    params.TriggerMode = TavikTriggerModeInternal(Settings.Trigger);
    return true;
}

// Each turn either picks one frame or sleeps and looks again, so an early wake-up does no harm.
// Queued triggers go before freerun frames.
void EmulatedDevice::ProducerLoop() {
    // A FrameRate of 20 gives 50 ms; the rate has to be above zero.
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / Options.FrameRate));
    auto nextFreerun = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(StateMutex);
    while (!Closing) {
        std::uint64_t id = 0;
        const bool freerun = Acquiring && static_cast<TavikTriggerMode::Value>(Settings.Trigger) == TavikTriggerMode::Freerun;
        if (!Pending.empty()) {
            id = Pending.front();
            Pending.pop_front();
        } else if (freerun && std::chrono::steady_clock::now() >= nextFreerun) {
            id = NextFrameId++;
            // Counting from the deadline keeps the rate steady: due at 1000 ms and taken at 1002,
            // the next is due at 1050. Taken at 1120 instead, the next is due at 1120, so missed
            // frames are skipped rather than made up in a burst.
            nextFreerun = std::max(nextFreerun + period, std::chrono::steady_clock::now());
        } else {
            if (freerun) StateChanged.wait_until(lock, nextFreerun);
            else StateChanged.wait(lock);
            // Keeps the deadline current while freerun is off. With an old one, the first two
            // frames after a start would follow each other without the period between them.
            if (!freerun) nextFreerun = std::chrono::steady_clock::now();
            continue;
        }
        // Produce takes StateMutex itself and would deadlock if it were still held; requests can
        // also be answered while a frame is made.
        lock.unlock();
        Produce(id);
        lock.lock();
        // Set only after the announcement, so a trigger that waits for its frame returns when the
        // client has been told of it.
        LastProduced = id;
        StateChanged.notify_all();
    }
}

void EmulatedDevice::Produce(std::uint64_t frameId) {
    TavikCapturingMode mode;
    FrameOutputSettings output;
    {
        // Copied once, so a setting changed during production takes effect with the next frame and
        // never mixes two modes in one.
        std::lock_guard<std::mutex> lock(StateMutex);
        mode = Settings.Mode;
        output = Settings.Output;
    }
    const int width = mode.Resolution.Width;
    const int height = mode.Resolution.Height;
    // The still part is rendered when the mode changes; a frame only shades its texture.
    const StillScene& scene = Frames->SceneOf(width, height);
    scene.ShadeTexture(frameId, Frames->FrameTexture);

    FrameCommunicationStruct descriptor;
    descriptor.FrameId = static_cast<int64_t>(frameId);
    descriptor.Info.FrameIndex = frameId;
    // Seconds since the session opened, whereas FrameDuration below is in milliseconds and comes
    // from the configured rate: 20 gives 50, for triggered frames too.
    descriptor.Info.FrameTimestamp =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - OpenedAt).count();
    descriptor.Info.FrameDuration = 1000.0 / Options.FrameRate;
    for (std::size_t channel = 0; channel < Channels.size(); ++channel) {
        Mat2DCommunicationInfo& map = descriptor.*(ChannelMaps[channel].Descriptor);
        map.ElementName = Channels[channel].ElementName;
        if (!(output.*(ChannelMaps[channel].Wanted))) continue;  // an empty map: IsEmpty, 0 x 0, no bytes
        // Texture is the one map that differs from frame to frame, so it comes from the shaded
        // copy and the others straight from the kept scene.
        const std::vector<float>& data =
            ChannelMaps[channel].Data == &SceneMaps::Texture ? Frames->FrameTexture : scene.Maps.*(ChannelMaps[channel].Data);
        const std::uint64_t bytes = data.size() * sizeof(float);
        // The map is described only after its write succeeded. On failure it stays marked empty,
        // so the client is not pointed at data that is not there, and the other channels still go
        // out.
        if (Frames->Buffers[channel]->Write(data.data(), bytes, static_cast<int64_t>(frameId)) < 0) {
            LogLine("[" + ChannelName + "] frame " + std::to_string(frameId) + " not written to " +
                    Channels[channel].Text);
            continue;
        }
        map.Size = mode.Resolution;
        map.IsEmpty = false;
        map.DataSize = bytes;
    }
    // Announced after all writes, since the client may read the buffers as soon as it hears of the
    // frame. The outcome is only logged; production goes on whatever it was.
    NewFrameCommand(descriptor);
    LogLine("[" + ChannelName + "] frame " + std::to_string(frameId) + " " + std::to_string(width) + "x" +
            std::to_string(height) + " announced: " + static_cast<std::string>(NewFrameCommand->GetLastStatus()));
}

}  // namespace emulator
}  // namespace kel
