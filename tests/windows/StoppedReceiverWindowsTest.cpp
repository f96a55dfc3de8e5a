// Sends into the queue of a peer that stopped or died while it waited for a message. Boost's Windows wake of a
// queue's receivers takes the condition's entry mutex without limit, and a receiver that stopped (or died) inside
// its wait keeps that mutex held for good once woken: every send after the first must still end by its deadline.
// A stopped peer that goes on afterwards gets what was sent, and takes sends again.
#include "Common/InterprocessTools/InterprocessCommandQueue.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "Common/InterprocessTools/internal/Deadline.h"
#include "NoHang.h"
#include "WindowsTestSupport.h"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace bip = boost::interprocess;
using kel::Interprocess::CommandChannelName;
using kel::Interprocess::CommandMessage;
using kel::Interprocess::CommandMessageQueueChannel;
using kel::Interprocess::CommandMessageSize;
using kel::Interprocess::CommandQueueCapacity;
using kel::Interprocess::DeadlineAfter;
using kel::Interprocess::MemCopy;
using kel::Interprocess::OperationTimeout;
using namespace std::chrono_literals;

constexpr int PeerId = 7;

// Creates the queue args[0] with the transport's geometry, says "waiting", and receives two messages, each
// within a minute, saying "received N" after each.
KEL_TEST_ROLE(win_waiting_receiver) {
    bip::message_queue queue(bip::create_only, args.at(0).c_str(), CommandQueueCapacity, CommandMessageSize);
    std::printf("waiting\n");
    std::fflush(stdout);
    for (int received = 1; received <= 2; ++received) {
        CommandMessage message;
        std::size_t size = 0;
        unsigned int priority = 0;
        if (!queue.timed_receive(&message, sizeof(message), size, priority, DeadlineAfter(60000))) return 3;
        std::printf("received %d\n", received);
        std::fflush(stdout);
    }
    return 0;
}

// The number of threads waiting on the queue's receivers' condition (Boost 1.74's queue header after its
// 16-byte initialisation word; the condition's third word), read through a mapping of its own.
class ReceiversWaiting {
public:
    explicit ReceiversWaiting(const std::string& queueName)
        : region(bip::shared_memory_object(bip::open_only, queueName.c_str(), bip::read_only), bip::read_only) {}
    std::uint32_t Count() const {
        using Header = bip::ipcdetail::mq_hdr_t<bip::message_queue::void_pointer>;
        constexpr std::size_t WaitersOffset = 16 + offsetof(Header, m_cond_recv) + 2 * sizeof(std::uint32_t);
        return *static_cast<const volatile std::uint32_t*>(
            static_cast<const void*>(static_cast<const char*>(region.get_address()) + WaitersOffset));
    }

private:
    bip::mapped_region region;
};

class QueueOfAStoppedReceiver : public kel::test::IpcTest {
protected:
    QueueOfAStoppedReceiver() : IpcTest("kwsr") {}

    // Sends one message with a deadline 200 ms away, watched: a send that hangs ends the test program, and the
    // peer with it.
    static bool SendWatched(CommandMessageQueueChannel& channel, kel::test::PeerProcess& peer) {
        bool sent = false;
        kel::test::ReturnsWithin(kel::test::NoHang, [&] {
            sent = channel.SendUntil(CommandMessage(), 0, DeadlineAfter(200));
        }, "a send into the queue of a receiver that stopped in its wait", [&] { peer.Kill(); });
        return sent;
    }
};

TEST_F(QueueOfAStoppedReceiver, SendsEndByTheirDeadlineAndAResumedReceiverTakesThemAgain) {
    enum class Stop { Killed, Suspended };
    for (const Stop stop : {Stop::Killed, Stop::Suspended}) {
        SCOPED_TRACE(stop == Stop::Killed ? "killed" : "suspended");
        const std::string queueName = CommandChannelName(IpcName(), PeerId);
        kel::test::PeerProcess peer("win_waiting_receiver", {queueName});
        ASSERT_TRUE(peer.WaitForOutput("waiting", 30s)) << peer.Output();
        const ReceiversWaiting receivers(queueName);
        ASSERT_TRUE(kel::test::WaitUntil([&] { return receivers.Count() == 1; }, 30s));

        std::unique_ptr<kel::test::SuspendedProcess> suspended;
        if (stop == Stop::Killed) {
            peer.Kill();
        } else {
            suspended = std::make_unique<kel::test::SuspendedProcess>(peer.Pid());
            ASSERT_TRUE(suspended->Suspended());
        }
        {
            auto memory = std::make_shared<MemCopy>(IpcName() + "-mc", 4096, OperationTimeout(5000), false);
            CommandMessageQueueChannel channel(IpcName(), false, PeerId, OperationTimeout(5000), memory);
            ASSERT_TRUE(channel.Opened);
            // The first send goes in and wakes the receiver, which never takes the wake: each further send still
            // goes into the queue while it has room, and none waits for the receiver (the wake of its condition
            // gives up after a grace), so every one ends by its deadline (SendWatched).
            EXPECT_TRUE(SendWatched(channel, peer));
            EXPECT_TRUE(SendWatched(channel, peer));
            EXPECT_TRUE(SendWatched(channel, peer));
            if (stop == Stop::Suspended) {
                ASSERT_TRUE(suspended->Resume());
                EXPECT_TRUE(peer.WaitForOutput("received 1", 30s)) << peer.Output();
                EXPECT_TRUE(kel::test::WaitUntil([&] { return SendWatched(channel, peer); }, 30s, 10ms));
                EXPECT_TRUE(peer.WaitForOutput("received 2", 30s)) << peer.Output();
                EXPECT_EQ(peer.Wait(30s).exitCode, 0) << peer.Output();
            }
        }
        bip::message_queue::remove(queueName.c_str());
    }
}

}  // namespace
