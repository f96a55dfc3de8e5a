// One frame of all five maps at 2064 x 1544 (point cloud and normals float32C3; depth, confidence and texture
// float32C1) fetched through the frame ring from channel buffers, against memcpy of the same bytes from the same
// shared memory into buffers that are reused and already touched: the floor of any fetch. Taken in turns, with
// the application letting each frame go (its storage serves the next) and, apart, while it holds the last three
// (fresh storage every time). Also: the private memory that 10 held frames cost, against their map bytes; and how
// long an announcement of the control application takes while the application copies a full-size frame out of
// the ring on another thread, against as many at the same pace without a copy (median and slowest of both).
#include "NewTavikAPI/internal/TavikFrameRing.h"
#include "NewTavikAPI/internal/FrameRingTools.h"
#include "BenchAlternating.h"

#include <benchmark/benchmark.h>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace kel::api;
using kel::bench::Samples;
using kel::bench::TimeOnce;
using Channel = CommunicationDataBufferManager::CommunicationChannelIndex;

constexpr int Width = 2064;
constexpr int Height = 1544;
constexpr uint64_t Slots = 5;

uint64_t ElementSize(int channel)
{
    return channel == Channel::PointCloudBuffer || channel == Channel::NormalMapBuffer ? 12 : 4;
}
uint64_t MapBytes(int channel) { return uint64_t(Width) * Height * ElementSize(channel); }
uint64_t FrameBytes() { return 2 * MapBytes(Channel::PointCloudBuffer) + 3 * MapBytes(Channel::DepthMapBuffer); }

// The control application's side: five channel buffers, one frame written.
struct Control {
    std::string prefix = "kbench-ring-" + std::to_string(getpid());
    std::array<std::unique_ptr<CommunicationDataBuffer>, Channel::Count> buffers;
    FrameCommunicationStruct descriptor;
    int64_t nextId = 0;

    Control()
    {
        for (int channel = 0; channel < Channel::Count; ++channel) {
            buffers[channel] = std::make_unique<CommunicationDataBuffer>(
                prefix + "-" + static_cast<std::string>(Channel(channel)), true, MapBytes(channel), Slots, false);
        }
    }
    ~Control()
    {
        for (auto& buffer : buffers) buffer.reset();
    }
    // Writes the next frame into every buffer and describes it.
    const FrameCommunicationStruct& Write()
    {
        descriptor = FrameCommunicationStruct();
        descriptor.FrameId = nextId++;
        Mat2DCommunicationInfo* infos[] = {&descriptor.DepthMap, &descriptor.PointCloud, &descriptor.Texture,
                                           &descriptor.ConfidenceMap, &descriptor.NormalMap};
        for (int channel = 0; channel < Channel::Count; ++channel) {
            std::vector<unsigned char> data(MapBytes(channel), static_cast<unsigned char>(channel + 1));
            buffers[channel]->Write(data.data(), data.size(), descriptor.FrameId);
            infos[channel]->Size = TavikSize(Width, Height);
            infos[channel]->IsEmpty = false;
            infos[channel]->ElementName = ElementSize(channel) == 12 ? "float32C3" : "float32C1";
            infos[channel]->DataSize = MapBytes(channel);
        }
        return descriptor;
    }
    // Where the map of the last written frame lies in this channel's buffer, mapped read-only.
    const unsigned char* MapSource(int channel, std::vector<boost::interprocess::mapped_region>& regions) const
    {
        namespace bip = boost::interprocess;
        bip::shared_memory_object object(bip::open_only,
                                         (prefix + "-" + static_cast<std::string>(Channel(channel))).c_str(),
                                         bip::read_only);
        regions.emplace_back(object, bip::read_only);
        // Header and slot table as the channel buffer's layout puts them, then the slots' data areas.
        const uint64_t slot = static_cast<uint64_t>(descriptor.FrameId) % Slots;
        return static_cast<const unsigned char*>(regions.back().get_address()) + 52 + 156 * Slots +
               slot * MapBytes(channel);
    }
};

// Anonymous memory of this process (the heap and private mappings, without the shared channel buffers).
long RssAnonBytes()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = 0;
    while (status >> key) {
        if (key == "RssAnon:") {
            status >> value;
            return value * 1024;
        }
        status.ignore(1 << 10, '\n');
    }
    return 0;
}

void FrameFetch(benchmark::State& state)
{
    constexpr int Runs = 15;
    Control control;
    CommunicationDataBufferManager ring(control.prefix, nullptr, nullptr, Slots, false);
    const FrameCommunicationStruct& descriptor = control.Write();

    // Ten frames held, the pool's idle buffers included (two frames fetched and let go first fill it). First, while
    // the allocator holds no freed memory that new maps could reuse unseen.
    const long before = RssAnonBytes();
    for (int frame = 0; frame < 2; ++frame) {
        ring.Tools->NewFrameArrived(descriptor);
        ring.ReadFrame();
    }
    std::vector<PFrame> held;
    for (int frame = 0; frame < 10; ++frame) {
        ring.Tools->NewFrameArrived(descriptor);
        held.push_back(ring.ReadFrame());
        if (!held.back()) state.SkipWithError("no frame");
    }
    const double heldRatio = double(RssAnonBytes() - before) / double(10 * FrameBytes());
    held.clear();

    std::vector<boost::interprocess::mapped_region> regions;
    std::array<const unsigned char*, Channel::Count> sources{};
    std::array<std::vector<unsigned char>, Channel::Count> targets;
    for (int channel = 0; channel < Channel::Count; ++channel) {
        sources[channel] = control.MapSource(channel, regions);
        targets[channel].assign(MapBytes(channel), 0);  // touched once, reused by every copy
    }
    const auto fetch = [&] {
        PFrame frame = ring.ReadFrame();
        benchmark::DoNotOptimize(frame);
        if (!frame) state.SkipWithError("no frame");
        held.push_back(std::move(frame));
    };
    const auto announce = [&] { ring.Tools->NewFrameArrived(descriptor); };
    const auto copy = [&] {
        for (int channel = 0; channel < Channel::Count; ++channel)
            std::memcpy(targets[channel].data(), sources[channel], MapBytes(channel));
        benchmark::DoNotOptimize(targets);
    };

    Samples released, kept, copies;
    for (auto _ : state) {
        for (int run = 0; run < Runs; ++run) {
            // The application lets the frame go before the next fetch (not timed).
            released.Seconds.push_back(TimeOnce(fetch, [&] {
                held.clear();
                announce();
            }));
            copies.Seconds.push_back(TimeOnce(copy));
            // The application holds the last three frames: the fetch gets fresh storage.
            kept.Seconds.push_back(TimeOnce(fetch, [&] {
                while (held.size() > 3) held.erase(held.begin());
                announce();
            }));
            copies.Seconds.push_back(TimeOnce(copy));
        }
    }
    held.clear();
    std::printf("\nframe of 2064x1544, five maps, %.1f MB\n", double(FrameBytes()) / 1e6);
    kel::bench::PrintRatio("fetch, previous frame let go", released, "memcpy into reused buffers", copies, 3.0);
    kel::bench::PrintRatio("fetch, last 3 frames held", kept, "memcpy into reused buffers", copies, 3.0);
    std::printf("10 held frames: private memory %.3fx their map bytes, pool included (goal at most 1.05x)\n",
                heldRatio);
    state.counters["fetch_over_memcpy"] = released.Median() / copies.Median();
    state.counters["held_memory_ratio"] = heldRatio;
}
BENCHMARK(FrameFetch)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

void AnnouncementWhileCopying(benchmark::State& state)
{
    constexpr int Announcements = 200;
    Control control;
    CommunicationDataBufferManager ring(control.prefix, nullptr, nullptr, Slots, false);
    const FrameCommunicationStruct& descriptor = control.Write();
    const auto announce = [&] { ring.Tools->NewFrameArrived(descriptor); };
    Samples quiet, copying, copies;
    for (auto _ : state) {
        // The quiet control: as many announcements at the same pace, with no copy beside them.
        for (int i = 0; i < Announcements; ++i) {
            quiet.Seconds.push_back(TimeOnce(announce));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ring.ClearBuffer();
        // The application fetches frame after frame; each fetch copies a full-size frame out of the ring.
        std::atomic<bool> stop{false};
        std::atomic<int> fetched{0};
        std::thread application([&] {
            while (!stop) {
                PFrame frame;
                const double seconds = TimeOnce([&] { frame = ring.ReadFrame(std::chrono::steady_clock::now()); });
                if (frame) {
                    copies.Seconds.push_back(seconds);
                    ++fetched;
                }
            }
        });
        // Announced a little more often than a frame is fetched, so that announcements fall into copies.
        announce();
        while (fetched == 0) std::this_thread::yield();
        for (int i = 0; i < Announcements; ++i) {
            copying.Seconds.push_back(TimeOnce(announce));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        stop = true;
        application.join();
    }
    const double slowest = *std::max_element(copying.Seconds.begin(), copying.Seconds.end());
    const double quietSlowest = *std::max_element(quiet.Seconds.begin(), quiet.Seconds.end());
    std::printf("\nannouncement while the application copies a %.1f MB frame: median %.1f us, slowest %.1f us; "
                "without a copy: median %.1f us, slowest %.1f us; a copy takes median %.2f ms (goal: no announcement "
                "waits for a copy, the slowest under a tenth of a copy)\n",
                double(FrameBytes()) / 1e6, copying.Median() * 1e6, slowest * 1e6, quiet.Median() * 1e6,
                quietSlowest * 1e6, copies.Seconds.empty() ? 0.0 : copies.Median() * 1e3);
    state.counters["announce_copying_us"] = copying.Median() * 1e6;
    state.counters["announce_slowest_us"] = slowest * 1e6;
}
BENCHMARK(AnnouncementWhileCopying)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
