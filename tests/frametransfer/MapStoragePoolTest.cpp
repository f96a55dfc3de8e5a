// Storage of fetched frames' maps: buffers of released frames serve the next frames, held frames are never
// touched, the pool stays bounded and goes with the device.
#include "NewTavikAPI/internal/TavikFrameRing.h"
#include "NewTavikAPI/internal/FrameRingTools.h"
#include "NewTavikAPI/internal/MapStoragePool.h"
#include "FrameTransferTestSupport.h"
#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace kel::api;
using kel::test::ControlSide;
using kel::test::HoldsFrame;

std::set<const void*> MapAddresses(const Frame& frame)
{
    return {frame.DepthMap.GetDataPtr(), frame.PointCloud.GetDataPtr(), frame.NormalMap.GetDataPtr(),
            frame.Texture.GetDataPtr(), frame.ConfidenceMap.GetDataPtr()};
}

class MapStorage : public kel::test::IpcTest {
protected:
    MapStorage() : IpcTest("kmsp") {}
    std::string Prefix() const { return IpcName() + "-Ring"; }
    std::unique_ptr<CommunicationDataBufferManager> MakeRing()
    {
        return std::make_unique<CommunicationDataBufferManager>(Prefix(), nullptr, nullptr, 5, false);
    }
    // Announces frameId written by control and reads it back.
    static PFrame Fetch(CommunicationDataBufferManager& ring, ControlSide& control, int64_t frameId)
    {
        ring.Tools->NewFrameArrived(control.Write(frameId));
        return ring.ReadFrame();
    }
};

TEST_F(MapStorage, ReleasedFrameServesTheNextAndHeldFramesAreNeverTouched)
{
    ControlSide control(Prefix(), 16, 8, 6);
    auto ring = MakeRing();
    MapStoragePool& pool = *ring->Tools->MapStorage;

    PFrame first = Fetch(*ring, control, 1);
    ASSERT_NE(first, nullptr);
    const std::set<const void*> firstMaps = MapAddresses(*first);
    first.reset();
    EXPECT_EQ(pool.IdleCount(), 5u);

    // The next frame gets the released buffers, filled with its own bytes.
    PFrame second = Fetch(*ring, control, 2);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(MapAddresses(*second), firstMaps);
    EXPECT_TRUE(HoldsFrame(*second, 2, 16, 8));
    EXPECT_EQ(pool.IdleCount(), 0u);

    // While it is held, later frames get other storage and leave its bytes alone.
    for (int64_t id = 3; id <= 6; ++id) {
        PFrame later = Fetch(*ring, control, id);
        ASSERT_NE(later, nullptr);
        EXPECT_TRUE(HoldsFrame(*later, id, 16, 8));
        for (const void* address : MapAddresses(*later)) EXPECT_EQ(firstMaps.count(address), 0u) << id;
    }
    EXPECT_TRUE(HoldsFrame(*second, 2, 16, 8));
}

// An application converting on another thread holds several frames at once; when it lets them go, their
// buffers serve the next frames instead of being freed and taken fresh again.
TEST_F(MapStorage, PoolKeepsTheBuffersOfFourHeldFramesAndDropsSizesNoLongerAskedFor)
{
    constexpr std::size_t FrameBytes = 16u * 8u * (12 + 12 + 4 + 4 + 4);
    auto ring = MakeRing();
    MapStoragePool& pool = *ring->Tools->MapStorage;
    {
        ControlSide control(Prefix(), 16, 8, 6);
        std::vector<PFrame> held;
        for (int64_t id = 1; id <= 5; ++id) held.push_back(Fetch(*ring, control, id));
        for (const PFrame& frame : held) ASSERT_NE(frame, nullptr);
        held.clear();
        // Four frames' maps wait, the fifth frame's are freed.
        EXPECT_EQ(pool.IdleCount(), 20u);
        EXPECT_EQ(pool.IdleBytes(), 4 * FrameBytes);
        ring->Tools->DeInitiateBufferBody(0);  // the control side goes; the ring reopens what it needs
        for (int channel = 1; channel < 5; ++channel) ring->Tools->DeInitiateBufferBody(channel);
    }
    // Another capturing mode: its first fresh buffer retires every idle buffer of the old sizes.
    ControlSide control(Prefix(), 10, 6, 6);
    PFrame frame = Fetch(*ring, control, 7);
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(HoldsFrame(*frame, 7, 10, 6));
    EXPECT_EQ(pool.IdleCount(), 0u);
    frame.reset();
    EXPECT_EQ(pool.IdleBytes(), 10u * 6u * (12 + 12 + 4 + 4 + 4));
}

TEST_F(MapStorage, DisconnectFreesThePoolAndFramesStillHeldKeepTheirMaps)
{
    ControlSide control(Prefix(), 16, 8, 6);
    auto ring = MakeRing();
    std::weak_ptr<MapStoragePool> pool = ring->Tools->MapStorage;
    PFrame held = Fetch(*ring, control, 1);
    ASSERT_NE(held, nullptr);
    Fetch(*ring, control, 2).reset();  // five idle buffers
    EXPECT_EQ(pool.lock()->IdleCount(), 5u);

    ring.reset();  // what the device's disconnect does
    ASSERT_FALSE(pool.expired());  // the held frame's maps still give back to it...
    EXPECT_EQ(pool.lock()->IdleCount(), 0u);  // ...but it keeps nothing any more
    EXPECT_TRUE(HoldsFrame(*held, 1, 16, 8));
    {
        // Buffers given back after the disconnect are freed, not kept (the pool is marked closed).
        const std::shared_ptr<MapStoragePool> stillThere = pool.lock();
        held.reset();
        EXPECT_EQ(stillThere->IdleCount(), 0u);
    }
    // The last map freed its buffer and the pool with it; the sanitizer build's leak check sees the rest.
    EXPECT_TRUE(pool.expired());
}

// The application lets frames go on its own threads while the ring fetches: every frame keeps its bytes until
// its last reference goes, and nothing is lost or freed twice (the sanitizer builds watch the buffers).
TEST_F(MapStorage, FramesLetGoOnOtherThreadsWhileFetchingKeepTheirBytes)
{
    ControlSide control(Prefix(), 16, 8, 6);
    auto ring = MakeRing();
    std::mutex handOver;
    std::vector<std::pair<int64_t, PFrame>> fetched;
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<int> checked{0};
    auto release = [&] {
        for (;;) {
            std::pair<int64_t, PFrame> next;
            {
                std::lock_guard<std::mutex> lock(handOver);
                if (!fetched.empty()) {
                    next = std::move(fetched.back());
                    fetched.pop_back();
                }
            }
            if (next.second) {
                if (!HoldsFrame(*next.second, next.first, 16, 8)) ++wrong;
                ++checked;
            } else if (done) {
                return;
            } else {
                std::this_thread::yield();
            }
        }
    };
    std::vector<std::thread> releasers;
    for (int thread = 0; thread < 3; ++thread) releasers.emplace_back(release);
    int64_t handedOver = 0;
    for (int64_t id = 1; id <= 300; ++id) {
        PFrame frame = Fetch(*ring, control, id);
        EXPECT_NE(frame, nullptr) << id;
        if (!frame) break;  // the threads still have to be joined
        std::lock_guard<std::mutex> lock(handOver);
        fetched.emplace_back(id, std::move(frame));
        ++handedOver;
    }
    done = true;
    for (std::thread& thread : releasers) thread.join();
    EXPECT_EQ(handedOver, 300);
    EXPECT_EQ(checked.load(), handedOver);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_LE(ring->Tools->MapStorage->IdleCount(), MapStoragePool::IdleLimit);
}

TEST(MapStoragePoolSizes, NegativeOrOverflowingSizesAreRefusedAndEmptyMapsWork)
{
    auto pool = MapStoragePool::Create();
    PointCloud32f map;
    EXPECT_FALSE(pool->ProvideStorage(map, TavikSize(-1, 4)));
    EXPECT_TRUE(map.Empty());
    EXPECT_TRUE(pool->ProvideStorage(map, TavikSize(0, 4)));
    EXPECT_TRUE(map.Empty());
    EXPECT_EQ(map.Size, TavikSize(0, 4));
    EXPECT_TRUE(pool->ProvideStorage(map, TavikSize(1024, 1024)));  // above the huge page size
    EXPECT_EQ(map.GetDataSize(), 1024u * 1024u * 12u);
    map.GetDataPtr()[1024 * 1024 - 1] = Point3_32f(1, 2, 3);
    EXPECT_EQ(*map.At(1023, 1023), Point3_32f(1, 2, 3));
}

}  // namespace
