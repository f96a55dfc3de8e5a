// Helpers shared by the frame transfer tests: the console log, and the control application's side of a frame
// (five channel buffers made by the library's creator, maps filled with one byte value per map and frame).
#pragma once

#include "Common/Diagnostics/KelvaronConsole.h"
#include "NewTavikAPI/internal/TavikCommunicationBuffer.h"
#include "NewTavikAPI/internal/TavikCommunicationDataBuffer.h"
#include "NewTavikAPI/internal/TavikFrameRing.h"
#include "KelTestSupport.h"

#include <sys/resource.h>

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>

#include <array>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace kel {
namespace test {

// Everything this process wrote to its console log so far (warning reports land there).
inline std::string ConsoleLog()
{
    auto* console = kel::DefaultKelvaronConsole::GetConsole();
    console->FlushLogFile(false);
    return ReadFile(console->GetLogFilePath());
}

// How often text occurs in haystack.
inline std::size_t CountOf(const std::string& haystack, const std::string& text)
{
    std::size_t count = 0;
    for (auto at = haystack.find(text); at != std::string::npos; at = haystack.find(text, at + text.size())) ++count;
    return count;
}

using Channel = kel::api::CommunicationDataBufferManager::CommunicationChannelIndex;

// The byte every element of a map of that channel and frame is filled with.
inline unsigned char FillByte(int channel, int64_t frameId) { return static_cast<unsigned char>(frameId * 7 + channel + 1); }

inline bool IsFilledWith(const void* data, std::size_t size, unsigned char value)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t index = 0; index < size; ++index)
        if (bytes[index] != value) return false;
    return true;
}

// The control application's side: a channel buffer per chosen channel, named prefix + "-" + channel text, with
// slots for maps of width x height.
class ControlSide {
public:
    ControlSide(const std::string& prefix, int width, int height, uint64_t slots,
                std::vector<int> channels = {0, 1, 2, 3, 4})
        : Prefix(prefix), Width(width), Height(height), Slots(slots)
    {
        for (int channel : channels) Create(channel);
    }

    static uint64_t ElementSize(int channel)
    {
        return channel == Channel::PointCloudBuffer || channel == Channel::NormalMapBuffer ? 12 : 4;
    }
    uint64_t MapBytes(int channel) const { return static_cast<uint64_t>(Width) * Height * ElementSize(channel); }

    void Create(int channel)
    {
        Buffers[channel].reset();
        Buffers[channel] = std::make_unique<kel::api::CommunicationDataBuffer>(
            Prefix + "-" + static_cast<std::string>(Channel(channel)), true, MapBytes(channel), Slots, false);
    }
    void Remove(int channel) { Buffers[channel].reset(); }

    // Writes frameId into every buffer (maps filled with FillByte) and returns its descriptor.
    kel::api::FrameCommunicationStruct Write(int64_t frameId)
    {
        kel::api::FrameCommunicationStruct descriptor;
        descriptor.FrameId = frameId;
        descriptor.Info.FrameIndex = static_cast<uint64_t>(frameId) + 1000;
        for (int channel = 0; channel < Channel::Count; ++channel) {
            if (!Buffers[channel]) continue;
            std::vector<unsigned char> data(MapBytes(channel), FillByte(channel, frameId));
            Buffers[channel]->Write(data.data(), data.size(), frameId);
            Describe(descriptor, channel);
        }
        return descriptor;
    }

    void Describe(kel::api::FrameCommunicationStruct& descriptor, int channel) const
    {
        kel::api::Mat2DCommunicationInfo& info = Info(descriptor, channel);
        info.Size = kel::api::TavikSize(Width, Height);
        info.IsEmpty = false;
        info.ElementName = ElementSize(channel) == 12 ? "float32C3" : "float32C1";
        info.DataSize = MapBytes(channel);
    }

    static kel::api::Mat2DCommunicationInfo& Info(kel::api::FrameCommunicationStruct& descriptor, int channel)
    {
        switch (channel) {
        case Channel::DepthMapBuffer: return descriptor.DepthMap;
        case Channel::PointCloudBuffer: return descriptor.PointCloud;
        case Channel::TextureBuffer: return descriptor.Texture;
        case Channel::ConfidenceMapBuffer: return descriptor.ConfidenceMap;
        default: return descriptor.NormalMap;
        }
    }

    std::string Prefix;
    int Width;
    int Height;
    uint64_t Slots;
    std::array<std::unique_ptr<kel::api::CommunicationDataBuffer>, Channel::Count> Buffers;
};

// True when every map of the frame the descriptor announced holds the bytes ControlSide wrote for frameId.
inline bool HoldsFrame(const kel::api::Frame& frame, int64_t frameId, int width, int height)
{
    const kel::api::TavikSize size(width, height);
    auto check = [&](const auto& map, int channel) {
        return map.Size == size && IsFilledWith(map.GetDataPtr(), map.GetDataSize(), FillByte(channel, frameId));
    };
    return frame.Info.FrameIndex == static_cast<uint64_t>(frameId) + 1000 &&
           check(frame.DepthMap, Channel::DepthMapBuffer) && check(frame.PointCloud, Channel::PointCloudBuffer) &&
           check(frame.Texture, Channel::TextureBuffer) && check(frame.ConfidenceMap, Channel::ConfidenceMapBuffer) &&
           check(frame.NormalMap, Channel::NormalMapBuffer);
}

// How often the calling thread has gone to sleep so far (its voluntary context switches): a wait that sleeps, on a
// clock or on a lock, counts; being preempted does not. Shows, without timing anything, that a call whose deadline
// has passed returned without waiting.
inline long SleepsOfThisThread()
{
    rusage usage {};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw;
}

// What a stalled peer keeps of each slot lock: the lock itself, exclusively, or only the lock's own mutex (a
// process stopped inside a lock operation).
enum class SlotHold { Lock, OwnMutex };

// The body of a peer that keeps slot locks, as a stalled control application would: takes every slot lock of the
// channel buffers named in names (as hold says), prints "holding", and gives them back when the file "release"
// appears (or ends without giving them back when killed).
inline int HoldEverySlotLock(const std::vector<std::string>& names, SlotHold hold = SlotHold::Lock)
{
    namespace bip = boost::interprocess;
    std::vector<std::unique_ptr<bip::mapped_region>> regions;
    std::vector<bip::interprocess_sharable_mutex*> locks;
    for (const std::string& name : names) {
        bip::shared_memory_object object(bip::open_only, name.c_str(), bip::read_write);
        regions.push_back(std::make_unique<bip::mapped_region>(object, bip::read_write));
        auto* base = static_cast<unsigned char*>(regions.back()->get_address());
        int32_t count = 0;
        std::memcpy(&count, base + 40, sizeof(count));
        for (int32_t slot = 0; slot < count; ++slot) {
            auto* lock = reinterpret_cast<bip::interprocess_sharable_mutex*>(base + 52 + 156 * slot);
            if (hold == SlotHold::OwnMutex)
                reinterpret_cast<bip::interprocess_mutex*>(reinterpret_cast<unsigned char*>(lock) + 8)->lock();
            else
                lock->lock();
            locks.push_back(lock);
        }
    }
    std::cout << "holding " << locks.size() << std::endl;
    if (!WaitUntil([] { return std::ifstream("release").good(); }, std::chrono::seconds(60))) return 3;
    for (auto* lock : locks) {
        if (hold == SlotHold::OwnMutex)
            reinterpret_cast<bip::interprocess_mutex*>(reinterpret_cast<unsigned char*>(lock) + 8)->unlock();
        else
            lock->unlock();
    }
    std::cout << "released" << std::endl;
    return 0;
}

}  // namespace test
}  // namespace kel
