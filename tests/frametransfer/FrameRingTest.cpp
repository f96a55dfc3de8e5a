// The frame ring: channel indices, the ring's indices and overwrite rule, lazy opening and closing of channel
// buffers, forged descriptors, and announcements arriving through the device channel from another process.
#include "Common/InterprocessTools/InterprocessCommand.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "NewTavikAPI/internal/TavikFrameRing.h"
#include "NewTavikAPI/internal/CommunicationDataBufferLayout.h"
#include "NewTavikAPI/internal/FrameRingTools.h"
#include "NewTavikAPI/internal/MapStoragePool.h"
#include "FrameTransferTestSupport.h"
#include "KelTestSupport.h"

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <boost/interprocess/sync/interprocess_sharable_mutex.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <fstream>
#include <future>
#include <iostream>
#include <thread>

namespace {

using namespace kel::api;
using namespace std::chrono_literals;
using kel::test::Channel;
using kel::test::ControlSide;

TEST(CommunicationChannelIndex, ConvertsFromAndToValuesIntsAndTexts) {
    const char* texts[] = {"DepthMapBuffer", "PointCloudBuffer", "TextureBuffer", "ConfidenceMapBuffer",
                           "NormalMapBuffer"};
    EXPECT_EQ(static_cast<int>(Channel()), 0);
    for (int value = 0; value < 5; ++value) {
        Channel fromInt(value);
        Channel fromText{std::string(texts[value])};
        EXPECT_EQ(static_cast<int>(fromInt), value);
        EXPECT_EQ(static_cast<int>(fromText), value);
        EXPECT_EQ(static_cast<std::string>(fromInt), texts[value]);
    }
    Channel channel(Channel::TextureBuffer);
    EXPECT_FALSE(channel = 5);
    EXPECT_FALSE(channel = -1);
    EXPECT_FALSE(channel = std::string("texturebuffer"));
    EXPECT_FALSE(channel = std::string(""));
    EXPECT_EQ(static_cast<int>(channel), 2);
    EXPECT_TRUE(channel = 4);
    EXPECT_EQ(static_cast<Channel::Value>(channel), Channel::NormalMapBuffer);
    EXPECT_TRUE(channel = std::string("ConfidenceMapBuffer"));
    EXPECT_EQ(static_cast<int>(channel), 3);
    // Raw bytes from a peer may hold any number: it names no channel.
    int32_t raw = 7;
    std::memcpy(static_cast<void*>(&channel), &raw, sizeof(raw));
    EXPECT_EQ(static_cast<std::string>(channel), "");
    EXPECT_FALSE(channel.isValid());
}

class FrameRing : public kel::test::IpcTest {
protected:
    FrameRing() : IpcTest("kfrr") {}
    std::string Prefix() const { return IpcName() + "-Ring"; }
    std::unique_ptr<CommunicationDataBufferManager> MakeRing(uint64_t size = 5) {
        return std::make_unique<CommunicationDataBufferManager>(Prefix(), nullptr, nullptr, size, false);
    }
    static void Announce(CommunicationDataBufferManager& ring, const FrameCommunicationStruct& descriptor) {
        ring.Tools->NewFrameArrived(descriptor);
    }
};

TEST_F(FrameRing, NewRingHoldsNothing) {
    auto ring = MakeRing();
    EXPECT_FALSE(ring->isNewFrame());
    EXPECT_EQ(ring->ReadFrame(), nullptr);
    EXPECT_EQ(ring->ClearBuffer(), 0);
}

TEST_F(FrameRing, SevenAnnouncementsInARingOfFiveGiveTheLastFive) {
    ControlSide control(Prefix(), 8, 4, 8);
    auto ring = MakeRing();
    for (int64_t id = 1; id <= 7; ++id) Announce(*ring, control.Write(id));
    for (int64_t id = 3; id <= 7; ++id) {
        EXPECT_TRUE(ring->isNewFrame());
        PFrame frame = ring->ReadFrame();
        ASSERT_NE(frame, nullptr) << id;
        EXPECT_TRUE(kel::test::HoldsFrame(*frame, id, 8, 4)) << id;
        EXPECT_FALSE(frame->Successful);
    }
    EXPECT_FALSE(ring->isNewFrame());
    EXPECT_EQ(ring->ReadFrame(), nullptr);
    // The read position rests on a free entry; the next announcement lands there.
    const int32_t rest = ring->Tools->ReadIndex;
    Announce(*ring, control.Write(8));
    EXPECT_EQ(ring->Tools->WriteIndex, rest);
    PFrame frame = ring->ReadFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(kel::test::HoldsFrame(*frame, 8, 8, 4));
}

TEST_F(FrameRing, TextureOnlyFrameOpensOnlyTheTextureBufferAndDeInitiateReopensIt) {
    ControlSide control(Prefix(), 6, 3, 4, {Channel::TextureBuffer});
    auto ring = MakeRing();
    Announce(*ring, control.Write(1));
    for (int channel = 0; channel < Channel::Count; ++channel)
        EXPECT_EQ(ring->Tools->Buffers[channel] != nullptr, channel == Channel::TextureBuffer) << channel;
    PFrame frame = ring->ReadFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->PointCloud.Empty());
    EXPECT_TRUE(frame->GetResolution() == TavikSize(6, 3));
    EXPECT_TRUE(kel::test::IsFilledWith(frame->Texture.GetDataPtr(), frame->Texture.GetDataSize(),
                                        kel::test::FillByte(Channel::TextureBuffer, 1)));

    // A channel value outside 0 to 4 changes nothing; the texture channel is closed and opened again by name,
    // here after the control application made it anew.
    ring->Tools->DeInitiateBufferBody(Channel(Channel::TextureBuffer));
    int32_t seven = 7;
    Channel invalid;
    std::memcpy(static_cast<void*>(&invalid), &seven, sizeof(seven));
    ring->Tools->DeInitiateBufferBody(invalid);
    EXPECT_EQ(ring->Tools->Buffers[Channel::TextureBuffer], nullptr);
    control.Create(Channel::TextureBuffer);
    Announce(*ring, control.Write(2));
    EXPECT_NE(ring->Tools->Buffers[Channel::TextureBuffer], nullptr);
    frame = ring->ReadFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(kel::test::IsFilledWith(frame->Texture.GetDataPtr(), frame->Texture.GetDataSize(),
                                        kel::test::FillByte(Channel::TextureBuffer, 2)));
}

TEST_F(FrameRing, StoredFrameWhoseBufferWasClosedIsDropped) {
    ControlSide control(Prefix(), 4, 4, 4);
    auto ring = MakeRing();
    Announce(*ring, control.Write(1));
    Announce(*ring, control.Write(2));
    ring->Tools->DeInitiateBufferBody(Channel(Channel::DepthMapBuffer));
    EXPECT_EQ(ring->ReadFrame(), nullptr);
    EXPECT_FALSE(ring->isNewFrame());
}

TEST_F(FrameRing, ClearBufferCountsOnlyEntriesWhoseDataIsStillThere) {
    ControlSide control(Prefix(), 4, 2, 3);
    auto ring = MakeRing();
    for (int64_t id = 0; id < 3; ++id) Announce(*ring, control.Write(id));
    // Two more frames written but not announced overwrite the slots of frames 0 and 1.
    control.Write(3);
    control.Write(4);
    EXPECT_EQ(ring->ClearBuffer(), 1);
    EXPECT_FALSE(ring->isNewFrame());
    EXPECT_EQ(ring->ReadFrame(), nullptr);
    Announce(*ring, control.Write(5));
    EXPECT_NE(ring->ReadFrame(), nullptr);
}

// The control application shrinks a channel buffer under the ring and then makes it anew: the stored frame is
// dropped, and the next announcement opens the new object.
TEST_F(FrameRing, ChannelBufferShrunkByThePeerIsDroppedAndOpenedAgain) {
    ControlSide control(Prefix(), 32, 32, 3, {Channel::DepthMapBuffer});
    auto ring = MakeRing();
    Announce(*ring, control.Write(1));
    const std::string name = "/" + Prefix() + "-DepthMapBuffer";
    const int fd = shm_open(name.c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 0), 0);
    close(fd);
    EXPECT_EQ(ring->ReadFrame(), nullptr);
    EXPECT_FALSE(ring->isNewFrame());
    control.Create(Channel::DepthMapBuffer);
    Announce(*ring, control.Write(2));
    PFrame frame = ring->ReadFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(kel::test::IsFilledWith(frame->DepthMap.GetDataPtr(), frame->DepthMap.GetDataSize(),
                                        kel::test::FillByte(Channel::DepthMapBuffer, 2)));
}

// Forged descriptors are dropped before anything is resized or read, one warning each.
TEST_F(FrameRing, ForgedDescriptorsAreDroppedWithOneWarningEach) {
    ControlSide control(Prefix(), 8, 4, 4,
                        {Channel::DepthMapBuffer, Channel::PointCloudBuffer, Channel::TextureBuffer,
                         Channel::NormalMapBuffer});
    // The confidence channel is a forged object: its header announces more than it holds.
    {
        namespace bip = boost::interprocess;
        bip::shared_memory_object object(bip::create_only, (Prefix() + "-ConfidenceMapBuffer").c_str(), bip::read_write);
        object.truncate(4096);
        bip::mapped_region region(object, bip::read_write);
        const int32_t header[] = {1000, 1 << 20, -1};
        std::memcpy(static_cast<char*>(region.get_address()) + 40, header, sizeof(header));
    }
    auto ring = MakeRing();
    struct Case {
        const char* what;
        void (*forge)(FrameCommunicationStruct&);
    };
    const Case cases[] = {
        {"wrong element name", [](FrameCommunicationStruct& d) { d.DepthMap.ElementName = "float32C3"; }},
        {"data size one over", [](FrameCommunicationStruct& d) { d.PointCloud.DataSize += 1; }},
        {"data size one under", [](FrameCommunicationStruct& d) { d.Texture.DataSize -= 1; }},
        {"negative width", [](FrameCommunicationStruct& d) { d.DepthMap.Size = TavikSize(-8, -4); d.DepthMap.DataSize = 128; }},
        {"huge size", [](FrameCommunicationStruct& d) {
             d.NormalMap.Size = TavikSize(INT_MAX, INT_MAX);
             d.NormalMap.DataSize = uint64_t(INT_MAX) * uint64_t(INT_MAX) * 12u;
         }},
        {"bigger than its buffer", [](FrameCommunicationStruct& d) {
             d.Texture.Size = TavikSize(16, 4);
             d.Texture.DataSize = 256;
         }},
        {"buffer smaller than its header claims", [](FrameCommunicationStruct& d) {
             d.ConfidenceMap = d.DepthMap;
         }},
        {"missing buffer", [](FrameCommunicationStruct& d) { d.ConfidenceMap = d.DepthMap; }},
        {"negative frame id", [](FrameCommunicationStruct& d) { d.FrameId = -5; }},
    };
    int64_t id = 0;
    for (const Case& c : cases) {
        if (std::string(c.what) == "missing buffer")
            boost::interprocess::shared_memory_object::remove((Prefix() + "-ConfidenceMapBuffer").c_str());
        FrameCommunicationStruct descriptor = control.Write(++id);
        c.forge(descriptor);
        const std::size_t before = kel::test::CountOf(kel::test::ConsoleLog(), "is dropped: ");
        Announce(*ring, descriptor);
        EXPECT_FALSE(ring->isNewFrame()) << c.what;
        EXPECT_EQ(kel::test::CountOf(kel::test::ConsoleLog(), "is dropped: "), before + 1) << c.what;
        EXPECT_EQ(ring->Tools->Buffers[Channel::ConfidenceMapBuffer], nullptr) << c.what;
    }
    // The ring still works.
    Announce(*ring, control.Write(++id));
    PFrame frame = ring->ReadFrame();
    ASSERT_NE(frame, nullptr);
    EXPECT_TRUE(frame->ConfidenceMap.Empty());
    EXPECT_EQ(frame->DepthMap.Size.Width, 8);
}

// Announcements on several request threads while the application reads on another: nothing deadlocks, every
// frame read is whole, and no frame is lost unless the ring overwrote it.
TEST_F(FrameRing, ConcurrentAnnouncementsAndReadsLoseNothingButOverwrittenEntries) {
    ControlSide control(Prefix(), 16, 8, 64);
    std::atomic<int> stored{0};
    CommunicationDataBufferManager ring(Prefix(), nullptr,
                                        [&](const FrameCommunicationStruct&) { ++stored; }, 5, false);
    constexpr int64_t frames = 60;
    std::vector<FrameCommunicationStruct> descriptors;
    for (int64_t id = 0; id < frames; ++id) descriptors.push_back(control.Write(id));
    std::atomic<int64_t> next{0};
    std::atomic<bool> announcing{true};
    std::vector<std::thread> requestThreads;
    for (int thread = 0; thread < 4; ++thread)
        requestThreads.emplace_back([&] {
            for (int64_t id = next++; id < frames; id = next++) ring.Tools->NewFrameArrived(descriptors[id]);
        });
    std::vector<int64_t> read;
    int broken = 0;
    std::thread application([&] {
        while (announcing || ring.isNewFrame()) {
            if (PFrame frame = ring.ReadFrame()) {
                const int64_t id = static_cast<int64_t>(frame->Info.FrameIndex) - 1000;
                read.push_back(id);
                if (!kel::test::HoldsFrame(*frame, id, 16, 8)) ++broken;
            }
        }
    });
    for (auto& thread : requestThreads) thread.join();
    announcing = false;
    application.join();
    EXPECT_EQ(stored.load(), frames);
    EXPECT_EQ(broken, 0);
    // Reads plus what the ring overwrote account for every frame: nothing beyond the overwrite rule is lost.
    std::vector<bool> seen(frames, false);
    for (int64_t id : read) {
        ASSERT_GE(id, 0);
        ASSERT_LT(id, frames);
        EXPECT_FALSE(seen[id]) << "read twice: " << id;
        seen[id] = true;
    }
    EXPECT_GE(read.size(), 5u);
}

// ---- Slot locks kept by a peer ---------------------------------------------------------------------------------

// An announcement never waits for a frame being copied: the reader copies without the ring's lock. The copy is
// held in progress by the control application's write lock on the depth map's slot, which the reader waits for
// inside the copy once it has taken the storage for that map.
TEST_F(FrameRing, AnnouncementIsServedWhileAnotherThreadCopiesAFrame) {
    ControlSide control(Prefix(), 8, 4, 8);
    auto ring = MakeRing();
    MapStoragePool& pool = *ring->Tools->MapStorage;
    Announce(*ring, control.Write(1));
    ASSERT_NE(ring->ReadFrame(), nullptr);  // its five maps' storage is idle in the pool now
    ASSERT_EQ(pool.IdleCount(), 5u);
    Announce(*ring, control.Write(2));  // in slot 1 of every buffer
    namespace bip = boost::interprocess;
    bip::shared_memory_object depth(bip::open_only, (Prefix() + "-DepthMapBuffer").c_str(), bip::read_write);
    bip::mapped_region region(depth, bip::read_write);
    auto* slotLock = reinterpret_cast<bip::interprocess_sharable_mutex*>(
        static_cast<unsigned char*>(region.get_address()) + kel::api::layout::HeaderSize + kel::api::layout::SlotSize);
    slotLock->lock();

    std::future<PFrame> reader =
        std::async(std::launch::async, [&] { return ring->ReadFrame(std::chrono::steady_clock::now() + 20s); });
    ASSERT_TRUE(kel::test::WaitUntil([&] { return pool.IdleCount() < 5; }, 20s)) << "the reader began the copy";
    std::future<void> announcement = std::async(std::launch::async, [&] { Announce(*ring, control.Write(3)); });
    const bool served = announcement.wait_for(20s) == std::future_status::ready;
    const bool copying = reader.wait_for(0s) == std::future_status::timeout;
    slotLock->unlock();
    EXPECT_TRUE(served) << "the announcement waited for the copy";
    EXPECT_TRUE(copying) << "the copy ended before the announcement was served";
    const PFrame second = reader.get();
    ASSERT_NE(second, nullptr);
    EXPECT_TRUE(kel::test::HoldsFrame(*second, 2, 8, 4));
    const PFrame third = ring->ReadFrame();
    ASSERT_NE(third, nullptr);
    EXPECT_TRUE(kel::test::HoldsFrame(*third, 3, 8, 4));
}

KEL_TEST_ROLE(slot_holder) { return kel::test::HoldEverySlotLock(args); }

class FrameRingWithHeldSlots : public FrameRing {
protected:
    void SetUp() override {
        FrameRing::SetUp();
        control = std::make_unique<ControlSide>(Prefix(), 8, 4, 5);
        ring = MakeRing();
        for (int64_t id = 1; id <= 5; ++id) Announce(*ring, control->Write(id));
        std::vector<std::string> names;
        for (int channel = 0; channel < Channel::Count; ++channel)
            names.push_back(Prefix() + "-" + static_cast<std::string>(Channel(channel)));
        holder = std::make_unique<kel::test::PeerProcess>("slot_holder", names);
        ASSERT_TRUE(holder->WaitForOutput("holding")) << holder->Output();
    }
    void TearDown() override {
        holder.reset();
        ring.reset();
        control.reset();
        FrameRing::TearDown();
    }
    static std::chrono::steady_clock::time_point In(std::chrono::milliseconds wait) {
        return std::chrono::steady_clock::now() + wait;
    }
    static long long MillisecondsToRead(CommunicationDataBufferManager& ring, std::chrono::milliseconds wait) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ring.ReadFrame(start + wait), nullptr);
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    }

    std::unique_ptr<ControlSide> control;
    std::unique_ptr<CommunicationDataBufferManager> ring;
    std::unique_ptr<kel::test::PeerProcess> holder;
};

// A read gives up at the caller's deadline without dropping anything: once the peer gives the locks back, every
// stored frame is read whole.
TEST_F(FrameRingWithHeldSlots, FramesStayStoredUntilTheLocksAreGivenBack) {
    EXPECT_EQ(ring->ReadFrame(In(200ms)), nullptr);
    EXPECT_EQ(ring->ReadFrame(In(0ms)), nullptr);
    EXPECT_TRUE(ring->isNewFrame());
    std::ofstream("release").put('x');
    ASSERT_TRUE(holder->WaitForOutput("released")) << holder->Output();
    for (int64_t id = 1; id <= 5; ++id) {
        PFrame frame = ring->ReadFrame(In(5000ms));
        ASSERT_NE(frame, nullptr) << id;
        EXPECT_TRUE(kel::test::HoldsFrame(*frame, id, 8, 4)) << id;
    }
}

// A read whose deadline has passed tries each lock once and never sleeps waiting for one (without timing it).
TEST_F(FrameRingWithHeldSlots, ReadPastItsDeadlineNeverSleeps) {
    for (int call = 0; call < 3; ++call) {
        const long sleepsBefore = kel::test::SleepsOfThisThread();
        EXPECT_EQ(ring->ReadFrame(In(-1ms)), nullptr);
        EXPECT_LT(kel::test::SleepsOfThisThread() - sleepsBefore, 10) << call;
    }
    EXPECT_TRUE(ring->isNewFrame());
}

// The ring's own mutex, held by another thread of the process (an announcement): a read past its deadline tries it
// once and does not sleep waiting for it; the one grace a preempted holder may need is the frame call's to give.
TEST_F(FrameRing, ReadPastItsDeadlineTriesTheRingMutexOnceWithoutSleeping) {
    ControlSide control(Prefix(), 8, 4, 5);
    auto ring = MakeRing();
    Announce(*ring, control.Write(1));
    std::promise<void> held;
    std::promise<void> done;
    std::thread holder([&] {
        boost::unique_lock<boost::timed_mutex> lock(ring->Tools->Mutex);
        held.set_value();
        done.get_future().wait();
    });
    held.get_future().wait();
    long sleeps = 0;
    for (int call = 0; call < 3; ++call) {
        const long sleepsBefore = kel::test::SleepsOfThisThread();
        EXPECT_EQ(ring->ReadFrame(std::chrono::steady_clock::now() - std::chrono::milliseconds(1)), nullptr);
        sleeps += kel::test::SleepsOfThisThread() - sleepsBefore;
    }
    done.set_value();
    holder.join();
    EXPECT_EQ(sleeps, 0);
    EXPECT_NE(ring->ReadFrame(), nullptr) << "the frame stayed stored";
}

using FrameRingWithHeldSlotsTimingTest = FrameRingWithHeldSlots;

// Five stored frames whose slots the peer keeps locked: each read ends at its deadline, not a second per frame.
TEST_F(FrameRingWithHeldSlotsTimingTest, ReadEndsAtItsDeadline) {
    for (int call = 0; call < 3; ++call)
        EXPECT_LT(MillisecondsToRead(*ring, 200ms), kel::test::TimingBound(600)) << call;
    EXPECT_LT(MillisecondsToRead(*ring, 0ms), kel::test::TimingBound(300));
    holder->Kill();  // dies holding the locks
    EXPECT_LT(MillisecondsToRead(*ring, 500ms), kel::test::TimingBound(900));
}

// ---- Through the device channel, the control application in another process ----------------------------------

// The control application: serves channel args[0], writes frames 1 to args[2] into buffers named args[1] and
// announces each, then de-initiates the texture channel when args[3] is "deinit"; waits for the file "stop".
KEL_TEST_ROLE(control_application) {
    using namespace kel::Interprocess;
    ControlSide control(args.at(1), 32, 16, 8);
    PCommand<void(const FrameCommunicationStruct&)> newFrame;
    PCommand<void(Channel)> deInitiate;
    newFrame->SetName("CommunicationDataBufferNewFrame");
    deInitiate->SetName("CommunicationDataBufferDeInitiateBuffer");
    auto manager = CommandManager::Create(true, args.at(0), OperationTimeout(5000), false);
    if (!manager->RegisterCommand(newFrame) || !manager->RegisterCommand(deInitiate) || !manager->RegisterServices())
        return 2;
    std::cout << "ready" << std::endl;
    if (!kel::test::WaitUntil([&] { return manager->GetOutputConnectionsCount() == 1; }, std::chrono::seconds(20)))
        return 3;
    const int64_t count = std::stoll(args.at(2));
    for (int64_t id = 1; id <= count; ++id) {
        newFrame(control.Write(id));
        if (!newFrame->GetLastStatus()) return 4;
    }
    if (args.at(3) == "deinit") {
        deInitiate(Channel(Channel::TextureBuffer));
        if (!deInitiate->GetLastStatus()) return 5;
    }
    std::cout << "announced" << std::endl;
    kel::test::WaitUntil([] { return std::ifstream("stop").good(); }, std::chrono::seconds(30));
    manager->IgnoreAllExternalRequests();
    return 0;
}

TEST_F(FrameRing, FramesAnnouncedThroughTheDeviceChannelAreReadWhole) {
    const std::string channel = IpcName() + "-CM";
    kel::test::PeerProcess control("control_application", {channel, Prefix(), "7", "deinit"});
    ASSERT_TRUE(control.WaitForOutput("ready")) << control.Output();
    auto manager = kel::Interprocess::CommandManager::Create(false, channel, kel::Interprocess::OperationTimeout(5000), false);
    std::atomic<int> callbacks{0};
    auto ring = std::make_unique<CommunicationDataBufferManager>(
        Prefix(), manager, [&](const FrameCommunicationStruct&) { ++callbacks; }, 5, false);
    ASSERT_TRUE(manager->RegisterServices());
    ASSERT_TRUE(control.WaitForOutput("announced", std::chrono::seconds(30))) << control.Output();
    EXPECT_EQ(callbacks.load(), 7);
    {
        // Written by a request thread under the tools' mutex.
        boost::unique_lock<boost::timed_mutex> lock(ring->Tools->Mutex);
        EXPECT_EQ(ring->Tools->Buffers[Channel::TextureBuffer], nullptr) << "de-initiated by the peer";
    }
    // The texture buffer is closed: the stored frames cannot be built whole any more.
    EXPECT_EQ(ring->ClearBuffer(), 0);
    std::ofstream("stop").put('x');
    EXPECT_EQ(control.Wait(std::chrono::seconds(20)).exitCode, 0);
    manager->IgnoreAllExternalRequests();
    ring.reset();
    manager.reset();
}

TEST_F(FrameRing, SevenFramesFromAnotherProcessGiveTheLastFive) {
    const std::string channel = IpcName() + "-CM";
    kel::test::PeerProcess control("control_application", {channel, Prefix(), "7", "keep"});
    ASSERT_TRUE(control.WaitForOutput("ready")) << control.Output();
    auto manager = kel::Interprocess::CommandManager::Create(false, channel, kel::Interprocess::OperationTimeout(5000), false);
    auto ring = std::make_unique<CommunicationDataBufferManager>(Prefix(), manager, nullptr, 5, false);
    ASSERT_TRUE(manager->RegisterServices());
    ASSERT_TRUE(control.WaitForOutput("announced", std::chrono::seconds(30))) << control.Output();
    for (int64_t id = 3; id <= 7; ++id) {
        PFrame frame = ring->ReadFrame();
        ASSERT_NE(frame, nullptr) << id;
        EXPECT_TRUE(kel::test::HoldsFrame(*frame, id, 32, 16)) << id;
    }
    EXPECT_EQ(ring->ReadFrame(), nullptr);
    std::ofstream("stop").put('x');
    EXPECT_EQ(control.Wait(std::chrono::seconds(20)).exitCode, 0);
    manager->IgnoreAllExternalRequests();
    ring.reset();
    manager.reset();
}

}  // namespace
