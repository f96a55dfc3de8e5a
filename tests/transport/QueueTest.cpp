// Queue channels, sending, waiting and receiving, across real processes where a peer is involved.
#include "Common/InterprocessTools/InterprocessCommandQueue.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "Common/InterprocessTools/internal/GuardedQueue.h"
#include "KelTestSupport.h"
#include "TransportTestKit.h"

#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <iostream>
#include <thread>

namespace {

using namespace kel::Interprocess;
using kel::test::Call;
using kel::test::CallOutcome;
using kel::test::ConsoleLogText;
using kel::test::Pattern;
using kel::test::PeerProcess;
using kel::test::ServingEndpoint;
using kel::test::SizeRequest;
using Clock = std::chrono::steady_clock;

template <class T>
T V(T value) {  // a packed message field as a plain value (gtest binds references)
    return value;
}

long long MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Roles end when the test writes the file, or after a bounded time.
bool WaitForFile(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    return kel::test::WaitUntil([&] { return access(name.c_str(), F_OK) == 0; }, timeout, std::chrono::milliseconds(2));
}

// The console writes on a thread of its own: wait (bounded) until the text has reached its log.
bool LogShows(const std::string& text) {
    return kel::test::WaitUntil([&] { return ConsoleLogText().find(text) != std::string::npos; }, std::chrono::seconds(3),
                                std::chrono::milliseconds(10));
}

void Touch(const std::string& name) { std::ofstream(name) << "x"; }

void Say(const std::string& line) { std::cout << line << std::endl; }

struct ShmEntry {
    bool exists = false;
    off_t size = 0;
    mode_t mode = 0;
};

ShmEntry StatShm(const std::string& name) {
    ShmEntry entry;
    struct stat info {};
    if (stat(("/dev/shm/" + name).c_str(), &info) == 0) {
        entry.exists = true;
        entry.size = info.st_size;
        entry.mode = info.st_mode & 0777;
    }
    return entry;
}

// ---- Peer roles -------------------------------------------------------------------------------------------------

// args: queue name. Serves the kit's commands until "stop"; then reports the request blocks still allocated here.
KEL_TEST_ROLE(echo_server) {
    ServingEndpoint endpoint(args.at(0), true, 2000);
    if (!endpoint.Queue().GetChannelsOpened()) return 2;
    Say("ready");
    WaitForFile("stop");
    Say("live=" + std::to_string(endpoint.LiveRequestBlocks()));
    return 0;
}

// args: queue name, threads, calls per thread. Connects to the test's server, serves it, and calls "Echo" on it
// with a token unique to each call; reports how many answers carried their own token.
KEL_TEST_ROLE(echo_client) {
    ServingEndpoint endpoint(args.at(0), false, 5000);
    if (!endpoint.Queue().GetChannelsOpened()) return 2;
    Say("ready");
    if (!WaitForFile("go")) return 3;
    const int threads = std::stoi(args.at(1)), calls = std::stoi(args.at(2));
    std::atomic<int> ok{0}, bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < threads; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < calls; ++i) {
                const std::string token = "client " + std::to_string(getpid()) + " " + std::to_string(t) + " " +
                                          std::to_string(i);
                const std::vector<char> payload(token.begin(), token.end());
                const CallOutcome outcome = Call(endpoint.Queue(), 0, "Echo", {}, payload, 5000);
                (outcome.status && outcome.outputs == payload ? ok : bad)++;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    Say("calls ok=" + std::to_string(ok.load()) + " bad=" + std::to_string(bad.load()));
    WaitForFile("stop");
    return 0;
}

// args: queue name. Receives ten requests without answering, then waits for "release", counts what else arrived,
// and answers the ten.
KEL_TEST_ROLE(hold_server) {
    CommandMessageQueue queue(args.at(0), true, OperationTimeout(1000), QueueConnectionType::OneToMany, false);
    if (!queue.GetChannelsOpened()) return 2;
    Say("ready");
    std::vector<CommandMessage> held;
    const auto start = Clock::now();
    while (held.size() < 10 && MillisecondsSince(start) < 20000) {
        CommandMessage message;
        if (queue.ReceiveMessage(message, OperationTimeout(100)) && message.IsRequest()) held.push_back(message);
    }
    Say("received " + std::to_string(held.size()));
    if (!WaitForFile("release")) return 3;
    int extra = 0;
    CommandMessage message;
    while (queue.ReceiveMessage(message, OperationTimeout(200))) ++extra;
    Say("extra=" + std::to_string(extra));
    for (CommandMessage& request : held) {
        request.TurnIntoAnswer(CommandReturnType::Success);
        request.Priority = AnswerPriority;
        queue.SendMessage(request, OperationTimeout::Default);
    }
    WaitForFile("stop");
    return 0;
}

// args: queue name. A client that connects and then never reads its input queue.
KEL_TEST_ROLE(idle_client) {
    CommandMessageQueue queue(args.at(0), false, OperationTimeout(1000), QueueConnectionType::OneToOne, false);
    if (!queue.GetChannelsOpened()) return 2;
    Say("ready");
    WaitForFile("stop");
    return 0;
}

// args: queue name. A client that connects, says "ready", and reports the return type of the first message that
// reaches it within 5 s ("got -1": none did).
KEL_TEST_ROLE(first_message_reader) {
    CommandMessageQueue queue(args.at(0), false, OperationTimeout(1000), QueueConnectionType::OneToOne, false);
    if (!queue.GetChannelsOpened()) return 2;
    Say("ready");
    CommandMessage message;
    const bool got = queue.ReceiveMessage(message, OperationTimeout(5000));
    const CommandReturnType::Value status = message.ReturnType;
    Say("got " + std::to_string(got ? static_cast<int>(status) : -1));
    return 0;
}

// args: the name of a command queue. Holds the queue's internal lock, as a peer stopped inside a queue operation
// would, until the test writes "unlock". The lock is found through Boost.Interprocess 1.74's queue header, which
// starts with an offset pointer to the index, the maximum number of messages, the maximum message size and the
// current number of messages, followed by the mutex.
KEL_TEST_ROLE(queue_locker) {
    namespace bip = boost::interprocess;
    bip::shared_memory_object shm(bip::open_only, args.at(0).c_str(), bip::read_write);
    bip::mapped_region region(shm, bip::read_write);
    auto* words = static_cast<std::uint64_t*>(region.get_address());
    bip::interprocess_mutex* lock = nullptr;
    for (std::size_t i = 1; i + 3 < 64 && !lock; ++i) {
        if (words[i] == CommandQueueCapacity && words[i + 1] == CommandMessageSize)
            lock = reinterpret_cast<bip::interprocess_mutex*>(&words[i + 3]);
    }
    if (!lock) return 2;
    lock->lock();
    Say("locked");
    WaitForFile("unlock");
    lock->unlock();
    return 0;
}

// ---- Fixture ----------------------------------------------------------------------------------------------------

class QueueTest : public kel::test::IpcTest {
protected:
    QueueTest() : IpcTest("KelQ") {}
    void SetUp() override {
        IpcTest::SetUp();
        name_ = CommandQueueBaseName(prefix_);
    }
    void TearDown() override {
        Touch("stop");
        IpcTest::TearDown();
    }

    const std::string& prefix_ = IpcName();
    std::string name_;
};

// Tests with an upper time bound.
class QueueTimingTest : public QueueTest {};

// ---- Channels ---------------------------------------------------------------------------------------------------

TEST_F(QueueTest, ServerQueueObjectsHaveTheirNamesSizeAndOwnerOnlyMode) {
    unsetenv("KELVARON_IPC_MODE");
    CommandMessageQueue server(name_, true, OperationTimeout(1000), QueueConnectionType::OneToMany, false);
    ASSERT_TRUE(server.GetChannelsOpened());
    EXPECT_EQ(server.GetInputChannel()->Id, 0);
    EXPECT_EQ(server.GetInputChannel()->Name, name_ + "(0)");
    const ShmEntry queue = StatShm(name_ + "(0)");
    ASSERT_TRUE(queue.exists);
    EXPECT_EQ(queue.size, 10768);
    EXPECT_EQ(queue.mode, 0600u);
    const ShmEntry segment = StatShm(name_ + "(0)-MC");
    ASSERT_TRUE(segment.exists);
    EXPECT_EQ(segment.size, 392 + 2048);
    EXPECT_EQ(segment.mode, 0600u);
    EXPECT_EQ(server.GetInputChannel()->RemoteMemory->GetBufferSize(), 2048u);

    // The installation setting widens every object the transport creates.
    setenv("KELVARON_IPC_MODE", "0660", 1);
    const std::string wideName = CommandQueueBaseName(prefix_ + "-wide");
    CommandMessageQueue wide(wideName, true, OperationTimeout(1000), QueueConnectionType::OneToMany, false);
    unsetenv("KELVARON_IPC_MODE");
    EXPECT_EQ(StatShm(wideName + "(0)").mode, 0660u);
}

TEST_F(QueueTest, ClientWithoutServerIsBuiltButNotConnected) {
    CommandMessageQueue client(name_, false, OperationTimeout(1000), QueueConnectionType::OneToOne, false);
    EXPECT_FALSE(client.GetChannelsOpened());
    EXPECT_EQ(client.GetOutputChannelsCount(), 0u);
    EXPECT_EQ(client.GetInputChannel()->Id, getpid());
    EXPECT_NE(ConsoleLogText().find("Shared memory channel " + name_ + "(0) was not opened: "), std::string::npos);
}

TEST_F(QueueTest, ClientOutputTableAndItsOwnSegment) {
    CommandMessageQueue server(name_, true, OperationTimeout(1000), QueueConnectionType::OneToMany, false);
    CommandMessageQueue client(name_, false, OperationTimeout(1000), QueueConnectionType::OneToOne, false);
    ASSERT_TRUE(client.GetChannelsOpened());
    const auto own = client.GetInputChannel()->RemoteMemory;
    EXPECT_EQ(client.AddOutputChannel(0, nullptr), client.GetOutputChannel(0));
    EXPECT_EQ(client.GetOutputChannel(0)->RemoteMemory, own);
    EXPECT_FALSE(client.GetOutputChannel(-1));
    EXPECT_TRUE(client.RemoveOutputChannel(12345));
    EXPECT_EQ(client.GetOutputChannelIDs(), std::vector<int>{0});

    // An id taken from a peer's message never ends the process on a one-to-one queue.
    EXPECT_FALSE(client.OpenOutputChannelForPeer(7));

    // After losing its channel to the server, a client reopens it over its own segment, never the server's.
    ASSERT_TRUE(client.RemoveOutputChannel(0));
    EXPECT_EQ(client.GetOutputChannelsCount(), 0u);
    const auto again = client.AddOutputChannel(0, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->RemoteMemory, own);
}

TEST_F(QueueTest, PeerChannelWhoseSegmentDoesNotAnswerStaysClosed) {
    CommandMessageQueue server(name_, true, OperationTimeout(1000), QueueConnectionType::OneToMany, false);
    // A running process (the one that started this test) with a queue of its id, but no parameter segment served.
    const int id = static_cast<int>(getppid());
    const std::string channel = CommandChannelName(name_, id);
    boost::interprocess::message_queue bare(boost::interprocess::create_only, channel.c_str(), 10, 1032);
    CommandMessage message;
    message.ReceiverId = id;
    EXPECT_FALSE(server.SendMessage(message, OperationTimeout(500)));
    EXPECT_FALSE(server.GetOutputChannel(id));
    EXPECT_EQ(bare.get_num_msg(), 0u);
    EXPECT_TRUE(LogShows("Shared memory channel " + channel + " was not opened: Ping Unsuccessful"));
    EXPECT_FALSE(StatShm(channel + "-MC").exists) << "the segment made for the probe is removed again";
}

// The inode of /dev/shm/<name>, 0 when it names nothing.
ino_t ShmInode(const std::string& name) {
    struct stat info {};
    return stat(("/dev/shm/" + name).c_str(), &info) == 0 ? info.st_ino : 0;
}

// A server that goes removes the names of the clients it knew whose session ended, but only while a name still
// names that session's object: a successor under the same process id (a client made again) keeps its own.
TEST_F(QueueTest, DroppedServerLeavesTheNamesOfAnEndedClientsSuccessorAlone) {
    auto server =
        std::make_unique<CommandMessageQueue>(name_, true, OperationTimeout(1000), QueueConnectionType::OneToMany, false);
    const int id = static_cast<int>(getpid());
    const std::string channel = CommandChannelName(name_, id);
    {
        CommandMessageQueue ended(name_, false, OperationTimeout(1000), QueueConnectionType::OneToOne, false);
        ASSERT_TRUE(ended.GetChannelsOpened());
        ASSERT_TRUE(server->AddOutputChannel(id, nullptr)) << "the server knows this session";
    }
    CommandMessageQueue successor(name_, false, OperationTimeout(1000), QueueConnectionType::OneToOne, false);
    ASSERT_TRUE(successor.GetChannelsOpened());
    const ino_t queue = ShmInode(channel);
    const ino_t segment = ShmInode(channel + "-MC");
    ASSERT_NE(queue, 0u);
    ASSERT_NE(segment, 0u);
    server.reset();
    EXPECT_EQ(ShmInode(channel), queue);
    EXPECT_EQ(ShmInode(channel + "-MC"), segment);
}

TEST_F(QueueTest, InputChannelThatCannotBeCreatedLeavesTheQueueUnopened) {
    const std::string tooLong = name_ + std::string(300, 'x');  // longer than any shared-memory name may be
    const auto result = kel::test::RunInChild([&] {
        CommandMessageQueue server(tooLong, true, OperationTimeout(1000), QueueConnectionType::OneToMany, false);
        if (server.GetChannelsOpened()) return 1;
        return LogShows("Shared memory channel " + tooLong + "(0) was not created: ") ? 0 : 2;
    });
    EXPECT_TRUE(result.exited) << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

// ---- Names another local account made first ----------------------------------------------------------------

// Two ordinary accounts, as a root test process can act for them (root itself may remove any name).
constexpr uid_t OwnAccount = 1000;
constexpr uid_t OtherAccount = 65534;

bool BecomeAccount(uid_t account) {
    return setgroups(0, nullptr) == 0 && setgid(account) == 0 && setuid(account) == 0;
}

// What another account leaves under one of the names a channel creates: an empty file, as any process can make in
// /dev/shm. Made by a child process of that account; true when it is there.
bool SquatAsOtherAccount(const std::string& entry) {
    const pid_t squatter = fork();
    if (squatter == 0) {
        const int file = BecomeAccount(OtherAccount) ? open(("/dev/shm/" + entry).c_str(), O_CREAT | O_EXCL | O_WRONLY, 0644) : -1;
        _exit(file >= 0 ? 0 : 1);
    }
    int status = 0;
    return squatter > 0 && waitpid(squatter, &status, 0) == squatter && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string AccountName(uid_t account) {
    const passwd* entry = getpwuid(account);
    return entry != nullptr ? entry->pw_name : std::to_string(account);
}

// A server (channel id 0) or a client (its process id) whose queue, parameter segment or set-up lock name another
// account took first: it stays unopened, says which name and whose it is, and the process goes on; what it made
// of its own names is removed again.
TEST_F(QueueTest, NameAnotherAccountTookFirstLeavesTheQueueUnopenedWithoutEndingTheProcess) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two accounts";
    struct Case {
        const char* what;
        std::string (*entry)(const std::string& channel);
        const char* message;  // the warning that names the taken name's object
    };
    const Case cases[] = {
        {"queue", [](const std::string& channel) { return channel; }, "was not created: File exists"},
        {"segment", [](const std::string& channel) { return channel + "-MC"; }, "-MC could not be set up: "},
        {"set-up lock", [](const std::string& channel) { return "sem." + channel + "-MCInitMutex"; },
         "-MC: the set-up lock could not be taken"},
    };
    // The working directory holds the console's log, which the child writes as its own account.
    chmod(".", 0777);
    for (const bool server : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(server ? "server " : "client ") + c.what);
            const std::string heldBy = "(the name is held by account " + AccountName(OtherAccount) + ")";
            const auto result = kel::test::RunInChild([&] {
                const std::string channel = CommandChannelName(name_, server ? 0 : static_cast<int>(getpid()));
                if (!SquatAsOtherAccount(c.entry(channel))) return 10;
                if (!BecomeAccount(OwnAccount)) return 11;
                CommandMessageQueue queue(name_, server, OperationTimeout(1000),
                                          server ? QueueConnectionType::OneToMany : QueueConnectionType::OneToOne,
                                          false);
                if (queue.GetChannelsOpened()) return 1;
                if (!LogShows("Shared memory channel " + channel + " was not created: ")) return 2;
                if (!LogShows(c.message) || !LogShows(heldBy)) return 3;
                // Only the taken name is left.
                for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
                    const std::string name = entry.path().filename().string();
                    if (name.find(channel) != std::string::npos && name != c.entry(channel)) return 4;
                }
                return 0;
            });
            EXPECT_TRUE(result.exited) << result.output;
            EXPECT_EQ(result.exitCode, 0) << result.output;
            kel::test::IpcCleanup(prefix_).RemoveNow();
        }
    }
}

TEST_F(QueueTest, SecondOutputOnAOneToOneQueueIsFatal) {
    // Everything is made in the child: a fork of a process with running threads may inherit a held lock.
    const auto result = kel::test::RunInChild([&] {
        CommandMessageQueue server(name_, true, OperationTimeout(1000), QueueConnectionType::OneToMany, false);
        CommandMessageQueue client(name_, false, OperationTimeout(1000), QueueConnectionType::OneToOne, false);
        client.AddOutputChannel(7, nullptr);
        return 0;
    });
    EXPECT_TRUE(result.signaled);
    EXPECT_NE(result.output.find("Exception: Can not add second output on One to One connection!"),
              std::string::npos)
        << result.output;
}

TEST_F(QueueTest, PendingRemovalsAreKeptAndRunAfterTheSendOnTheirChannel) {
    CommandMessageQueue server(name_, true, OperationTimeout(1000), QueueConnectionType::OneToMany, false);
    CommandMessageQueue client(name_, false, OperationTimeout(1000), QueueConnectionType::OneToOne, false);
    const int clientId = getpid();
    CommandMessage toClient;
    toClient.ReceiverId = clientId;
    ASSERT_TRUE(server.SendMessage(toClient, OperationTimeout(500)));
    ASSERT_TRUE(server.GetOutputChannel(clientId));

    server.RemoveOutputAfterAnswer(clientId);
    server.RemoveOutputAfterAnswer(12345);  // a second disconnecting peer is not dropped
    EXPECT_EQ(server.GetPendingRemovals(), (std::vector<int>{clientId, 12345}));
    ASSERT_TRUE(server.SendMessage(toClient, OperationTimeout(500)));  // the message goes out, then the channel
    EXPECT_FALSE(server.GetOutputChannel(clientId));
    EXPECT_EQ(server.GetPendingRemovals(), std::vector<int>{12345});

    // Id 0 (a client's channel to its server) is carried out as well instead of staying pending for ever.
    client.RemoveOutputAfterAnswer(0);
    CommandMessage toServer;
    toServer.ReceiverId = 0;
    ASSERT_TRUE(client.SendMessage(toServer, OperationTimeout(500)));
    EXPECT_TRUE(client.GetPendingRemovals().empty());
    EXPECT_EQ(client.GetOutputChannelsCount(), 0u);
}

// ---- Sending and receiving in one process -----------------------------------------------------------------------

TEST_F(QueueTest, AnswersOvertakeQueuedRequests) {
    CommandMessageQueue server(name_, true, OperationTimeout(1000), QueueConnectionType::OneToMany, true);
    CommandMessageQueue client(name_, false, OperationTimeout(1000), QueueConnectionType::OneToOne, true);
    for (int i = 0; i < 3; ++i) {
        CommandMessage request;
        request.ReceiverId = 0;
        request.CommandName = "Request" + std::to_string(i);
        ASSERT_TRUE(client.SendMessage(request, OperationTimeout(500)));
    }
    CommandMessage answer;
    answer.ReceiverId = 0;
    answer.MessageType = AnswerMessage;
    answer.Priority = AnswerPriority;
    answer.CommandName = "TheAnswer";
    ASSERT_TRUE(client.SendMessage(answer, OperationTimeout(500)));

    CommandMessage received;
    ASSERT_TRUE(server.ReceiveMessage(received, OperationTimeout(500)));
    EXPECT_EQ(received.GetCommandName(), "TheAnswer");
    EXPECT_EQ(received.SenderId, getpid());
    ASSERT_TRUE(server.ReceiveMessage(received, OperationTimeout(500)));
    EXPECT_EQ(received.GetCommandName(), "Request0");

    // Debug mode traces every message sent and received.
    const std::string log = ConsoleLogText();
    const std::string pid = std::to_string(getpid());
    EXPECT_NE(log.find("New API Output Channel 0"), std::string::npos);
    EXPECT_NE(log.find("[rgbi0011]Sending message: Request0 - Request to 0"), std::string::npos);
    EXPECT_NE(log.find("[rgbi0011]Message sent: TheAnswer - Answer to 0"), std::string::npos);
    EXPECT_NE(log.find("[rgbi0101]Message received: TheAnswer - Answer from " + pid + " Duration: "), std::string::npos);
    EXPECT_NE(log.find("[rgbi0101]Message received: Request0 - Request from " + pid + "\n"), std::string::npos);
}

TEST_F(QueueTimingTest, WakeMessageDrainAndEmptyReceive) {
    CommandMessageQueue server(name_, true, OperationTimeout(300), QueueConnectionType::OneToMany, false);
    CommandMessage nowhere;
    nowhere.ReceiverId = -1;
    EXPECT_FALSE(server.SendMessage(nowhere, OperationTimeout(100)));

    ASSERT_TRUE(server.SendMessageSelf());
    CommandMessage received;
    ASSERT_TRUE(server.ReceiveMessage(received, OperationTimeout::Default));
    EXPECT_EQ(received.GetCommandName(), "WakeDummy");
    EXPECT_TRUE(received.IsRequest());
    EXPECT_EQ(received.SenderId, -1);
    EXPECT_EQ(received.ReceiverId, -1);

    // An empty queue: false after the limit, nothing reported.
    const auto start = Clock::now();
    EXPECT_FALSE(server.ReceiveMessage(received, OperationTimeout(100)));
    EXPECT_GE(MillisecondsSince(start), 95);

    // The start-up drain takes what is there, reports each message and never waits for more.
    ASSERT_TRUE(server.SendMessageSelf());
    ASSERT_TRUE(server.SendMessageSelf());
    const auto drainStart = Clock::now();
    server.ClearMessageQueues();
    EXPECT_LT(MillisecondsSince(drainStart), kel::test::TimingBound(100));
    EXPECT_EQ(server.GetInputChannel()->MessageQueue->get_num_msg(), 0u);
    const std::string log = ConsoleLogText();
    const std::string warning = "Command Message was not empty on command name: WakeDummy";
    const auto first = log.find(warning);
    ASSERT_NE(first, std::string::npos);
    EXPECT_NE(log.find(warning, first + 1), std::string::npos);
}

TEST_F(QueueTest, VeryLongLimitsWorkLikeLongOnes) {
    // 2^40 ms is a valid limit; deadlines and supervision periods made from it must not overflow (UBSan build).
    CommandMessageQueue server(name_, true, OperationTimeout(1LL << 40), QueueConnectionType::OneToMany, false);
    ASSERT_TRUE(server.SendMessageSelf());
    CommandMessage received;
    ASSERT_TRUE(server.ReceiveMessage(received, OperationTimeout::Default));
    EXPECT_EQ(received.GetCommandName(), "WakeDummy");
    ASSERT_TRUE(server.SendMessageSelf());
    ASSERT_TRUE(server.ReceiveMessage(received, OperationTimeout(std::numeric_limits<long long>::max())));
    EXPECT_EQ(received.GetCommandName(), "WakeDummy");
}

// ---- Calls to a peer process ------------------------------------------------------------------------------------

class PeerCallTest : public QueueTest {
protected:
    void StartEchoServer() {
        peer_.reset(new PeerProcess("echo_server", {name_}));
        ASSERT_TRUE(peer_->WaitForOutput("ready"));
        client_.reset(new ServingEndpoint(name_, false, 3000));
        ASSERT_TRUE(client_->Queue().GetChannelsOpened());
        // The hello: the server opens its channel back (and joins this client's segment) on its first answer.
        ASSERT_TRUE(Call(client_->Queue(), 0, "Echo", {}, {}, 3000).status);
    }
    // Stops the peer and returns how many request blocks were still allocated in it.
    std::string StopPeer() {
        client_.reset();
        Touch("stop");
        peer_->WaitForOutput("live=");
        peer_->Wait();
        const std::string output = peer_->Output();
        const auto at = output.find("live=");
        return at == std::string::npos ? "?" : output.substr(at + 5, output.find('\n', at) - at - 5);
    }

    std::unique_ptr<PeerProcess> peer_;
    std::unique_ptr<ServingEndpoint> client_;
};
class PeerCallTimingTest : public PeerCallTest {};

TEST_F(PeerCallTest, BlocksOf739And740TravelBothWaysAndAreAllGivenBack) {
    StartEchoServer();
    auto& queue = client_->Queue();
    const auto service = queue.GetInputChannel()->RemoteMemory;
    for (const std::size_t size : {0u, 1u, 739u, 740u, 5000u}) {
        const std::vector<char> fixed = Pattern(4, 1), dynamic = Pattern(size - std::min<std::size_t>(size, 4), 2);
        const CallOutcome echo = Call(queue, 0, "Echo", size >= 4 ? fixed : std::vector<char>(), dynamic, 3000);
        ASSERT_TRUE(echo.status) << size << " " << echo.status.ToString();
        std::vector<char> expected = size >= 4 ? fixed : std::vector<char>();
        expected.insert(expected.end(), dynamic.begin(), dynamic.end());
        EXPECT_EQ(echo.outputs, expected) << size;
        EXPECT_EQ(echo.answer.HasParamsInMessage(), size <= 739) << size;
    }
    for (const std::uint64_t answerSize : {739u, 740u}) {
        const CallOutcome sized = Call(queue, 0, "Size", SizeRequest(answerSize), {}, 3000, true);
        ASSERT_TRUE(sized.status) << answerSize;
        ASSERT_EQ(sized.outputs.size(), answerSize);
        std::vector<char> expected = Pattern(answerSize, 7);
        std::memcpy(expected.data(), &answerSize, sizeof(answerSize));
        EXPECT_EQ(sized.outputs, expected);
        if (answerSize > 739) {
            // The answer block lies in this process; releasing the memory gives it back to the service's table.
            void* block = sized.memory->GetLocalDataPtr();
            EXPECT_EQ(service->GetLocalAllocatedMemorySize(block), answerSize);
            const_cast<CallOutcome&>(sized).memory.reset();
            EXPECT_EQ(service->GetLocalAllocatedMemorySize(block), 0u);
        }
    }
    EXPECT_EQ(StopPeer(), "0");  // every request block allocated in the peer was freed again
}

TEST_F(PeerCallTest, RefusedRemoteRequestReleasesEachBlockOnce) {
    StartEchoServer();
    // The refusal swaps the parameter addresses, so the answer names this caller's own buffer; it must not be
    // taken as an answer block (freed twice under AddressSanitizer otherwise).
    const CallOutcome refused = Call(client_->Queue(), 0, "Refuse", Pattern(8), Pattern(792), 3000, true);
    EXPECT_EQ(static_cast<CommandReturnType::Value>(refused.status), CommandReturnType::UnknownCommand);
    ASSERT_TRUE(refused.memory);
    EXPECT_EQ(refused.memory->GetSize(), 800u);
    EXPECT_NE(refused.memory->GetRemoteDataPtr(), nullptr);
    const_cast<CallOutcome&>(refused).memory.reset();
    EXPECT_EQ(StopPeer(), "0");
}

TEST_F(PeerCallTest, ForgedAnswersFailTheCallCleanly) {
    StartEchoServer();
    const struct {
        const char* command;
        std::size_t dynamic;
    } cases[] = {{"ForgeAddress", 20}, {"ForgeOversize", 20}, {"ForgeAddress", 900}, {"ForgeOversize", 900},
                 {"ForgeSize", 20}, {"ForgeSize", 900}};
    for (const auto& forged : cases) {
        const CallOutcome outcome =
            Call(client_->Queue(), 0, forged.command, Pattern(4), Pattern(forged.dynamic), 3000, true);
        EXPECT_EQ(static_cast<CommandReturnType::Value>(outcome.status), CommandReturnType::ParamsNotAllocated)
            << forged.command << " " << forged.dynamic;
        ASSERT_TRUE(outcome.memory);
        EXPECT_EQ(outcome.memory->GetSize(), 4 + forged.dynamic);  // still the request's own block
    }
    EXPECT_EQ(StopPeer(), "0");
}

TEST_F(PeerCallTest, AnswerBlockReadInPlaceCannotBeFreedByThePeer) {
    StartEchoServer();
    auto& queue = client_->Queue();
    const auto service = queue.GetInputChannel()->RemoteMemory;
    const CallOutcome answered = Call(queue, 0, "FreeAfterAnswer", SizeRequest(900), {}, 3000, true);
    ASSERT_TRUE(answered.status) << answered.status.ToString();
    char* block = answered.memory->GetLocalDataPtr();
    ASSERT_EQ(service->GetLocalAllocatedMemorySize(block), 900u);
    ASSERT_TRUE(Call(queue, 0, "Echo", {}, Pattern(8), 3000).status);  // lets the peer go on to its Free
    // Wait until the peer's Free of that block has been served: its address is in the segment's control block
    // (AddressToFree, byte 360) and the action is cleared (byte 320).
    namespace bip = boost::interprocess;
    bip::shared_memory_object segment(bip::open_only, (queue.GetInputChannel()->Name + "-MC").c_str(), bip::read_only);
    bip::mapped_region region(segment, bip::read_only);
    const auto* bytes = static_cast<const unsigned char*>(region.get_address());
    const auto freeServed = [&] {
        std::uint64_t address = 0;
        std::int32_t action = 0;
        std::memcpy(&address, bytes + 360, sizeof address);
        std::memcpy(&action, bytes + 320, sizeof action);
        return address == reinterpret_cast<std::uintptr_t>(block) && action == 0;
    };
    ASSERT_TRUE(kel::test::WaitUntil(freeServed, std::chrono::seconds(3)))
        << "action " << static_cast<int>(bytes[320]) << ", requester side " << static_cast<int>(bytes[328])
        << ", result " << static_cast<int>(bytes[384]) << ", address " << std::hex << *reinterpret_cast<const std::uint64_t*>(bytes + 360) << " block "
        << static_cast<const void*>(block);
    EXPECT_EQ(service->GetLocalAllocatedMemorySize(block), 900u) << "the peer freed a block this call still reads";
    std::vector<char> expected = Pattern(900, 7);
    const std::uint64_t size = 900;
    std::memcpy(expected.data(), &size, sizeof size);
    EXPECT_EQ(std::vector<char>(block, block + 900), expected);  // AddressSanitizer: no use after free
    const_cast<CallOutcome&>(answered).memory.reset();
    EXPECT_EQ(service->GetLocalAllocatedMemorySize(block), 0u);
}

TEST_F(PeerCallTest, AnswerForACallWithoutParameterMemoryIsStillDelivered) {
    StartEchoServer();
    CommandMessage request;
    request.ReceiverId = 0;
    request.CommandName = "Echo";
    const CommandMessage answer = client_->Queue().SentAndWait(request, nullptr, OperationTimeout(3000));
    EXPECT_TRUE(answer.ReturnType);
    EXPECT_EQ(answer.GetCommandName(), "Echo");
    EXPECT_TRUE(LogShows("Params not allocated on sender side"));
}

TEST_F(PeerCallTimingTest, LateAnswerTimesOutAndIsDroppedWhenItComes) {
    StartEchoServer();
    const auto start = Clock::now();
    const CallOutcome late = Call(client_->Queue(), 0, "Late", {}, Pattern(16), 1000);
    const long long elapsed = MillisecondsSince(start);
    EXPECT_EQ(static_cast<CommandReturnType::Value>(late.status), CommandReturnType::Timeout);
    EXPECT_GE(elapsed, 1000);
    EXPECT_LE(elapsed, kel::test::TimingBound(1300));
    EXPECT_TRUE(kel::test::WaitUntil(
        [] { return ConsoleLogText().find("Received not requested Answer") != std::string::npos; },
        std::chrono::seconds(3)));
    // The slot was freed: the next call works.
    EXPECT_TRUE(Call(client_->Queue(), 0, "Echo", {}, Pattern(16), 3000).status);
}

TEST_F(PeerCallTest, LateAnswerBlocksNobodyWaitsForAreReleased) {
    StartEchoServer();
    // Answer blocks the server allocates here stay in this side's segment table until someone frees them.
    const auto service = client_->Queue().GetInputChannel()->RemoteMemory;
    const std::size_t before = service->GetLocalAllocatedBlockCount();
    std::vector<std::thread> callers;
    for (int i = 0; i < 3; ++i) {
        callers.emplace_back([&] {
            const CallOutcome late = Call(client_->Queue(), 0, "Late", {}, Pattern(800), 50);
            EXPECT_EQ(static_cast<CommandReturnType::Value>(late.status), CommandReturnType::Timeout);
        });
    }
    for (auto& caller : callers) caller.join();
    // The three late answers arrive (the server logs each), and their blocks are released on arrival.
    ASSERT_TRUE(kel::test::WaitUntil(
        [] {
            const std::string log = ConsoleLogText();
            std::size_t count = 0;
            for (auto at = log.find("Received not requested Answer"); at != std::string::npos;
                 at = log.find("Received not requested Answer", at + 1))
                ++count;
            return count >= 3;
        },
        std::chrono::seconds(10)));
    EXPECT_TRUE(kel::test::WaitUntil([&] { return service->GetLocalAllocatedBlockCount() == before; },
                                     std::chrono::seconds(5)))
        << "late answer blocks kept: " << service->GetLocalAllocatedBlockCount() - before;
}

TEST_F(QueueTest, EleventhConcurrentCallFindsNoSlotAndSendsNothing) {
    PeerProcess peer("hold_server", {name_});
    ASSERT_TRUE(peer.WaitForOutput("ready"));
    ServingEndpoint client(name_, false, 10000);
    ASSERT_TRUE(client.Queue().GetChannelsOpened());
    std::vector<std::thread> callers;
    std::atomic<int> succeeded{0};
    for (int i = 0; i < 10; ++i) {
        callers.emplace_back([&] {
            if (Call(client.Queue(), 0, "Held", {}, Pattern(8), 10000).status) ++succeeded;
        });
    }
    ASSERT_TRUE(peer.WaitForOutput("received 10"));
    const CallOutcome eleventh = Call(client.Queue(), 0, "Held", {}, Pattern(8), 10000);
    EXPECT_EQ(static_cast<CommandReturnType::Value>(eleventh.status), CommandReturnType::UploadChannelFull);
    Touch("release");
    EXPECT_TRUE(peer.WaitForOutput("extra=0"));
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(succeeded.load(), 10);
}

// Fills the queue of a peer that does not drain it, through the server's channel to it.
void FillPeerQueue(CommandMessageQueue& server, int peerId) {
    for (int i = 0; i < 10; ++i) {
        CommandMessage filler;
        filler.ReceiverId = peerId;
        ASSERT_TRUE(server.SendMessage(filler, OperationTimeout(1000))) << i;
    }
}

TEST_F(QueueTimingTest, DeadReceiverWithAFullQueueIsDetectedWithinAPeriod) {
    ServingEndpoint server(name_, true, 10000);
    PeerProcess peer("idle_client", {name_});
    ASSERT_TRUE(peer.WaitForOutput("ready"));
    const int peerId = peer.Pid();
    ASSERT_NO_FATAL_FAILURE(FillPeerQueue(server.Queue(), peerId));
    peer.Kill();  // killed and reaped; its full queue stays behind

    const auto start = Clock::now();
    const CallOutcome call = Call(server.Queue(), peerId, "Echo", {}, Pattern(8), 5000);
    EXPECT_EQ(static_cast<CommandReturnType::Value>(call.status), CommandReturnType::ReceiverProcessNotExisting);
    EXPECT_LT(MillisecondsSince(start), kel::test::TimingBound(1000));
    EXPECT_FALSE(server.Queue().GetOutputChannel(peerId));
    EXPECT_NE(ConsoleLogText().find("Output Channel is Broken!"), std::string::npos);
}

TEST_F(QueueTimingTest, LiveReceiverThatStopsDrainingLosesItsChannelAfterTheLimit) {
    ServingEndpoint server(name_, true, 10000, true);
    PeerProcess peer("idle_client", {name_});
    ASSERT_TRUE(peer.WaitForOutput("ready"));
    const int peerId = peer.Pid();
    ASSERT_NO_FATAL_FAILURE(FillPeerQueue(server.Queue(), peerId));
    CommandMessage extra;
    extra.ReceiverId = peerId;
    const auto start = Clock::now();
    EXPECT_FALSE(server.Queue().SendMessage(extra, OperationTimeout(300)));
    EXPECT_GE(MillisecondsSince(start), 290);
    EXPECT_LT(MillisecondsSince(start), kel::test::TimingBound(1000));
    EXPECT_EQ(static_cast<CommandReturnType::Value>(extra.ReturnType), CommandReturnType::NoValue);  // not "gone"
    EXPECT_FALSE(server.Queue().GetOutputChannel(peerId));
    EXPECT_EQ(ConsoleLogText().find("Output Channel is Broken!"), std::string::npos);
    // Debug mode traces the send, its timeout and the removal.
    const std::string id = std::to_string(peerId);
    EXPECT_TRUE(LogShows("New API Output Channel " + id + "\n"));
    EXPECT_TRUE(LogShows("[rgbi0011]Sending message:  - Request to " + id + "\n"));
    EXPECT_TRUE(LogShows("[rgbi1001]Message timeout:  - Request to " + id + "\n"));
    EXPECT_TRUE(LogShows("Output Channel " + id + " removed. Output Channels Count: 0\n"));
}

// A send that waited for its channel (another send held it) has only the rest of its limit for the peer's queue:
// it gives up at its own deadline, and its message never goes out after that.
TEST_F(QueueTest, TimedSendKeepsToWhatIsLeftOfItsLimitAfterWaitingForTheChannel) {
    ServingEndpoint server(name_, true, 10000);
    PeerProcess peer("idle_client", {name_});
    ASSERT_TRUE(peer.WaitForOutput("ready"));
    const int peerId = peer.Pid();
    ASSERT_NO_FATAL_FAILURE(FillPeerQueue(server.Queue(), peerId));
    const auto channel = server.Queue().GetOutputChannel(peerId);
    ASSERT_TRUE(channel);
    boost::unique_lock<boost::timed_mutex> otherSend(channel->AccessMutex);
    auto send = std::async(std::launch::async, [&] {
        CommandMessage late;
        late.ReceiverId = peerId;
        return server.Queue().SendMessage(late, OperationTimeout(1000));
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    otherSend.unlock();  // half the limit is left
    EXPECT_FALSE(send.get());
    // Room in the peer's queue: a send that went on trying for a whole limit after taking the channel (until
    // 1500 ms) would fill it.
    boost::interprocess::message_queue queue(boost::interprocess::open_only, CommandChannelName(name_, peerId).c_str());
    std::vector<char> drained(CommandMessageSize);
    std::size_t size = 0;
    unsigned int priority = 0;
    ASSERT_TRUE(queue.try_receive(drained.data(), drained.size(), size, priority));
    EXPECT_FALSE(kel::test::WaitUntil([&] { return queue.get_num_msg() == 10; }, std::chrono::milliseconds(1000)))
        << "the message went out after its deadline";
}

// A live process that holds a client's queue lock (stopped, or slow) keeps a send to that client only until the
// send's limit: the send fails, the channel goes, and no helper thread stays behind waiting for the lock.
TEST_F(QueueTest, SendToAQueueWhoseLockALiveHolderKeepsEndsByItsLimit) {
    ServingEndpoint server(name_, true, 10000);
    PeerProcess stuck("idle_client", {name_});
    PeerProcess healthy("echo_client", {name_, "0", "0"});
    ASSERT_TRUE(stuck.WaitForOutput("ready"));
    ASSERT_TRUE(healthy.WaitForOutput("ready"));
    CommandMessage first;
    first.ReceiverId = stuck.Pid();
    ASSERT_TRUE(server.Queue().SendMessage(first, OperationTimeout(1000)));  // its channel is open and works
    ASSERT_TRUE(Call(server.Queue(), healthy.Pid(), "Echo", {}, Pattern(8), 3000).status);
    const std::size_t threadsBefore = kel::test::ThreadCount();

    PeerProcess locker("queue_locker", {CommandChannelName(name_, stuck.Pid())});
    ASSERT_TRUE(locker.WaitForOutput("locked"));
    CommandMessage blocked;
    blocked.ReceiverId = stuck.Pid();
    EXPECT_FALSE(server.Queue().SendMessage(blocked, OperationTimeout(200)));
    EXPECT_FALSE(server.Queue().GetOutputChannel(stuck.Pid()));
    // The holder is alive: the queue has not ended, the send only ran out of time.
    EXPECT_FALSE(LogShows("has ended"));

    // The next calls on another channel work, and no thread waits for the held lock.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(Call(server.Queue(), healthy.Pid(), "Echo", {}, Pattern(8), 3000).status);
    EXPECT_TRUE(kel::test::WaitUntil([&] { return kel::test::ThreadCount() <= threadsBefore; }, std::chrono::seconds(10)))
        << kel::test::ThreadCount() << " threads, " << threadsBefore << " before";
    Touch("unlock");
    EXPECT_EQ(locker.Wait().exitCode, 0);
}

// A send into a queue with room and a free lock goes out on the caller's thread: sending to a new peer, and on
// and on, starts no helper thread.
TEST_F(QueueTest, SendsThatCanGoOutAtOnceStartNoHelper) {
    ServingEndpoint server(name_, true, 10000);
    PeerProcess peer("echo_client", {name_, "0", "0"});
    ASSERT_TRUE(peer.WaitForOutput("ready"));
    // One call first: it opens the peer's channel, and its answer proves the worker's receiving helper (started
    // lazily by the worker's first receive) is running before the threads are counted.
    ASSERT_TRUE(Call(server.Queue(), peer.Pid(), "Echo", {}, Pattern(8), 3000).status);
    // The peer's receiving takes its queue's lock, and a send that finds the lock taken rightly goes to a helper.
    // So the peer is stopped while it does not hold that lock: then each of the five can go out at once.
    const auto channel = server.Queue().GetOutputChannel(peer.Pid());
    ASSERT_TRUE(channel && channel->Guarded);
    ASSERT_TRUE(kel::test::StopPeerWhen(peer, [&channel] { return channel->Guarded->LockWasFree(); }));
    const std::size_t threadsBefore = kel::test::ThreadCount();
    for (int i = 0; i < 5; ++i) {
        CommandMessage message;
        message.ReceiverId = peer.Pid();
        EXPECT_TRUE(server.Queue().SendMessage(message, OperationTimeout(1000))) << i;
    }
    EXPECT_EQ(kel::test::ThreadCount(), threadsBefore);
    // The peer ends by itself once it has dealt with the five: killed in mid-send, it could leave this process's
    // queue locked.
    peer.Signal(SIGCONT);
    Touch("go");
    Touch("stop");
    EXPECT_EQ(peer.Wait(std::chrono::seconds(20)).exitCode, 0) << peer.Output();
}

// A refusal does not wait for the channel's access lock, nor is it dropped while another thread of this process
// holds that lock to answer the same peer (here: the test thread, as a request thread in mid-send would).
TEST_F(QueueTest, RefusalGoesOutWhileAnotherThreadSendsOnTheChannel) {
    CommandMessageQueue server(name_, true, OperationTimeout(1000), QueueConnectionType::OneToMany, false);
    ASSERT_TRUE(server.GetChannelsOpened());
    PeerProcess peer("first_message_reader", {name_});
    ASSERT_TRUE(peer.WaitForOutput("ready"));
    const auto channel = server.OpenOutputChannelForPeer(peer.Pid());
    ASSERT_TRUE(channel);
    CommandMessage refusal;
    refusal.SenderId = peer.Pid();  // a request from the peer, turned into its answer
    refusal.TurnIntoAnswer(CommandReturnType::CommandIgnored);
    {
        boost::unique_lock<boost::timed_mutex> busy(channel->AccessMutex);
        EXPECT_TRUE(server.SendRefusal(refusal));
    }
    EXPECT_TRUE(peer.WaitForOutput("got " + std::to_string(static_cast<int>(CommandReturnType::CommandIgnored))))
        << peer.Output();
    EXPECT_EQ(peer.Wait().exitCode, 0);
}

// The guarded queue opens only a queue laid out as this library lays it out, and sees its lock taken by a peer.
TEST_F(QueueTest, GuardedQueueSeesAPeerHoldingTheQueueLock) {
    namespace bip = boost::interprocess;
    const std::string queueName = CommandChannelName(name_, 7);
    const std::string otherName = CommandChannelName(name_, 8);
    bip::message_queue queue(bip::create_only, queueName.c_str(), CommandQueueCapacity, CommandMessageSize);
    bip::message_queue other(bip::create_only, otherName.c_str(), CommandQueueCapacity + 1, CommandMessageSize);
    const auto cleanUp = [&] {
        bip::message_queue::remove(queueName.c_str());
        bip::message_queue::remove(otherName.c_str());
    };
    constexpr auto Recover = internal::GuardedQueue::EndedHolder::Recover;
    EXPECT_FALSE(internal::GuardedQueue::Open(otherName, CommandQueueCapacity, CommandMessageSize, Recover));
    EXPECT_FALSE(internal::GuardedQueue::Open(name_ + "-missing", CommandQueueCapacity, CommandMessageSize, Recover));
    const auto probe = internal::GuardedQueue::Open(queueName, CommandQueueCapacity, CommandMessageSize, Recover);
    ASSERT_TRUE(probe);
    EXPECT_TRUE(probe->LockWasFree());
    {
        PeerProcess locker("queue_locker", {queueName});
        ASSERT_TRUE(locker.WaitForOutput("locked"));
        EXPECT_FALSE(probe->LockWasFree());
        Touch("unlock");
        EXPECT_EQ(locker.Wait().exitCode, 0);
    }
    EXPECT_TRUE(probe->LockWasFree());
    const char byte = 1;
    EXPECT_TRUE(queue.try_send(&byte, 1, 0)) << "the probe left the lock as it found it";
    cleanUp();
}

// The worker's step serves every request that arrives while it receives, on the receiving thread, and hands
// back to the worker when nothing comes.
TEST_F(QueueTest, OneServingStepServesRequestsAsTheyCome) {
    CommandMessageQueue server(name_, true, OperationTimeout(100), QueueConnectionType::OneToMany, false);
    CommandMessageQueue client(name_, false, OperationTimeout(1000), QueueConnectionType::OneToOne, false);
    ASSERT_TRUE(client.GetChannelsOpened());
    std::vector<std::string> served;
    const CommandMessageQueue::RequestHandler serve = [&](const CommandMessage& request) {
        served.push_back(request.GetCommandName());
    };
    std::thread sender([&] {
        for (int i = 0; i < 5; ++i) {
            CommandMessage request;
            request.CommandName = "Step" + std::to_string(i);
            request.MessageType = RequestMessage;
            request.ReceiverId = 0;
            client.SendMessage(request, OperationTimeout(1000));
        }
    });
    sender.join();
    EXPECT_EQ(server.ReceiveAndServe(serve), 5u);
    EXPECT_EQ(served, (std::vector<std::string>{"Step0", "Step1", "Step2", "Step3", "Step4"}));
    EXPECT_EQ(server.ReceiveAndServe(serve), 0u) << "nothing came within the limit";
}

// A receive on an input queue whose lock a live peer holds (stopped inside a queue operation) ends by its limit;
// a request sent while the lock is held goes in once it comes free and is served by a later step, and no thread
// stays behind.
TEST_F(QueueTest, ServingStepOnALockedInputQueueEndsByItsLimitAndLosesNothing) {
    CommandMessageQueue server(name_, true, OperationTimeout(50), QueueConnectionType::OneToMany, false);
    CommandMessageQueue client(name_, false, OperationTimeout(2000), QueueConnectionType::OneToOne, false);
    ASSERT_TRUE(client.GetChannelsOpened());
    std::atomic<int> served{0};
    const CommandMessageQueue::RequestHandler serve = [&](const CommandMessage&) { ++served; };
    EXPECT_EQ(server.ReceiveAndServe(serve), 0u);  // its helper is there now
    const std::size_t threadsBefore = kel::test::ThreadCount();

    PeerProcess locker("queue_locker", {CommandChannelName(name_, 0)});
    ASSERT_TRUE(locker.WaitForOutput("locked"));
    EXPECT_EQ(server.ReceiveAndServe(serve), 0u);
    EXPECT_FALSE(LogShows("Input Channel is Broken!"));
    // The send waits for the lock on its helper.
    std::atomic<bool> sent{false};
    std::thread sender([&] {
        CommandMessage request;
        request.CommandName = "After";
        request.MessageType = RequestMessage;
        request.ReceiverId = 0;
        sent = client.SendMessage(request, OperationTimeout(2000));
    });
    Touch("unlock");
    EXPECT_EQ(locker.Wait().exitCode, 0);
    sender.join();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(kel::test::WaitUntil([&] {
        server.ReceiveAndServe(serve);
        return served == 1;
    }));
    EXPECT_TRUE(kel::test::WaitUntil([&] { return kel::test::ThreadCount() <= threadsBefore + 1; },
                                     std::chrono::seconds(10)))
        << kel::test::ThreadCount() << " threads, " << threadsBefore << " before (and the client's send helper)";
}

TEST_F(QueueTest, ManyCallersInTwoProcessesEachGetTheirOwnAnswer) {
    ServingEndpoint server(name_, true, 5000);
    PeerProcess peer("echo_client", {name_, "6", "40"});
    ASSERT_TRUE(peer.WaitForOutput("ready"));
    const int peerId = peer.Pid();
    Touch("go");
    std::atomic<int> ok{0}, bad{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 6; ++t) {
        callers.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                const std::string token = "server " + std::to_string(t) + " " + std::to_string(i);
                const std::vector<char> payload(token.begin(), token.end());
                const CallOutcome outcome = Call(server.Queue(), peerId, "Echo", {}, payload, 5000);
                (outcome.status && outcome.outputs == payload ? ok : bad)++;
            }
        });
    }
    for (auto& caller : callers) caller.join();
    EXPECT_EQ(ok.load(), 240);
    EXPECT_EQ(bad.load(), 0);
    ASSERT_TRUE(peer.WaitForOutput("calls ok=", std::chrono::seconds(30)));
    EXPECT_NE(peer.Output().find("calls ok=240 bad=0"), std::string::npos) << peer.Output();
}

}  // namespace
