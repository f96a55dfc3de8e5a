// The library against a peer that speaks the transport by hand: Boost.Interprocess message queues and the
// 1032-byte message read and written at byte offsets defined here, not through the library's structs, so that a
// layout fault on the library's side cannot cancel itself out.
#include "Common/InterprocessTools/InterprocessCommand.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "Common/InterprocessTools/InterprocessCommandQueue.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "Common/InterprocessTools/internal/GuardedQueue.h"
#include "KelTestSupport.h"
#include "TransportTestKit.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace bip = boost::interprocess;

// ---- The wire format, written down independently -----------------------------------------------------------------
namespace wire {
constexpr std::size_t Size = 1032;
constexpr std::size_t Version = 0, MessageType = 8, ReturnType = 12, Priority = 16, WaitingSlot = 20,
                      SenderId = 28, ReceiverId = 32, NameLength = 36, NameText = 40, SenderParams = 172,
                      ReceiverParams = 180, FixedSize = 188, DynamicSize = 196, SendTime = 204,
                      RequestSendTime = 212, ExtraLength = 220, ParamsInMessage = 292, Params = 293;

using Bytes = std::vector<unsigned char>;

template <class T>
T Get(const Bytes& bytes, std::size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof(T));
    return value;
}
template <class T>
void Put(Bytes& bytes, std::size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof(T));
}
std::string Name(const Bytes& bytes) {
    return std::string(reinterpret_cast<const char*>(bytes.data()) + NameText, Get<std::int32_t>(bytes, NameLength));
}
void PutName(Bytes& bytes, const std::string& name) {
    Put<std::int32_t>(bytes, NameLength, static_cast<std::int32_t>(name.size()));
    std::memcpy(bytes.data() + NameText, name.data(), name.size());
    bytes[NameText + name.size()] = 0;
}
bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }
}  // namespace wire

void Say(const std::string& line) { std::cout << line << std::endl; }

boost::posix_time::ptime In(int milliseconds) {
    return boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(milliseconds);
}

// args: queue base name, pid of the test. A server made of a bare message queue: checks the request it receives
// byte by byte and answers it by hand.
KEL_TEST_ROLE(raw_server) {
    const std::string base = args.at(0);
    const int testPid = std::stoi(args.at(1));
    bip::message_queue::remove((base + "(0)").c_str());
    bip::message_queue input(bip::create_only, (base + "(0)").c_str(), 10, wire::Size);
    Say("ready");
    wire::Bytes request(wire::Size);
    std::size_t size = 0;
    unsigned int priority = 0;
    if (!input.timed_receive(request.data(), request.size(), size, priority, In(10000))) return 3;
    std::string problems;
    auto check = [&](bool ok, const char* what) {
        if (!ok) problems += std::string(" ") + what;
    };
    check(size == wire::Size, "size");
    check(wire::Get<double>(request, wire::Version) == 1.0, "version");
    check(wire::Get<std::int32_t>(request, wire::MessageType) == 0, "type");
    check(wire::Get<std::int32_t>(request, wire::ReturnType) == 0, "return");
    check(wire::Get<std::uint64_t>(request, wire::WaitingSlot) == 0, "slot");
    check(wire::Get<std::int32_t>(request, wire::SenderId) == testPid, "sender");
    check(wire::Get<std::int32_t>(request, wire::ReceiverId) == 0, "receiver");
    check(wire::Name(request) == "RawPing", "name");
    check(request[wire::NameText + 7] == 0, "name end");
    check(wire::Get<std::int32_t>(request, wire::Priority) == 0, "priority");
    bool zeroName = true;
    for (std::size_t i = wire::NameText + 7; i < wire::SenderParams; ++i) zeroName = zeroName && request[i] == 0;
    check(zeroName, "zero-filled name field");
    check(wire::Get<std::uint64_t>(request, wire::SenderParams) != 0, "sender params");
    check(wire::Get<std::uint64_t>(request, wire::FixedSize) == 4, "fixed");
    check(wire::Get<std::uint64_t>(request, wire::DynamicSize) == 6, "dynamic");
    check(wire::Get<std::uint64_t>(request, wire::ReceiverParams) == 0, "receiver params");
    check(wire::Get<double>(request, wire::SendTime) >= 0.0, "send time");
    check(wire::Get<double>(request, wire::RequestSendTime) == -1.0, "request send time");
    check(wire::Get<std::int32_t>(request, wire::ExtraLength) == 0, "extra");
    check(request[wire::ParamsInMessage] == 1, "in message");
    check(std::memcmp(request.data() + wire::Params, "ABCDEFGHIJ", 10) == 0, "params");
    bool zeroTail = true;
    for (std::size_t i = wire::Params + 10; i < wire::Size; ++i) zeroTail = zeroTail && request[i] == 0;
    check(zeroTail, "zero-filled area");
    Say(problems.empty() ? "request ok" : "request bad:" + problems);

    // The answer, in place: type, outcome, priority, exchanged ids, times and addresses, outputs at 293.
    wire::Bytes answer = request;
    wire::Put<std::int32_t>(answer, wire::MessageType, 1);
    wire::Put<std::int32_t>(answer, wire::ReturnType, 1);
    wire::Put<std::int32_t>(answer, wire::Priority, 10);
    wire::Put<std::int32_t>(answer, wire::SenderId, 0);
    wire::Put<std::int32_t>(answer, wire::ReceiverId, testPid);
    wire::Put<double>(answer, wire::RequestSendTime, wire::Get<double>(request, wire::SendTime));
    wire::Put<double>(answer, wire::SendTime, 1.5);
    wire::Put<std::uint64_t>(answer, wire::SenderParams, wire::Get<std::uint64_t>(request, wire::ReceiverParams));
    wire::Put<std::uint64_t>(answer, wire::ReceiverParams, wire::Get<std::uint64_t>(request, wire::SenderParams));
    const char reply[] = "PONG-raw-reply";
    std::memcpy(answer.data() + wire::Params, reply, sizeof(reply));
    wire::Put<std::uint64_t>(answer, wire::DynamicSize, sizeof(reply) - 4);
    answer[wire::ParamsInMessage] = 1;
    bip::message_queue output(bip::open_only, (base + "(" + std::to_string(testPid) + ")").c_str());
    if (!output.timed_send(answer.data(), answer.size(), 10, In(5000))) return 4;
    Say("answered");
    input.timed_receive(request.data(), request.size(), size, priority, In(5000));  // until the test is done
    bip::message_queue::remove((base + "(0)").c_str());
    return 0;
}

// args: queue base name. A client made of a bare message queue and a parameter segment: sends a request it wrote
// byte by byte to the library's server and checks the answer byte by byte.
KEL_TEST_ROLE(raw_client) {
    const std::string base = args.at(0);
    const std::string own = base + "(" + std::to_string(getpid()) + ")";
    kel::Interprocess::MemCopy segment(own + "-MC", 2048, kel::Interprocess::OperationTimeout(2000), false);
    bip::message_queue::remove(own.c_str());
    bip::message_queue input(bip::create_only, own.c_str(), 10, wire::Size);
    bip::message_queue server(bip::open_only, (base + "(0)").c_str());

    wire::Bytes request(wire::Size, 0);
    wire::Put<double>(request, wire::Version, 1.0);
    wire::Put<std::uint64_t>(request, wire::WaitingSlot, 3);
    wire::Put<std::int32_t>(request, wire::SenderId, getpid());
    wire::Put<std::int32_t>(request, wire::ReceiverId, 0);
    wire::PutName(request, "Echo");
    wire::Put<std::uint64_t>(request, wire::FixedSize, 4);
    wire::Put<std::uint64_t>(request, wire::DynamicSize, 6);
    const double sendTime = 12345.678901234;
    wire::Put<double>(request, wire::SendTime, sendTime);
    wire::Put<double>(request, wire::RequestSendTime, -1.0);
    request[wire::ParamsInMessage] = 1;
    std::memcpy(request.data() + wire::Params, "0123456789", 10);
    if (!server.timed_send(request.data(), request.size(), 0, In(5000))) return 3;

    wire::Bytes answer(wire::Size);
    std::size_t size = 0;
    unsigned int priority = 0;
    if (!input.timed_receive(answer.data(), answer.size(), size, priority, In(10000))) return 4;
    std::string problems;
    auto check = [&](bool ok, const char* what) {
        if (!ok) problems += std::string(" ") + what;
    };
    check(size == wire::Size, "size");
    check(priority == 10, "priority");
    check(wire::Get<double>(answer, wire::Version) == 1.0, "version");
    check(wire::Get<std::int32_t>(answer, wire::Priority) == 10, "priority field");
    check(wire::Get<double>(answer, wire::SendTime) >= 0.0, "send time");
    check(wire::Get<std::int32_t>(answer, wire::ExtraLength) == 0, "extra");
    check(wire::Get<std::int32_t>(answer, wire::MessageType) == 1, "type");
    check(wire::Get<std::int32_t>(answer, wire::ReturnType) == 1, "return");
    check(wire::Get<std::uint64_t>(answer, wire::WaitingSlot) == 3, "slot");
    check(wire::Get<std::int32_t>(answer, wire::SenderId) == 0, "sender");
    check(wire::Get<std::int32_t>(answer, wire::ReceiverId) == getpid(), "receiver");
    check(wire::SameBits(wire::Get<double>(answer, wire::RequestSendTime), sendTime), "request send time");
    check(wire::Name(answer) == "Echo", "name");
    check(wire::Get<std::uint64_t>(answer, wire::FixedSize) == 4, "fixed");
    check(wire::Get<std::uint64_t>(answer, wire::DynamicSize) == 6, "dynamic");
    check(answer[wire::ParamsInMessage] == 1, "in message");
    check(std::memcmp(answer.data() + wire::Params, "0123456789", 10) == 0, "params");
    Say(problems.empty() ? "answer ok" : "answer bad:" + problems);
    bip::message_queue::remove(own.c_str());
    return 0;
}

class RawPeerTest : public kel::test::IpcTest {
protected:
    RawPeerTest() : IpcTest("KelRaw") {}
    void SetUp() override {
        IpcTest::SetUp();
        name_ = kel::Interprocess::CommandQueueBaseName(prefix_);
    }
    const std::string& prefix_ = IpcName();
    std::string name_;
};

TEST_F(RawPeerTest, LibraryClientCallsAHandWrittenServer) {
    kel::test::PeerProcess peer("raw_server", {name_, std::to_string(getpid())});
    ASSERT_TRUE(peer.WaitForOutput("ready"));
    kel::test::ServingEndpoint client(name_, false, 3000);
    ASSERT_TRUE(client.Queue().GetChannelsOpened());
    const std::vector<char> fixed{'A', 'B', 'C', 'D'}, dynamic{'E', 'F', 'G', 'H', 'I', 'J'};
    const kel::test::CallOutcome outcome = kel::test::Call(client.Queue(), 0, "RawPing", fixed, dynamic, 3000);
    ASSERT_TRUE(peer.WaitForOutput("answered"));
    EXPECT_NE(peer.Output().find("request ok"), std::string::npos) << peer.Output();
    ASSERT_TRUE(outcome.status) << outcome.status.ToString();
    const char reply[] = "PONG-raw-reply";
    EXPECT_EQ(outcome.outputs, std::vector<char>(reply, reply + sizeof(reply)));
}

TEST_F(RawPeerTest, HandWrittenClientCallsTheLibraryServer) {
    kel::test::ServingEndpoint server(name_, true, 3000);
    ASSERT_TRUE(server.Queue().GetChannelsOpened());
    kel::test::PeerProcess peer("raw_client", {name_});
    ASSERT_TRUE(peer.WaitForOutput("answer "));
    EXPECT_NE(peer.Output().find("answer ok"), std::string::npos) << peer.Output();
    EXPECT_EQ(peer.Wait().exitCode, 0);
}

// ---- Hostile, dying and stopped peers against a real server manager -----------------------------------------------

// One request written by hand: name, sender id, and an int argument as a 4-byte block in the message (or none).
wire::Bytes RawRequest(const std::string& name, std::int32_t sender, const std::int32_t* argument,
                       std::uint64_t slot) {
    wire::Bytes request(wire::Size, 0);
    wire::Put<double>(request, wire::Version, 1.0);
    wire::Put<std::uint64_t>(request, wire::WaitingSlot, slot);
    wire::Put<std::int32_t>(request, wire::SenderId, sender);
    wire::Put<std::int32_t>(request, wire::ReceiverId, 0);
    wire::PutName(request, name);
    wire::Put<double>(request, wire::SendTime, 100.0 + static_cast<double>(slot));
    wire::Put<double>(request, wire::RequestSendTime, -1.0);
    request[wire::ParamsInMessage] = 1;
    if (argument) {
        wire::Put<std::uint64_t>(request, wire::FixedSize, 4);
        wire::Put<std::int32_t>(request, wire::Params, *argument);
    }
    return request;
}

// args: queue base name, then "fill" (its own queue is filled up and never read), "read" (answers are read) or
// "stop" (no parameter segment; it stops itself once the requests are out), then steps "Name/sender[/argument]", where sender and
// argument are numbers or "self". A raw client with its own queue and parameter segment that sends the steps to
// the server.
KEL_TEST_ROLE(raw_sender) {
    const std::string base = args.at(0);
    const std::string mode = args.at(1);
    const std::string own = base + "(" + std::to_string(getpid()) + ")";
    // A peer that stops itself serves no parameter segment either, as if it had stopped inside its action server.
    std::unique_ptr<kel::Interprocess::MemCopy> segment;
    if (mode != "stop")
        segment.reset(new kel::Interprocess::MemCopy(own + "-MC", 2048, kel::Interprocess::OperationTimeout(2000),
                                                     false));
    bip::message_queue::remove(own.c_str());
    bip::message_queue input(bip::create_only, own.c_str(), 10, wire::Size);
    bip::message_queue server(bip::open_only, (base + "(0)").c_str());
    if (mode == "fill") {
        const wire::Bytes filler(wire::Size, 0);
        for (int i = 0; i < 10; ++i) input.send(filler.data(), filler.size(), 0);
    }
    auto number = [](const std::string& text) {
        return text == "self" ? static_cast<std::int32_t>(getpid()) : static_cast<std::int32_t>(std::stol(text));
    };
    Say("sending");
    std::uint64_t slot = 0;
    for (std::size_t i = 2; i < args.size(); ++i) {
        std::vector<std::string> parts;
        std::stringstream step(args[i]);
        for (std::string part; std::getline(step, part, '/');) parts.push_back(part);
        const std::int32_t argument = parts.size() > 2 ? number(parts[2]) : 0;
        const wire::Bytes request = RawRequest(parts.at(0), number(parts.at(1)), parts.size() > 2 ? &argument : nullptr,
                                               slot++ % 10);
        if (!server.timed_send(request.data(), request.size(), 0, In(10000))) return 3;
    }
    Say("sent " + std::to_string(args.size() - 2));
    if (mode == "stop") raise(SIGSTOP);
    int answers = 0;
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (access("stop", F_OK) != 0 && std::chrono::steady_clock::now() < giveUp) {
        wire::Bytes answer(wire::Size);
        std::size_t size = 0;
        unsigned int priority = 0;
        if (mode == "read" && input.timed_receive(answer.data(), answer.size(), size, priority, In(20)))
            Say("answers " + std::to_string(++answers));
        if (mode != "read") std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    bip::message_queue::remove(own.c_str());
    return 0;
}

// args: manager name. A well-behaved client manager that connects and then waits to be killed.
KEL_TEST_ROLE(manager_client) {
    auto client = kel::Interprocess::CommandManager::Create(false, args.at(0),
                                                            kel::Interprocess::OperationTimeout(2000), false);
    if (!client->RegisterServices()) return 2;
    Say("connected");
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access("stop", F_OK) != 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}

// A process that never talks to anyone and waits to be killed.
KEL_TEST_ROLE(idle) {
    Say("idle");
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (access("stop", F_OK) != 0 && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}

// Starts the peer in role with args so that it gets pid: the id given next in this process's pid namespace is set
// first. Null when that cannot be done here.
std::unique_ptr<kel::test::PeerProcess> PeerWithPid(pid_t pid, const std::string& role,
                                                    const std::vector<std::string>& args) {
    // A thread started in between takes the id from the same counter: a few tries.
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::ofstream last("/proc/sys/kernel/ns_last_pid");
        if (!(last << pid - 1) || !last.flush()) return nullptr;
        last.close();
        auto peer = std::make_unique<kel::test::PeerProcess>(role, args);
        if (peer->Pid() == pid) return peer;
        peer->Kill();
    }
    return nullptr;
}

// args: manager name. Run as the first process of a pid namespace of its own (see PidGivenAgainTest): a server
// with the device channel's 10 s limit, whose idle sweep therefore does not come during the scenario, and
// clients that are killed and whose pid goes at once to a new process. Says what the server did.
KEL_TEST_ROLE(pid_reuse_server) {
    const std::string name = args.at(0);
    Say("in a namespace of its own: " + std::string(getpid() == 1 ? "yes" : "no"));
    auto server = kel::Interprocess::CommandManager::Create(true, name, kel::Interprocess::OperationTimeout(10000),
                                                            false);
    if (!server->RegisterServices()) return 2;
    const auto killedClient = [&] {
        kel::test::PeerProcess client("manager_client", {name});
        if (!client.WaitForOutput("connected") ||
            !kel::test::WaitUntil([&] { return server->GetOutputConnectionsCount() == 1; }))
            return pid_t(-1);
        client.Kill();
        return client.Pid();
    };

    // A new process with the killed client's pid that never talks to the server (as a client that waits for
    // the control application's factory while its device is still held for the killed one): the server's ping
    // finds the session ended and lets the channel go.
    pid_t pid = killedClient();
    if (pid < 0) return 3;
    auto stranger = PeerWithPid(pid, "idle", {});
    if (!stranger) {
        Say("pid cannot be given again");
        Say("done");
        return 0;
    }
    if (!stranger->WaitForOutput("idle")) return 4;
    const bool pinged = server->PingCommunication();
    const bool letGo = kel::test::WaitUntil([&] { return server->GetOutputConnectionsCount() == 0; });
    Say(std::string("stranger: ping ") + (pinged ? "answered" : "failed") + ", channel " +
        (letGo ? "let go" : "kept"));
    stranger->Kill();

    // A new client with the killed client's pid: its hello is answered over a new channel to it.
    pid = killedClient();
    if (pid < 0) return 5;
    auto successor = PeerWithPid(pid, "manager_client", {name});
    if (!successor) {
        Say("pid cannot be given again");
        Say("done");
        return 0;
    }
    const bool connected = successor->WaitForOutput("connected");
    const std::vector<int> ids = server->GetOutputConnectionIDs();
    Say(std::string("successor: ") + (connected ? "connected" : "not connected") + ", channels " +
        std::to_string(ids.size()) + (ids == std::vector<int>{pid} ? " to it" : "") + ", ping " +
        (connected && server->PingCommunication() ? "answered" : "failed"));
    std::ofstream("stop") << "x";
    successor->Wait();
    server.reset();
    Say("done");
    return 0;
}

// A server manager of this process serving "Count" (int(int): the value + 1).
class HostilePeerTest : public kel::test::IpcTest {
protected:
    HostilePeerTest() : IpcTest("KelHost") {}
    void SetUp() override {
        IpcTest::SetUp();
        base_ = kel::Interprocess::CommandQueueBaseName(name_);
        count_->SetName("Count");
        count_->Body = [](int value) { return value + 1; };
        server_ = kel::Interprocess::CommandManager::Create(true, name_, kel::Interprocess::OperationTimeout(500),
                                                            false);
        server_->RegisterCommand(count_);
        ASSERT_TRUE(server_->RegisterServices());
    }
    void TearDown() override {
        std::ofstream("stop") << "x";
        client_.reset();
        server_.reset();
        IpcTest::TearDown();
    }
public:
    const std::string& Name() const { return name_; }

protected:
    // A client manager of this process (the server's peer of the self-test kind), with its own "Count".
    bool ConnectClient(long long timeoutMs = 2000) {
        clientCount_->SetName("Count");
        clientCount_->SetTimeout(kel::Interprocess::OperationTimeout(timeoutMs));
        client_ = kel::Interprocess::CommandManager::Create(false, name_,
                                                            kel::Interprocess::OperationTimeout(timeoutMs), false);
        client_->RegisterCommand(clientCount_);
        return client_->RegisterServices();
    }
    // The pid of a client that connected and was killed: its queue and segment stay behind.
    int DeadClient() {
        kel::test::PeerProcess dead("manager_client", {name_});
        EXPECT_TRUE(dead.WaitForOutput("connected"));
        const int pid = dead.Pid();
        dead.Kill();
        return pid;
    }

    const std::string& name_ = IpcName();
    std::string base_;
    kel::Interprocess::PCommand<int(int)> count_;
    kel::Interprocess::PCommand<int(int)> clientCount_;
    std::shared_ptr<kel::Interprocess::CommandManager> server_;
    std::shared_ptr<kel::Interprocess::CommandManager> client_;
};

// The server's look at a client is more than its pid: a killed client's pid given at once to a new process must
// not keep the killed client's channel (as if it were still there), nor carry the new client's answers into the
// killed one's queue. Run in a pid namespace of its own, where the next pid can be chosen.
TEST_F(RawPeerTest, APidGivenAgainIsANewClient) {
    const std::string unshare = "/usr/bin/unshare";
    if (access(unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << unshare;
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto scenario = kel::test::PeerProcess::Program(
        unshare, {"--user", "--map-root-user", "--pid", "--fork", "--mount-proc", self, "--kel-role",
                  "pid_reuse_server", prefix_});
    if (!scenario->WaitForOutput("in a namespace of its own: yes"))
        GTEST_SKIP() << "no pid namespace of our own here: " << scenario->Output();
    ASSERT_TRUE(scenario->WaitForOutput("done", std::chrono::seconds(60))) << scenario->Output();
    if (scenario->Output().find("pid cannot be given again") != std::string::npos)
        GTEST_SKIP() << scenario->Output();
    EXPECT_NE(scenario->Output().find("stranger: ping failed, channel let go"), std::string::npos)
        << scenario->Output();
    EXPECT_NE(scenario->Output().find("successor: connected, channels 1 to it, ping answered"), std::string::npos)
        << scenario->Output();
    EXPECT_EQ(scenario->Wait().exitCode, 0);
}

// A server manager that is dropped removes the names of its clients that were killed, before its idle sweep
// came to them (a device session closed right after its client was found gone); the names of a live client
// that it tells to disconnect are removed by that client.
TEST_F(RawPeerTest, DroppingAServerRemovesTheNamesOfItsKilledClients) {
    auto server = kel::Interprocess::CommandManager::Create(true, prefix_, kel::Interprocess::OperationTimeout(10000),
                                                            false);
    ASSERT_TRUE(server->RegisterServices());
    kel::test::PeerProcess client("manager_client", {prefix_});
    ASSERT_TRUE(client.WaitForOutput("connected"));
    const std::string id = "(" + std::to_string(client.Pid()) + ")";
    const auto namesOf = [&] {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
            const std::string file = entry.path().filename().string();
            if (file.find(name_ + id) != std::string::npos) found.push_back(file);
        }
        return found;
    };
    ASSERT_EQ(namesOf().size(), 3u) << "queue, segment and set-up lock";
    ASSERT_TRUE(kel::test::WaitUntil([&] { return server->GetOutputConnectionsCount() == 1; }));
    client.Kill();
    server.reset();
    EXPECT_TRUE(namesOf().empty()) << namesOf().size() << " names left, first: " << namesOf().front();
}

// Refusals go out without the worker waiting on anyone: a stream of unknown commands from a dead sender (its
// queue and segment left behind) and from a sender whose queue is full does not keep a new client's hello
// (500 ms) from being answered, and leaves no channel behind.
TEST_F(HostilePeerTest, RefusalsToUnreachableSendersNeverStallTheWorker) {
    const std::string dead = std::to_string(DeadClient());
    ASSERT_TRUE(kel::test::WaitUntil([&] { return server_->GetOutputConnectionsCount() == 0; }));
    std::vector<std::string> args = {base_, "fill"};
    for (int i = 0; i < 30; ++i) {
        args.push_back("NoSuchCommand/" + dead);
        args.push_back("NoSuchCommand/self");
    }
    kel::test::PeerProcess flood("raw_sender", args);
    ASSERT_TRUE(flood.WaitForOutput("sending"));
    EXPECT_TRUE(ConnectClient()) << "the hello was answered during the flood";
    EXPECT_TRUE(flood.WaitForOutput("sent 60", std::chrono::seconds(20)));
    EXPECT_EQ(clientCount_(1), 2);
    EXPECT_EQ(server_->GetOutputConnectionIDs(), std::vector<int>{static_cast<int>(getpid())});
}

// Forged sender ids (none, the server's own, a dead client's, pid 1, a negative one) and "DisconnectCommand"s
// from strangers leave no channel behind: after the raw peer's own call and disconnect, a new client is the only
// connection.
TEST_F(HostilePeerTest, ForgedSendersLeaveNoChannelBehind) {
    const std::string dead = std::to_string(DeadClient());
    std::vector<std::string> args = {base_, "read"};
    for (const std::string& id : {std::string("0"), std::to_string(getpid()), dead, std::string("1"), std::string("-5")}) {
        args.push_back("PingCommand/" + id);
        args.push_back("ConnectCommand/" + id);
        args.push_back("Count/" + id + "/7");
        args.push_back("DisconnectCommand/" + id + "/" + id);
        args.push_back("DisconnectCommand/" + id + "/self");
    }
    args.push_back("Count/self/7");
    args.push_back("DisconnectCommand/self/self");
    kel::test::PeerProcess forger("raw_sender", args);
    ASSERT_TRUE(forger.WaitForOutput("sent 27", std::chrono::seconds(20)));
    EXPECT_TRUE(forger.WaitForOutput("answers 2")) << "its own call and disconnect were answered";
    EXPECT_TRUE(kel::test::WaitUntil([&] { return server_->GetOutputConnectionsCount() == 0; }))
        << server_->GetOutputConnectionsCount() << " channels left";
    ASSERT_TRUE(ConnectClient());
    EXPECT_EQ(server_->GetOutputConnectionIDs(), std::vector<int>{static_cast<int>(getpid())});
}

// Clients that die without a word are let go while the server is idle: their channels, segment connections
// and threads go, and a new client is then the only connection.
TEST_F(HostilePeerTest, DeadClientsAreLetGoWhileIdle) {
    const std::size_t threadsBefore = kel::test::ThreadCount();
    std::vector<std::unique_ptr<kel::test::PeerProcess>> clients;
    for (int i = 0; i < 5; ++i) {
        clients.emplace_back(new kel::test::PeerProcess("manager_client", {name_}));
        ASSERT_TRUE(clients.back()->WaitForOutput("connected"));
    }
    ASSERT_TRUE(kel::test::WaitUntil([&] { return server_->GetOutputConnectionsCount() == 5; }));
    for (auto& client : clients) client->Kill();
    EXPECT_TRUE(kel::test::WaitUntil([&] { return server_->GetOutputConnectionsCount() == 0; },
                                     std::chrono::seconds(10)));
    EXPECT_TRUE(kel::test::WaitUntil([&] { return kel::test::ThreadCount() <= threadsBefore + 3; }, std::chrono::seconds(10)))
        << kel::test::ThreadCount() << " threads, " << threadsBefore << " before";
    ASSERT_TRUE(ConnectClient());
    EXPECT_EQ(server_->GetOutputConnectionIDs(), std::vector<int>{static_cast<int>(getpid())});
}

// A client killed without a word leaves its queue, its segment and the segment's set-up lock behind, which only
// it would remove: the server's sweep removes those names (they carry the client's id) once its process is gone,
// and nothing else.
TEST_F(HostilePeerTest, NamedObjectsOfAKilledClientAreRemovedByTheSweep) {
    ASSERT_TRUE(ConnectClient());  // a live client of this process, whose names must stay
    const std::string own = "(" + std::to_string(getpid()) + ")";
    kel::test::PeerProcess client("manager_client", {name_});
    ASSERT_TRUE(client.WaitForOutput("connected"));
    const std::string dead = "(" + std::to_string(client.Pid()) + ")";
    // The /dev/shm entries of this test's manager that carry id (semaphores with their "sem." prefix).
    auto namesOf = [&](const std::string& id) {
        std::vector<std::string> found;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm")) {
            const std::string file = entry.path().filename().string();
            if (file.find(base_ + id) != std::string::npos) found.push_back(file);
        }
        return found;
    };
    ASSERT_EQ(namesOf(dead).size(), 3u) << "queue, segment and set-up lock";
    ASSERT_TRUE(kel::test::WaitUntil([&] { return server_->GetOutputConnectionsCount() == 2; }));
    client.Kill();
    EXPECT_TRUE(kel::test::WaitUntil([&] { return namesOf(dead).empty(); }, std::chrono::seconds(10)))
        << namesOf(dead).size() << " names left, first: " << namesOf(dead).front();
    EXPECT_EQ(namesOf(own).size(), 3u) << "the live client's names stay";
    EXPECT_EQ(clientCount_(1), 2);
}

// Steady traffic from a healthy client does not keep the server from letting dead clients go: the thread that
// receives and serves hands back to the worker now and then.
TEST_F(HostilePeerTest, DeadClientsAreLetGoUnderSteadyTraffic) {
    ASSERT_TRUE(ConnectClient());
    std::atomic<bool> done{false};
    std::atomic<int> failed{0};
    std::thread healthy([&] {
        while (!done)
            if (clientCount_(1) != 2) ++failed;
    });
    std::vector<std::unique_ptr<kel::test::PeerProcess>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.emplace_back(new kel::test::PeerProcess("manager_client", {name_}));
        ASSERT_TRUE(clients.back()->WaitForOutput("connected"));
    }
    EXPECT_TRUE(kel::test::WaitUntil([&] { return server_->GetOutputConnectionsCount() == 4; }));
    for (auto& client : clients) client->Kill();
    EXPECT_TRUE(kel::test::WaitUntil([&] { return server_->GetOutputConnectionsCount() == 1; },
                                     std::chrono::seconds(10)))
        << server_->GetOutputConnectionsCount() << " channels";
    done = true;
    healthy.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(server_->GetOutputConnectionIDs(), std::vector<int>{static_cast<int>(getpid())});
}

// The request threads and the helpers of the timed sends and receives are reused: over 10,000 calls the number of
// threads stays where it was after the first calls, give or take what may start late: a send helper per channel
// (made the first time a send finds the queue's lock taken) and a second request thread (a request that comes
// before the thread that answered the previous one has parked).
TEST_F(HostilePeerTest, ThreadCountStaysBoundedOverTenThousandCalls) {
    ASSERT_TRUE(ConnectClient());
    for (int i = 0; i < 100; ++i) ASSERT_EQ(clientCount_(i), i + 1);
    const std::size_t threadsBefore = kel::test::ThreadCount();
    int failed = 0;
    for (int i = 0; i < 10000; ++i)
        if (clientCount_(i) != i + 1) ++failed;
    EXPECT_EQ(failed, 0);
    // A helper given up on a loaded machine is replaced at once and ends by itself shortly after: wait for it.
    EXPECT_TRUE(kel::test::WaitUntil([&] { return kel::test::ThreadCount() <= threadsBefore + 4; },
                                     std::chrono::seconds(10)))
        << kel::test::ThreadCount() << " threads, " << threadsBefore << " before";
}

// Two callers of this server to one client that is stopped with a full queue, and a third to a healthy client.
// The first call (a long limit) holds the stopped client's channel while its send waits for room; the second
// call's limit is short. Returns what the test needs to judge them; the stopped client is killed at the end,
// which ends the first call.
struct StoppedPeerCallers {
    bool ShortEndedBeforeLong = false;
    long long ShortMs = 0;
    int HealthyCalls = 0;
    int HealthyFailed = 0;
    long long HealthyLongestMs = 0;
};

StoppedPeerCallers CallAStoppedAndAHealthyPeer(HostilePeerTest& test, kel::Interprocess::CommandManager& server,
                                               const std::string& base, int shortLimitMs,
                                               kel::Interprocess::PCommand<int(int)>& healthyCall) {
    using kel::Interprocess::OperationTimeout;
    using Clock = std::chrono::steady_clock;
    const auto msSince = [](Clock::time_point start) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    };
    StoppedPeerCallers result;
    kel::Interprocess::PCommand<int(int)> longCall, shortCall;
    longCall->SetName("LongCall");
    longCall->SetTimeout(OperationTimeout(60000));
    shortCall->SetName("ShortCall");
    shortCall->SetTimeout(OperationTimeout(shortLimitMs));
    EXPECT_TRUE(server.RegisterCommand(longCall));
    EXPECT_TRUE(server.RegisterCommand(shortCall));

    kel::test::PeerProcess stopped("manager_client", {test.Name()});
    EXPECT_TRUE(stopped.WaitForOutput("connected"));
    const std::string queueName = kel::Interprocess::CommandChannelName(base, stopped.Pid());
    auto probe = kel::Interprocess::internal::GuardedQueue::Open(
        queueName, kel::Interprocess::CommandQueueCapacity, kel::Interprocess::CommandMessageSize,
        kel::Interprocess::internal::GuardedQueue::EndedHolder::EndsTheQueue);
    EXPECT_TRUE(probe);
    if (!probe) return result;
    // Stopped outside its queue's lock, then its queue filled: a send to it waits for room.
    EXPECT_TRUE(kel::test::StopPeerWhen(stopped, [&] { return probe->LockWasFree(); }));
    bip::message_queue queue(bip::open_only, queueName.c_str());
    const std::vector<char> filler(kel::Interprocess::CommandMessageSize, 0);
    while (queue.try_send(filler.data(), filler.size(), 0)) {
    }

    auto longDone = std::async(std::launch::async, [&] { return longCall->CallToSpecificOutput(stopped.Pid(), 1); });
    // The long call holds the channel once its send waits on the helper thread (its request is the only one).
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::atomic<bool> done{false};
    std::atomic<int> healthyCalls{0};
    int healthyFailed = 0;            // written by the healthy caller only, read after it has ended
    long long healthyLongestMs = 0;   // likewise
    std::thread healthy([&] {
        while (!done) {
            const auto start = Clock::now();
            if (healthyCall->CallToSpecificOutput(getpid(), 1) != 2) ++healthyFailed;
            healthyLongestMs = std::max<long long>(healthyLongestMs, msSince(start));
            ++healthyCalls;
        }
    });
    const auto start = Clock::now();
    shortCall->CallToSpecificOutput(stopped.Pid(), 1);
    result.ShortMs = msSince(start);
    result.ShortEndedBeforeLong = longDone.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
    EXPECT_NE(shortCall->GetLastStatus(), kel::Interprocess::CommandReturnType::Success);
    // A few more healthy calls after the stopped client's channel was let go.
    const int callsSoFar = healthyCalls;
    EXPECT_TRUE(kel::test::WaitUntil([&] { return healthyCalls >= callsSoFar + 5; }));
    done = true;
    healthy.join();
    result.HealthyCalls = healthyCalls;
    result.HealthyFailed = healthyFailed;
    result.HealthyLongestMs = healthyLongestMs;
    stopped.Kill();
    longDone.get();
    return result;
}

TEST_F(HostilePeerTest, CallersToAStoppedPeerEachKeepToTheirOwnLimit) {
    clientCount_->Body = [](int value) { return value + 1; };
    ASSERT_TRUE(ConnectClient());
    const StoppedPeerCallers calls = CallAStoppedAndAHealthyPeer(*this, *server_, base_, 300, count_);
    EXPECT_TRUE(calls.ShortEndedBeforeLong) << "the short call waited for the long one (" << calls.ShortMs << " ms)";
    EXPECT_GT(calls.HealthyCalls, 5);
    EXPECT_EQ(calls.HealthyFailed, 0);
}

// A raw peer that sends requests and then stops itself (so joining its segment waits for the ping's limit) does
// not hold up a healthy client's calls: each is answered within its own 200 ms limit.
class HostilePeerTimingTest : public HostilePeerTest {};

// The short call ends within its limit plus the ping of the channel check after a timeout (500 ms); calls to the
// healthy client are never held up meanwhile.
TEST_F(HostilePeerTimingTest, CallersToAStoppedPeerReturnWithinTheirOwnLimits) {
    clientCount_->Body = [](int value) { return value + 1; };
    ASSERT_TRUE(ConnectClient());
    const StoppedPeerCallers calls = CallAStoppedAndAHealthyPeer(*this, *server_, base_, 300, count_);
    EXPECT_LT(calls.ShortMs, kel::test::TimingBound(300 + 500 + 300));
    EXPECT_EQ(calls.HealthyFailed, 0);
    EXPECT_LT(calls.HealthyLongestMs, kel::test::TimingBound(300)) << "of " << calls.HealthyCalls << " calls";
}

TEST_F(HostilePeerTimingTest, StoppedRawPeerDoesNotSlowAHealthyClient) {
    ASSERT_TRUE(ConnectClient(200));
    std::atomic<bool> done{false};
    std::atomic<int> calls{0}, failed{0};
    std::thread healthy([&] {
        while (!done) {
            ++calls;
            if (clientCount_(1) != 2) ++failed;
        }
    });
    std::vector<std::string> args = {base_, "stop"};
    for (int i = 0; i < 5; ++i) args.push_back("PingCommand/self");
    kel::test::PeerProcess stopping("raw_sender", args);
    ASSERT_TRUE(stopping.WaitForOutput("sent 5"));
    EXPECT_TRUE(kel::test::WaitUntilStopped(stopping.Pid()));
    // The healthy calls go on until every answer to the stopped peer has been given up: each waited for the ping
    // of the peer's segment, and then the channel was not opened.
    const std::string warning = "Shared memory channel " + base_ + "(" + std::to_string(stopping.Pid()) +
                                ") was not opened: Ping Unsuccessful";
    auto givenUp = [&] {
        const std::string log = kel::test::ConsoleLogText();
        int found = 0;
        for (auto at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) ++found;
        return found;
    };
    EXPECT_TRUE(kel::test::WaitUntil([&] { return givenUp() == 5; }, std::chrono::seconds(10))) << givenUp();
    done = true;
    healthy.join();
    EXPECT_EQ(failed.load(), 0) << "of " << calls.load() << " calls";
    stopping.Signal(SIGCONT);
}

}  // namespace
