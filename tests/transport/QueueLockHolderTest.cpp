// Command queues whose lock or words another process spoiled: a holder of the queue's lock killed while it held
// it, a forged mutex kind, forged condition words. Each spoiling process is a real one (a forked child), and so
// is every side that could abort or hang on such words.
#include "Common/InterprocessTools/InterprocessCommandQueue.h"
#include "Common/InterprocessTools/internal/GuardedQueue.h"
#include "KelTestSupport.h"
#include "TransportTestKit.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace kel::Interprocess;
using internal::GuardedQueue;
using kel::test::Call;
using kel::test::Pattern;
using kel::test::ServingEndpoint;
namespace bip = boost::interprocess;
namespace pt = boost::posix_time;
using namespace std::chrono_literals;

// Boost 1.74's queue segment on x86-64 Linux, by its own byte offsets: a 16-byte initialisation word, then the
// header: index pointer, capacity, message size, message count (8 bytes each), the mutex (40 bytes), the
// receivers' condition and the senders' condition (48 bytes each), the first index position, the blocked senders
// and the blocked receivers (8 bytes each); the index follows at 216.
constexpr std::size_t CountOffset = 40;
constexpr std::size_t MutexOffset = 48;
constexpr std::size_t ReceiversConditionOffset = 88;
constexpr std::size_t FirstOffset = 184;
constexpr std::size_t BlockedReceiversOffset = 200;

// The queue's memory, mapped in this process.
struct QueueWords {
    explicit QueueWords(const std::string& name)
        : object(bip::open_only, name.c_str(), bip::read_write), region(object, bip::read_write) {}
    template <class T>
    T& At(std::size_t offset) {
        return *reinterpret_cast<T*>(static_cast<char*>(region.get_address()) + offset);
    }
    pthread_mutex_t& Mutex() { return At<pthread_mutex_t>(MutexOffset); }
    bip::shared_memory_object object;
    bip::mapped_region region;
};

// A forked child that takes the queue's lock the way Boost does (pthread's call, which records it as the holder),
// optionally starts a send it never finishes (the message counted, its length never written), and is killed.
void KillWhileHoldingTheLock(const std::string& queueName, bool unfinishedSend) {
    const kel::test::ChildResult holder = kel::test::RunInChild([&] {
        QueueWords words(queueName);
        pthread_mutex_lock(&words.Mutex());
        if (unfinishedSend) {
            // A new lowest message in front of the first position, counted, its length still 0.
            auto& first = words.At<std::uint64_t>(FirstOffset);
            first = (first + CommandQueueCapacity - 1) % CommandQueueCapacity;
            ++words.At<std::uint64_t>(CountOffset);
        }
        raise(SIGKILL);
        return 0;
    });
    ASSERT_TRUE(holder.signaled) << holder.output;
}

// A command queue made by a Boost peer (so Boost's own operations can be tried on it) and opened guarded beside
// it, with the given way of treating a lock holder that has ended; its name is removed when it goes.
struct PeerMadeQueue {
    PeerMadeQueue(std::string queueName, GuardedQueue::EndedHolder endedHolder)
        : name(std::move(queueName)),
          boost(bip::create_only, name.c_str(), CommandQueueCapacity, CommandMessageSize),
          guarded(GuardedQueue::Open(name, CommandQueueCapacity, CommandMessageSize, endedHolder)) {}
    ~PeerMadeQueue() { bip::message_queue::remove(name.c_str()); }
    const std::string name;
    bip::message_queue boost;
    const std::unique_ptr<GuardedQueue> guarded;
};

class QueueLockHolderTest : public kel::test::IpcTest {
protected:
    QueueLockHolderTest() : IpcTest("KelL") {}
    void SetUp() override {
        IpcTest::SetUp();
        name_ = CommandQueueBaseName(IpcName());
    }
    std::string name_;
};

// A queue that every client sends into goes on after a sender was killed holding its lock: the lock is taken
// over, the message that sender had not finished is dropped, the whole ones stay, and Boost's own operations
// work on the queue again.
TEST_F(QueueLockHolderTest, ServerInputQueueIsRecoveredFromAKilledHolder) {
    PeerMadeQueue made(CommandChannelName(name_, 0), GuardedQueue::EndedHolder::Recover);
    GuardedQueue* const queue = made.guarded.get();
    ASSERT_TRUE(queue);
    std::vector<char> message(CommandMessageSize, 'B');
    ASSERT_TRUE(made.boost.try_send(message.data(), message.size(), 0));  // whole, by a Boost peer
    KillWhileHoldingTheLock(made.name, true);

    std::fill(message.begin(), message.end(), 'A');
    EXPECT_EQ(queue->Send(message.data(), message.size(), 0, pt::microsec_clock::universal_time() + pt::seconds(20)),
              GuardedQueue::Result::Done);
    std::vector<char> received(CommandMessageSize);
    std::size_t size = 0;
    unsigned int priority = 0;
    for (const char expected : {'B', 'A'}) {
        ASSERT_EQ(queue->Receive(received.data(), received.size(), size, priority, pt::min_date_time),
                  GuardedQueue::Result::Done);
        EXPECT_EQ(size, CommandMessageSize);
        EXPECT_EQ(received[0], expected);
    }
    EXPECT_EQ(queue->Receive(received.data(), received.size(), size, priority, pt::min_date_time),
              GuardedQueue::Result::NotNow)
        << "the unfinished message was received, " << size << " bytes";
    EXPECT_FALSE(queue->HasEnded());
    // Boost's lock asserts that nobody is recorded as its holder once taken: the take-over left none.
    EXPECT_TRUE(made.boost.try_send(message.data(), message.size(), 0));
    EXPECT_TRUE(made.boost.try_receive(received.data(), received.size(), size, priority));
}

// A client session's queue whose lock a killed process held has ended, for every operation and at once.
TEST_F(QueueLockHolderTest, SessionQueueEndsWithAKilledHolder) {
    PeerMadeQueue made(CommandChannelName(name_, 7), GuardedQueue::EndedHolder::EndsTheQueue);
    GuardedQueue* const queue = made.guarded.get();
    ASSERT_TRUE(queue);
    KillWhileHoldingTheLock(made.name, false);
    const std::vector<char> message(CommandMessageSize, 'A');
    const auto noLimit = pt::microsec_clock::universal_time() + pt::seconds(20);  // far beyond the look it takes
    EXPECT_EQ(queue->Send(message.data(), message.size(), 0, noLimit), GuardedQueue::Result::Ended);
    std::vector<char> received(CommandMessageSize);
    std::size_t size = 0;
    unsigned int priority = 0;
    EXPECT_EQ(queue->Receive(received.data(), received.size(), size, priority, noLimit), GuardedQueue::Result::Ended);
    EXPECT_TRUE(queue->HasEnded());
}

// Calls in both directions over a client queue whose lock a killed process held fail with the transport's status
// well within their limit (20 s), and the channel to that client goes.
TEST_F(QueueLockHolderTest, CallsOverAClientQueueWithAKilledHolderFailAtOnce) {
    ServingEndpoint server(name_, true, 20000);
    ServingEndpoint client(name_, false, 20000);
    const int clientId = static_cast<int>(getpid());
    ASSERT_TRUE(Call(client.Queue(), 0, "Echo", {}, Pattern(8), 5000).status);
    ASSERT_TRUE(server.Queue().GetOutputChannel(clientId));
    KillWhileHoldingTheLock(CommandChannelName(name_, clientId), false);

    auto toClient = std::async(std::launch::async, [&] {
        return Call(server.Queue(), clientId, "Echo", {}, Pattern(8), 20000).status;
    });
    ASSERT_EQ(toClient.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(static_cast<CommandReturnType::Value>(toClient.get()), CommandReturnType::ReceiverProcessNotExisting);
    EXPECT_FALSE(server.Queue().GetOutputChannel(clientId));

    auto toServer = std::async(std::launch::async, [&] {
        return Call(client.Queue(), 0, "Echo", {}, Pattern(8), 20000).status;
    });
    ASSERT_EQ(toServer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(static_cast<CommandReturnType::Value>(toServer.get()), CommandReturnType::ReceiverProcessNotExisting);
}

// ---- Forged words ---------------------------------------------------------------------------------------------

enum class Forgery { MutexKind, ReceiversCondition };

// Writes what a hostile peer would into the queue: the priority-protect kind (0xc0 with the process-shared bit)
// into the mutex, or a receivers' condition whose signal must wait for a waiter of the group it closes that
// never leaves (with a blocked receiver counted, so a send wakes it).
void Forge(const std::string& queueName, Forgery forgery) {
    QueueWords words(queueName);
    if (forgery == Forgery::MutexKind) {
        words.Mutex().__data.__kind = 0xc0;
        return;
    }
    auto& condition = words.At<pthread_cond_t>(ReceiversConditionOffset);
    std::memset(&condition, 0, sizeof(condition));
    condition.__data.__wseq.__value64 = 4;  // two waiters started; new ones join group 0, so group 1 is signalled
    condition.__data.__g_refs[1] = 2;       // one waiter still inside group 1
    condition.__data.__wrefs = (1u << 3) | 1u;  // one waiter reference, process-shared, realtime clock
    words.At<std::uint64_t>(BlockedReceiversOffset) = 1;
}

struct ForgedCase {
    const char* name;
    Forgery forgery;
    bool intoServer;  // the server's input queue is forged and a client sends; else a client's queue, the server
};

// args: queue name, receiver id. Sends one request to the receiver (0: the server, as a client; else that
// client, as the server) with a 500 ms limit and says whether it went.
KEL_TEST_ROLE(forged_queue_sender) {
    const int receiverId = std::stoi(args.at(1));
    const bool asServer = receiverId != 0;
    CommandMessageQueue queue(args.at(0), asServer, OperationTimeout(1000),
                              asServer ? QueueConnectionType::OneToMany : QueueConnectionType::OneToOne, false);
    CommandMessage message;
    message.CommandName = "Forged";
    message.MessageType = RequestMessage;
    message.ReceiverId = receiverId;
    const bool sent = queue.SendMessage(message, OperationTimeout(500));
    std::cout << (sent ? "sent" : "not sent") << std::endl;
    return 0;
}

class ForgedQueueWords : public QueueLockHolderTest, public ::testing::WithParamInterface<ForgedCase> {};

// The side that sends into a queue with forged words neither aborts nor hangs: its send ends by its limit.
TEST_P(ForgedQueueWords, NeitherAbortNorHangTheSender) {
    const ForgedCase& forged = GetParam();
    const int receiverId = forged.intoServer ? 0 : static_cast<int>(getpid());
    const bool forgerIsServer = forged.intoServer;
    CommandMessageQueue forger(name_, forgerIsServer, OperationTimeout(1000),
                               forgerIsServer ? QueueConnectionType::OneToMany : QueueConnectionType::OneToOne, false);
    ASSERT_TRUE(forger.GetInputChannel() && forger.GetInputChannel()->Opened);
    Forge(CommandChannelName(name_, receiverId), forged.forgery);
    // A process of its own (a fork of this threaded one could not start the sender's threads everywhere).
    kel::test::PeerProcess peer("forged_queue_sender", {name_, std::to_string(receiverId)});
    kel::test::ChildResult sender = peer.Wait(20s);
    sender.output = peer.Output();
    EXPECT_FALSE(sender.timedOut) << sender.output;  // the peer is killed when the test ends
    EXPECT_TRUE(sender.exited) << "signal " << sender.signal << ": " << sender.output;
    EXPECT_EQ(sender.exitCode, 0) << sender.output;
    if (forged.forgery == Forgery::ReceiversCondition) {
        // Only the wake is left out: the message is there for a receiver's next look.
        EXPECT_NE(sender.output.find("sent\n"), std::string::npos) << sender.output;
        EXPECT_EQ(sender.output.find("not sent"), std::string::npos) << sender.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedQueueWords,
    ::testing::Values(ForgedCase{"KindOfTheServersQueue", Forgery::MutexKind, true},
                      ForgedCase{"KindOfAClientsQueue", Forgery::MutexKind, false},
                      ForgedCase{"ConditionOfTheServersQueue", Forgery::ReceiversCondition, true},
                      ForgedCase{"ConditionOfAClientsQueue", Forgery::ReceiversCondition, false}),
    [](const ::testing::TestParamInfo<ForgedCase>& info) { return std::string(info.param.name); });

}  // namespace
