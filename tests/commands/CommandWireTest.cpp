// The command framework on the wire: a raw peer that writes and reads command messages by hand drives a real
// manager in another process (refusals, exact answer bytes), and a raw server checks the exact bytes a real
// client sends and feeds it malformed answers.
#include "CommandTestSupport.h"

#include "Common/Diagnostics/PlatformHelpers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

namespace kel {
namespace test {
namespace {

using namespace Interprocess;

// The message's 64-bit fields are not 8-byte aligned: compare copies, never references to them.
template <class T>
T Value(T field) {
    return field;
}

class CommandWireTest : public IpcTest {
protected:
    CommandWireTest() : IpcTest("kwire") {}
    const std::string& name = IpcName();
};

// A bare client queue of this process connected to a server peer.
class RawClient {
public:
    explicit RawClient(const std::string& managerName)
        : queue(CommandQueueBaseName(managerName), false, OperationTimeout(2000), QueueConnectionType::OneToOne,
                false) {}
    // Sends request (stamped by the queue) and returns the next message that arrives.
    CommandMessage Exchange(CommandMessage& request) {
        EXPECT_TRUE(queue.SendMessage(request, OperationTimeout(2000)));
        return Receive();
    }
    CommandMessage Receive() {
        CommandMessage answer;
        EXPECT_TRUE(queue.ReceiveMessage(answer, OperationTimeout(3000)));
        return answer;
    }
    CommandMessageQueue queue;
};

Bytes EchoBlock(std::int32_t first, std::uint32_t slotCount = 0, const Bytes* archiveOverride = nullptr) {
    const Bytes archive = archiveOverride ? *archiveOverride : ArchiveOfRecord(first, 0, {});
    Bytes block = {0};
    Append(block, RecordSlot(39, slotCount ? slotCount : static_cast<std::uint32_t>(archive.size())));
    Append(block, archive);
    return block;
}

TEST_F(CommandWireTest, RefusalsFromARawPeer) {
    PeerProcess server("command_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    RawClient raw(name);
    ASSERT_TRUE(raw.queue.GetChannelsOpened());

    const Bytes valid = EchoBlock(1);
    const Bytes garbageArchive(20, 0xAB);
    Bytes newerLibrary = ArchiveOfRecord(1, 0, {});
    newerLibrary[30] = 0x30;
    Bytes longer = valid;
    Append(longer, {1, 2, 3, 4});
    std::uint64_t pointerBlock[2] = {0, reinterpret_cast<std::uintptr_t>(&raw)};
    const Bytes pointer(reinterpret_cast<unsigned char*>(pointerBlock) + 4,
                        reinterpret_cast<unsigned char*>(pointerBlock) + 16);

    struct Case {
        const char* what;
        CommandMessage request;
        CommandReturnType expected;
        std::int32_t priority;
    };
    std::vector<Case> cases = {
        {"unknown name", MakeRequest("Nope", {0}, 1), CommandReturnType::UnknownCommand, 0},
        {"fixed size off by one", MakeRequest("Echo", valid, 38), CommandReturnType::UncompatibleParamSize, 0},
        {"unallocated remote block", MakeRequest("Echo", valid, 39), CommandReturnType::ParamsNotAllocated, 0},
        {"in-message block over 739 bytes", MakeRequest("Echo", valid, 39), CommandReturnType::ParamsNotAllocated,
         0},
        {"no body", MakeRequest("NoBody", {0}, 1), CommandReturnType::CommandHasNoBody, 10},
        {"malformed archive", MakeRequest("Echo", EchoBlock(1, 0, &garbageArchive), 39),
         CommandReturnType::ParamsCopyFailed, 10},
        {"archive runs past the block", MakeRequest("Echo", EchoBlock(1, valid.size() - 39 + 5), 39),
         CommandReturnType::ParamsCopyFailed, 10},
        {"archives short of the block", MakeRequest("Echo", longer, 39), CommandReturnType::ParamsCopyFailed, 10},
        {"newer archive library", MakeRequest("Echo", EchoBlock(1, 0, &newerLibrary), 39),
         CommandReturnType::UnsupportedVersion, 10},
        {"throwing body", MakeRequest("Throws", {0}, 1), CommandReturnType::CommandExecutionFailed, 10},
        {"raw pointer from another process", MakeRequest("Pointer", pointer, 12),
         CommandReturnType::CommandExecutionFailed, 10},
        {"well formed, after all of the above", MakeRequest("Echo", valid, 39), CommandReturnType::Success, 10},
    };
    cases[2].request.SetParamsInMessage(false);
    cases[2].request.ReceiverParams = 0x12345000;
    cases[3].request.DynamicParamsSize = 800;
    std::uint64_t slot = 0;
    for (Case& c : cases) {
        c.request.WaitingSlot = ++slot % 10;
        const CommandMessage answer = raw.Exchange(c.request);
        EXPECT_TRUE(answer.IsAnswer()) << c.what;
        EXPECT_EQ(static_cast<CommandReturnType::Value>(answer.ReturnType),
                  static_cast<CommandReturnType::Value>(c.expected))
            << c.what;
        EXPECT_EQ(answer.Priority, c.priority) << c.what;
        EXPECT_EQ(Value(answer.WaitingSlot), Value(c.request.WaitingSlot)) << c.what;
        EXPECT_EQ(Value(answer.RequestSendTime), Value(c.request.SendTime)) << c.what;
    }

    // The answer of the well-formed call, byte for byte: result, slot (offset 0, length), the new archive.
    const CommandMessage& echo = cases.back().request;
    CommandMessage again = echo;
    const CommandMessage answer = raw.Exchange(again);
    const Bytes archive = ArchiveOfRecord(2, 0, {42.0});
    Bytes expected = {1};
    Append(expected, RecordSlot(0, static_cast<std::uint32_t>(archive.size())));
    Append(expected, archive);
    EXPECT_TRUE(answer.HasParamsInMessage());
    EXPECT_EQ(Value(answer.FixedParamsSize), 39u);
    EXPECT_EQ(Value(answer.DynamicParamsSize), archive.size());
    EXPECT_EQ(BlockOf(answer), expected);
    EXPECT_EQ(answer.SenderId, 0);
    EXPECT_EQ(answer.ReceiverId, static_cast<int>(GetPIDCrossPlatform()));
}

TEST_F(CommandWireTest, TwentyRequestThreadsAtMostThenIgnoring) {
    PeerProcess server("command_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    RawClient raw(name);
    ASSERT_TRUE(raw.queue.GetChannelsOpened());

    auto slowRequest = [](int milliseconds, std::uint64_t slot) {
        Bytes block(4);
        std::memcpy(block.data(), &milliseconds, 4);
        return MakeRequest("Slow", block, 4, slot);
    };
    // Twenty requests that run until the test releases them, however slowly this machine sends the 21st.
    std::vector<CommandMessage> requests;
    for (std::uint64_t i = 0; i < 20; ++i) requests.push_back(MakeRequest("WaitForRelease", {}, 0, i % 10));
    requests.push_back(slowRequest(1, 0));
    for (auto& request : requests) ASSERT_TRUE(raw.queue.SendMessage(request, OperationTimeout(2000)));
    const CommandMessage first = raw.Receive();
    EXPECT_EQ(static_cast<CommandReturnType::Value>(first.ReturnType), CommandReturnType::ProcessingPipeFull)
        << "the 21st is refused at once";
    EXPECT_EQ(Value(first.RequestSendTime), Value(requests.back().SendTime));
    EXPECT_EQ(first.Priority, 0);
    std::ofstream("release") << "x";
    int served = 0;
    for (int i = 0; i < 20; ++i)
        if (raw.Receive().ReturnType == CommandReturnType::Success) ++served;
    EXPECT_EQ(served, 20);
    // Served once a request thread has marked itself ended (just after it has answered).
    EXPECT_TRUE(WaitUntil([&] {
        CommandMessage next = slowRequest(1, 3);
        const CommandReturnType outcome = raw.Exchange(next).ReturnType;
        EXPECT_TRUE(outcome == CommandReturnType::Success || outcome == CommandReturnType::ProcessingPipeFull);
        return outcome == CommandReturnType::Success;
    }));

    // Ignoring, switched on from a request thread of the server itself.
    CommandMessage ignore = MakeRequest("StartIgnoring", {}, 0, 4);
    EXPECT_EQ(static_cast<CommandReturnType::Value>(raw.Exchange(ignore).ReturnType), CommandReturnType::Success);
    CommandMessage echo = MakeRequest("Echo", EchoBlock(1), 39, 5);
    const CommandMessage ignored = raw.Exchange(echo);
    EXPECT_EQ(static_cast<CommandReturnType::Value>(ignored.ReturnType), CommandReturnType::CommandIgnored);
    EXPECT_EQ(ignored.Priority, 0);
}

// A raw server answers a real client: the request's exact bytes, and answers that do not add up.
TEST_F(CommandWireTest, ExactRequestBytesAndMalformedAnswers) {
    std::mutex mutex;
    std::vector<CommandMessage> echoRequests;
    const Bytes answerArchive = ArchiveOfRecord(9, 8, {1.5, 2.5});
    RawServer rawServer(name, [&](CommandMessage& request) {
        const std::string command = request.GetCommandName();
        if (command != "Echo") {
            RawServer::AnswerWith(request, BlockOf(request).empty() ? Bytes{0} : BlockOf(request));
            return true;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            echoRequests.push_back(request);
        }
        std::int32_t mode = 0;
        const Bytes block = BlockOf(request);
        std::memcpy(&mode, &block[39 + 50], 4);  // First, behind the header and the two class preambles
        Bytes archive = answerArchive;
        std::uint32_t count = static_cast<std::uint32_t>(archive.size());
        switch (mode) {
            case 2: archive.assign(20, 0xCD); count = 20; break;                  // malformed archive
            case 3: archive.resize(archive.size() - 3); count -= 3; break;        // truncated archive
            case 4: count = 0; break;                                            // empty archive announced
            case 5: count += 5; break;                                           // runs past the block
            case 6: archive[30] = 0x30; break;                                   // newer archive library
            case 7: archive.resize(30); count = 30; break;                       // header ends before the version
            default: break;
        }
        Bytes answer = {1};
        Append(answer, RecordSlot(0, count));
        Append(answer, archive);
        RawServer::AnswerWith(request, answer);
        return true;
    });
    PeerProcess client("echo_caller", {name, "1", "2", "3", "4", "5", "6", "7"});
    ASSERT_TRUE(client.WaitForOutput("done"));
    const std::string output = client.Output();
    EXPECT_NE(output.find("first=1 status=Success result=1 got=9,8,2,0"), std::string::npos) << output;
    for (int mode = 2; mode <= 7; ++mode) {
        const std::string line =
            "first=" + std::to_string(mode) + " status=ParamsCopyFailed result=0 got=" + std::to_string(mode) +
            ",6,0,0";
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }

    // The first request, byte for byte: unset result byte, slot (in-message cursor 39, length), the archive.
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_FALSE(echoRequests.empty());
    const CommandMessage& request = echoRequests.front();
    const Bytes archive = ArchiveOfRecord(1, 6, {});
    Bytes expected = {0};
    Append(expected, RecordSlot(39, static_cast<std::uint32_t>(archive.size())));
    Append(expected, archive);
    EXPECT_EQ(request.SenderId, client.Pid());
    EXPECT_TRUE(request.HasParamsInMessage());
    EXPECT_EQ(Value(request.FixedParamsSize), 39u);
    EXPECT_EQ(Value(request.DynamicParamsSize), archive.size());
    EXPECT_EQ(BlockOf(request), expected);
    EXPECT_EQ(BlockOf(request)[39 + 30], 0x0E);
    EXPECT_EQ(BlockOf(request)[39 + 31], 0x00);
}

// Answers with two arguments, of which the second cannot be taken back: the call fails and neither argument is
// written, not even the first one that could be read.
TEST_F(CommandWireTest, ABadAnswerWritesNoArgument) {
    const Bytes archive = ArchiveOfRecord(9, 8, {});
    RawServer rawServer(name, [&](CommandMessage& request) {
        const Bytes block = BlockOf(request);
        if (request.GetCommandName() != "Pair") {
            RawServer::AnswerWith(request, block.empty() ? Bytes{0} : block);
            return true;
        }
        std::int32_t mode = 0;
        std::memcpy(&mode, &block[1], 4);
        Bytes body = archive;
        std::uint32_t count = static_cast<std::uint32_t>(body.size());
        switch (mode) {
            case 2: body.assign(20, 0xCD); count = 20; break;  // malformed archive
            case 3: body.push_back(0); break;                  // a byte behind the last archive
            case 4: count += 1; break;                         // the archive runs past the block
            case 5: count = 0; break;                          // an empty archive announced
            default: break;
        }
        const std::int32_t changed = 100;
        Bytes answer = {1, 0, 0, 0, 0};
        std::memcpy(&answer[1], &changed, 4);
        Append(answer, RecordSlot(0, count));
        Append(answer, body);
        RawServer::AnswerWith(request, answer);
        return true;
    });
    PeerProcess client("pair_caller", {name, "1", "2", "3", "4", "5"});
    ASSERT_TRUE(client.WaitForOutput("done"));
    const std::string output = client.Output();
    EXPECT_NE(output.find("mode=1 status=Success result=1 int=100 first=9"), std::string::npos) << output;
    for (int mode = 2; mode <= 5; ++mode) {
        const std::string m = std::to_string(mode);
        const std::string line = "mode=" + m + " status=ParamsCopyFailed result=0 int=" + m + " first=" + m;
        EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
    }
}

Bytes IntBlock(std::int32_t value) {
    Bytes block(4);
    std::memcpy(block.data(), &value, 4);
    return block;
}

// A server takes "DisconnectCommand" only for the sender's own channel: another client's id, or its own, changes
// nothing; the sender's id drops the sender's channel after the answer.
TEST_F(CommandWireTest, AServerDropsOnlyTheSendersOwnChannel) {
    auto server = CommandManager::Create(true, name, OperationTimeout(2000), false);
    TestCommands serverCommands(true);
    serverCommands.RegisterOn(*server);
    ASSERT_TRUE(server->RegisterServices());
    PeerProcess client("command_client", {name});
    ASSERT_TRUE(client.WaitForOutput("connected"));
    ASSERT_TRUE(WaitUntil([&] { return server->GetOutputConnectionsCount() == 1; }));
    RawClient raw(name);
    ASSERT_TRUE(raw.queue.GetChannelsOpened());
    const int own = static_cast<int>(GetPIDCrossPlatform());
    auto sortedIds = [&] {
        std::vector<int> ids = server->GetOutputConnectionIDs();
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    std::vector<int> both = {client.Pid(), own};
    std::sort(both.begin(), both.end());

    struct Case {
        const char* what;
        std::int32_t peerId;
        std::vector<int> remaining;
    };
    const Case cases[] = {
        {"another client's id", client.Pid(), both},
        {"the server's own id", 0, both},
        {"the sender's own id", own, {client.Pid()}},
    };
    std::uint64_t slot = 0;
    for (const Case& c : cases) {
        CommandMessage notice = MakeRequest("DisconnectCommand", IntBlock(c.peerId), 4, ++slot);
        const CommandMessage answer = raw.Exchange(notice);
        EXPECT_EQ(static_cast<CommandReturnType::Value>(answer.ReturnType), CommandReturnType::Success) << c.what;
        EXPECT_EQ(BlockOf(answer), IntBlock(c.peerId)) << "the answer carries the id sent: " << c.what;
        // A removal wrongly noted for the other client would happen right after the next send to it (and a
        // further call would open the channel again, so there is just one).
        EXPECT_EQ(serverCommands.Count->CallToSpecificOutput(client.Pid(), 1), 2) << c.what;
        EXPECT_TRUE(WaitUntil([&] { return sortedIds() == c.remaining; }, std::chrono::seconds(2))) << c.what;
    }
}

// A client takes "DisconnectCommand" only from its server (sender id 0); a notice forged by anyone else who can
// reach its input queue changes nothing.
TEST_F(CommandWireTest, AClientTakesADisconnectNoticeOnlyFromItsServer) {
    PeerProcess server("command_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    const int own = static_cast<int>(GetPIDCrossPlatform());
    TestCommands commands(true);
    auto connect = [&] {
        auto client = CommandManager::Create(false, name, OperationTimeout(2000), false);
        commands.RegisterOn(*client);
        EXPECT_TRUE(client->RegisterServices());
        return client;
    };
    auto client = connect();
    auto sendToClient = [&](CommandMessage message, std::int32_t sender) {
        CommandMessageQueueChannel input(CommandQueueBaseName(name), false, own, OperationTimeout(1000), nullptr);
        message.SenderId = sender;
        message.ReceiverId = own;
        return input.Opened && input.MessageQueue->try_send(&message, sizeof(message), 0);
    };

    // Forged notices, then a request served in this process behind them (requests of one priority are taken in
    // order): once its body has begun, every notice has been handed to a request thread, and ignoring requests
    // from then on returns only after those threads have ended.
    for (const std::int32_t sender : {4242, own}) {
        ASSERT_TRUE(sendToClient(MakeRequest("DisconnectCommand", IntBlock(sender), 4), sender)) << sender;
    }
    ASSERT_TRUE(sendToClient(MakeRequest("Slow", IntBlock(0), 4), 4242));
    ASSERT_TRUE(WaitUntil([&] { return commands.SlowStarted == 1; }));
    client->IgnoreAllExternalRequests();
    EXPECT_TRUE(client->IsRegistered());
    EXPECT_TRUE(client->PingCommunication());
    client.reset();

    // The notice of its server ends the connection.
    client = connect();
    ASSERT_TRUE(sendToClient(MakeRequest("DisconnectCommand", IntBlock(0), 4), 0));
    EXPECT_TRUE(WaitUntil([&] { return !client->IsRegistered(); }));
    EXPECT_EQ(client->GetOutputConnectionsCount(), 0);
}

// Both managers in this process: a raw pointer reaches the body; a plain call works both ways.
TEST_F(CommandWireTest, RawPointersAreHonouredWithinOneProcess) {
    auto server = CommandManager::Create(true, name, OperationTimeout(2000), false);
    TestCommands serverCommands(true);
    serverCommands.RegisterOn(*server);
    ASSERT_TRUE(server->RegisterServices());
    auto client = CommandManager::Create(false, name, OperationTimeout(2000), false);
    TestCommands clientCommands(true);
    clientCommands.RegisterOn(*client);
    ASSERT_TRUE(client->RegisterServices());
    int local = 3;
    EXPECT_EQ(clientCommands.Pointer(&local), 1);
    EXPECT_EQ(clientCommands.Pointer->GetLastStatus(), CommandReturnType::Success);
    EXPECT_EQ(serverCommands.Pointer(&local), 1) << "the server's single client is in this process";
    EXPECT_EQ(serverCommands.Pointer->GetLastStatus(), CommandReturnType::Success);
}

}  // namespace
}  // namespace test
}  // namespace kel
