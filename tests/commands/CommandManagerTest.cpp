// Command managers and typed commands between two processes: connection, names, argument kinds, record
// versions, built-in commands and peer death.
#include "CommandTestSupport.h"

#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <functional>
#include <mutex>
#include <thread>

namespace kel {
namespace test {
namespace {

using namespace Interprocess;
using Clock = std::chrono::steady_clock;

// A warning or exception report of the manager as the console log holds it: text, then its source location.
std::string ReportBlock(const std::string& kind, const std::string& text, const std::string& file,
                        const std::string& function, int line) {
    return kind + ": " + text + "\nFile: " + file + "\nFunction: " + function + "\nLine: " + std::to_string(line) +
           "\n";
}
const std::string ManagerFile = "Common/InterprocessTools/InterprocessCommandManager";
const std::string CommandFile = "Common/InterprocessTools/InterprocessCommand";

class CommandManagerTest : public IpcTest {
protected:
    CommandManagerTest() : IpcTest("kcmd") {}

    // A client of this test process connected to a server peer.
    std::shared_ptr<CommandManager> ConnectClient(TestCommands& commands, long long timeoutMs = 3000) {
        auto manager = CommandManager::Create(false, name, OperationTimeout(timeoutMs), false);
        commands.Manager = manager;
        commands.RegisterOn(*manager);
        EXPECT_TRUE(manager->RegisterServices()) << ConsoleLogText();
        return manager;
    }

    const std::string& name = IpcName();
};
class CommandManagerTimingTest : public CommandManagerTest {};

TEST_F(CommandManagerTest, ClientConnectsToItsServerAndCallsIt) {
    PeerProcess server("command_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    TestCommands commands(false);
    auto client = ConnectClient(commands);
    EXPECT_TRUE(client->IsRegistered());
    EXPECT_EQ(client->GetOutputConnectionsCount(), 1);
    EXPECT_EQ(client->GetOutputConnectionIDs(), std::vector<int>{0});
    EXPECT_EQ(client->GetThisConnectionID(), static_cast<int>(GetPIDCrossPlatform()));
    EXPECT_TRUE(client->PingCommunication());
    EXPECT_TRUE(client->RegisterServices()) << "a registered manager answers true at once";

    RecordV0 record;
    record.First = 1;
    EXPECT_TRUE(commands.Echo(record));
    EXPECT_EQ(commands.Echo->GetLastStatus(), CommandReturnType::Success);
    EXPECT_EQ(record.First, 2);
    EXPECT_EQ(record.Values, std::vector<double>{42.0});
    EXPECT_EQ(commands.Count(41), 42);

    client->UnRegister();
    EXPECT_NE(ConsoleLogText().find("Broadcasting command DisconnectCommand to 1 outputs:"), std::string::npos);
    EXPECT_FALSE(client->IsRegistered());
    EXPECT_EQ(client->GetThisConnectionID(), -1);
    EXPECT_EQ(commands.Count(1), 0);
    EXPECT_EQ(commands.Count->GetLastStatus(), CommandReturnType::NoOutputChannel);
}

// Logging on and a file standing where the log tree belongs: creating a manager, connecting, calling and taking
// an output channel all work and throw nothing (in a child, so that a throw through a noexcept contract, which
// ends the process, fails only this test).
TEST_F(CommandManagerTest, UnwritableLogTreeThrowsNowhere) {
    PeerProcess server("command_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    std::ofstream("KelvaronLogFiles") << "in the way";
    const ChildResult child = RunInChild([this] {
        KelvaronLogger::SetLevel(10);
        try {
            TestCommands commands(false);
            auto client = CommandManager::Create(false, name, OperationTimeout(3000), false);
            commands.RegisterOn(*client);
            if (!client->RegisterServices()) return 2;
            RecordV0 record;
            record.First = 1;
            if (!commands.Echo(record) || record.First != 2) return 3;
            if (commands.Count(41) != 42) return 4;
            client.reset();
            // A queue of its own, as the transport uses them.
            CommandMessageQueue queue(name, false, OperationTimeout(1000), QueueConnectionType::OneToOne, false);
            queue.AddOutputChannel(0, nullptr);
            queue.GetOutputChannel(0);
        } catch (...) {
            return 1;
        }
        return 0;
    });
    EXPECT_TRUE(child.exited) << child.output;
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_TRUE(std::filesystem::is_regular_file("KelvaronLogFiles"));
}

TEST_F(CommandManagerTest, WithoutServerRegisterServicesFails) {
    auto client = CommandManager::Create(false, name, OperationTimeout(1000), false);
    EXPECT_FALSE(client->RegisterServices());
    EXPECT_FALSE(client->IsRegistered());
    const std::string block =
        ReportBlock("Warning", "Failed to Connect Message Queue.", ManagerFile, "RegisterServices", 1436);
    EXPECT_NE(ConsoleLogText().find(block), std::string::npos) << block;
}

TEST_F(CommandManagerTimingTest, ServerThatNeverAnswersFailsAfterTheHello) {
    RawServer silent(name, [](CommandMessage&) { return false; });
    auto client = CommandManager::Create(false, name, OperationTimeout(5000), false);
    const auto start = Clock::now();
    EXPECT_FALSE(client->RegisterServices());
    const auto elapsed = Clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(500)) << "the hello waits 500 ms";
    EXPECT_LT(elapsed, TimingBound(std::chrono::milliseconds(4000)));
    EXPECT_FALSE(client->IsRegistered());
    EXPECT_EQ(client->GetThisConnectionID(), -1);
    for (const auto& entry : CommandManager::GetRegisteredCommandManagers()[0])
        EXPECT_NE(entry.lock(), client) << "the failed client left the registry";
}

TEST_F(CommandManagerTest, DuplicateNamesAndCommands) {
    auto server = CommandManager::Create(true, name, OperationTimeout(2000), false);
    ASSERT_TRUE(server->RegisterServices());
    {
        // A destroyed manager's entry does not block its name.
        auto gone = CommandManager::Create(true, name + "-other", OperationTimeout(2000), false);
        ASSERT_TRUE(gone->RegisterServices());
    }
    {
        // An entry whose manager is gone, in front of the live server's entry: the scan drops it and still
        // examines the entry behind it.
        auto dead = CommandManager::Create(true, name, OperationTimeout(2000), false);
        const std::weak_ptr<CommandManager> expired = dead;
        dead.reset();
        auto& servers = CommandManager::GetRegisteredCommandManagers()[1];  // no other thread scans now
        servers.insert(servers.begin(), expired);
    }
    struct Case {
        bool isServer;
        std::string name;
        bool registers;
    };
    const Case cases[] = {
        {true, name, false},              // same role, same name: refused
        {false, name, true},              // the other role may share the name
        {false, name, false},             // a second client of the name: refused
        {true, name + "-other", true},    // the dead entry is gone
    };
    std::vector<std::shared_ptr<CommandManager>> kept;
    for (const Case& c : cases) {
        auto manager = CommandManager::Create(c.isServer, c.name, OperationTimeout(2000), false);
        EXPECT_EQ(manager->RegisterServices(), c.registers) << c.isServer << " " << c.name;
        kept.push_back(manager);
    }
    for (const auto& entry : CommandManager::GetRegisteredCommandManagers()[1])
        EXPECT_FALSE(entry.expired()) << "the scans removed the dead entries";
    const std::string log = ConsoleLogText();
    EXPECT_NE(log.find("Broadcasting command DisconnectCommand to 0 outputs:"), std::string::npos)
        << "a manager without outputs still announces its broadcast";
    const std::string duplicate = ReportBlock("Warning", "CommandManager with name " + name + " is already registered.",
                                              ManagerFile, "RegisterServices", 1476);
    EXPECT_NE(log.find(duplicate), std::string::npos) << duplicate;

    TestCommands commands(false);
    EXPECT_TRUE(server->RegisterCommand(commands.Echo));
    EXPECT_FALSE(server->RegisterCommand(commands.Echo));
    EXPECT_FALSE(kept[1]->RegisterCommand(commands.Echo));
    const std::string after = ConsoleLogText();
    for (const std::string& block :
         {ReportBlock("Warning", "Command with name Echo is already registered!", ManagerFile, "RegisterCommand",
                      1396),
          ReportBlock("Warning", "Command is already registered to different Command Manager!", ManagerFile,
                      "RegisterCommand", 1389)})
        EXPECT_NE(after.find(block), std::string::npos) << block;
}

TEST_F(CommandManagerTest, ArgumentKindsTravelAsDeclared) {
    PeerProcess server("command_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    TestCommands commands(false);
    auto client = ConnectClient(commands);

    RecordV0 changed;
    changed.First = 1;
    RecordV0 constant;
    constant.First = 5;
    constant.Values = {1.0, 2.0};
    int value = 10;
    int reference = 20;
    auto pointer = std::make_shared<int>(30);
    auto constPointer = std::make_shared<int>(40);
    EXPECT_EQ(commands.Kinds(changed, constant, value, reference, pointer, constPointer), 4242);
    EXPECT_EQ(commands.Kinds->GetLastStatus(), CommandReturnType::Success);
    EXPECT_EQ(changed.First, 1005) << "a non-const record is copied back";
    EXPECT_EQ(constant.First, 5) << "a const record is not written back";
    EXPECT_EQ(constant.Values.size(), 2u);
    EXPECT_EQ(value, 10) << "a value is unchanged";
    EXPECT_EQ(reference, 77) << "a non-const reference is copied back";
    EXPECT_EQ(*pointer, 90) << "a shared pointer's pointee is written back";
    EXPECT_EQ(*constPointer, 45);

    // An empty shared pointer has no form in the block: refused before anything is sent.
    std::shared_ptr<int> empty;
    EXPECT_EQ(commands.Kinds(changed, constant, value, reference, empty, constPointer), 0);
    EXPECT_EQ(commands.Kinds->GetLastStatus(), CommandReturnType::ParamsCopyFailed);
    EXPECT_EQ(reference, 77);
}

TEST_F(CommandManagerTest, RecordVersionsOldToNewAndNewToOld) {
    PeerProcess server("command_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    VersionCallers callers;
    auto client = CommandManager::Create(false, name, OperationTimeout(3000), false);
    client->RegisterCommand(callers.VersionedA);
    client->RegisterCommand(callers.VersionedB);
    ASSERT_TRUE(client->RegisterServices());

    // Old caller, new server: the server's version-1 answer is read without its added field.
    RecordV0 old;
    old.First = 3;
    ASSERT_TRUE(callers.VersionedA(old));
    EXPECT_EQ(old.ClassVersion, 1) << "ClassVersion is the writer's";
    EXPECT_EQ(old.First, 3);
    EXPECT_EQ(old.Second, 42);
    EXPECT_EQ(old.Values, std::vector<double>{42.4242});

    // New caller, old server: the added field is not read there and comes back at its default.
    RecordV1 newer;
    newer.First = 4;
    newer.Added = 50.0;
    ASSERT_TRUE(callers.VersionedB(newer));
    EXPECT_EQ(newer.ClassVersion, 0);
    EXPECT_EQ(newer.First, 4);
    EXPECT_EQ(newer.Second, 42);
    EXPECT_EQ(newer.Added, 0.0);
}

TEST_F(CommandManagerTest, LargeRecordsTravelThroughThePeersMemory) {
    PeerProcess server("command_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    TestCommands commands(false);
    auto client = ConnectClient(commands);
    for (std::size_t size : {std::size_t{600}, std::size_t{5000}, std::size_t{1} << 20}) {
        TextRecord record;
        record.Text.assign(size, 'x');
        EXPECT_EQ(commands.Big(record), static_cast<int>(size));
        EXPECT_EQ(commands.Big->GetLastStatus(), CommandReturnType::Success) << size;
        EXPECT_EQ(record.Text.size(), size + 1);
        EXPECT_EQ(record.Text.back(), '!');
    }
}

// A plain argument of exactly N bytes: the whole fixed part of a void(const Blob<N>&) command.
template <std::size_t N>
struct Blob {
    unsigned char Bytes[N];
};

// Serves "Blob739" and "Blob740" (void(const Blob<N>&)); each body prints the command's name, how many blocks
// the client has allocated in this process while the request is served (1 when its block came through the
// remote memory service, 0 when it travelled in the message) and whether the bytes arrived (byte i = i % 251).
KEL_TEST_ROLE(blob_server) {
    auto manager = CommandManager::Create(true, args.at(0), OperationTimeout(10000), false);
    auto serve = [&manager](auto& command, const char* name) {
        command->SetName(name);
        command->Body = [&manager, name](const auto& blob) {
            const std::vector<int> clients = manager->GetOutputConnectionIDs();
            const auto memory = clients.size() == 1 ? manager->GetOutputConnectionMemCopy(clients[0]) : nullptr;
            bool intact = true;
            for (std::size_t i = 0; i < sizeof(blob.Bytes); ++i) intact = intact && blob.Bytes[i] == i % 251;
            std::cout << name << " blocks=" << (memory ? static_cast<long>(memory->GetLocalAllocatedBlockCount()) : -1)
                      << " intact=" << intact << std::endl;
        };
        return manager->RegisterCommand(command);
    };
    PCommand<void(const Blob<739>&)> blob739;
    PCommand<void(const Blob<740>&)> blob740;
    if (!serve(blob739, "Blob739") || !serve(blob740, "Blob740") || !manager->RegisterServices()) return 2;
    std::cout << "ready" << std::endl;
    WaitForReleaseFile(std::chrono::seconds(60));
    return 0;
}

// The manager's choice between the message and the peer's memory, seen from the serving side: a block of
// exactly 739 bytes travels in the message, one of 740 bytes through the remote memory service.
TEST_F(CommandManagerTest, BlocksOf739BytesTravelInTheMessageAnd740ThroughThePeersMemory) {
    PeerProcess server("blob_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    auto client = CommandManager::Create(false, name, OperationTimeout(3000), false);
    PCommand<void(const Blob<739>&)> blob739;
    PCommand<void(const Blob<740>&)> blob740;
    blob739->SetName("Blob739");
    blob740->SetName("Blob740");
    ASSERT_TRUE(client->RegisterCommand(blob739) && client->RegisterCommand(blob740));
    ASSERT_TRUE(client->RegisterServices());
    ASSERT_EQ(blob739->GetInternalOperatingParamsSize(), 739u);
    ASSERT_EQ(blob740->GetInternalOperatingParamsSize(), 740u);
    auto fill = [](auto& blob) {
        for (std::size_t i = 0; i < sizeof(blob.Bytes); ++i) blob.Bytes[i] = static_cast<unsigned char>(i % 251);
    };
    Blob<739> small;
    Blob<740> large;
    fill(small);
    fill(large);
    blob739(small);
    EXPECT_EQ(blob739->GetLastStatus(), CommandReturnType::Success);
    EXPECT_TRUE(server.WaitForOutput("Blob739 blocks=0 intact=1")) << server.Output();
    blob740(large);
    EXPECT_EQ(blob740->GetLastStatus(), CommandReturnType::Success);
    EXPECT_TRUE(server.WaitForOutput("Blob740 blocks=1 intact=1")) << server.Output();
    std::ofstream("release") << "x";
}

// A server whose "Hold" (int(TextRecord&)) body prints "holding", waits until the file "release" exists in the
// working directory, prints "released" and answers with the text emptied; it also serves the test commands.
KEL_TEST_ROLE(holding_server) {
    TestCommands commands(true);
    PCommand<int(TextRecord&)> hold;
    hold->SetName("Hold");
    hold->Body = [](TextRecord& record) {
        std::cout << "holding" << std::endl;
        WaitForReleaseFile(std::chrono::seconds(20));
        std::cout << "released" << std::endl;
        const int length = static_cast<int>(record.Text.size());
        record.Text.clear();
        return length;
    };
    auto manager = CommandManager::Create(true, args.at(0), OperationTimeout(30000), false);
    commands.Manager = manager;
    if (!commands.RegisterOn(*manager) || !manager->RegisterCommand(hold) || !manager->RegisterServices()) {
        std::cout << "failed" << std::endl;
        return 2;
    }
    std::cout << "ready" << std::endl;
    WaitForQuit(commands.QuitRequested);
    manager.reset();
    return 0;
}

// A caller that gives up on a command with a large record frees the record's block in the server while the
// server's body still has it: the server frees it only once the request is done with it.
TEST_F(CommandManagerTest, BlockOfARequestGivenUpStaysUntilTheServerIsDoneWithIt) {
    PeerProcess server("holding_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    TestCommands commands(false);
    auto client = ConnectClient(commands, 30000);
    PCommand<int(TextRecord&)> hold;
    hold->SetName("Hold");
    hold->SetTimeout(OperationTimeout(40));
    ASSERT_TRUE(client->RegisterCommand(hold));
    // Far beyond a message, so the block lives in the server; large enough that the allocator maps it on its own
    // and a read after its free ends the process even without AddressSanitizer.
    TextRecord record;
    record.Text.assign(std::size_t{8} << 20, 'x');
    // The call gives up after 40 ms and its block is freed; a loaded machine may give up before the server even
    // took the request (then it refuses it), so try again until the body holds the block.
    bool holding = false;
    for (int attempt = 0; attempt < 5 && !holding; ++attempt) {
        EXPECT_EQ(hold(record), 0);
        EXPECT_EQ(hold->GetLastStatus(), CommandReturnType::Timeout);
        holding = server.WaitForOutput("holding", 2s);
        const ChildResult state = server.Wait(0ms);
        ASSERT_TRUE(state.timedOut) << "the server ended: signal " << state.signal;
    }
    ASSERT_TRUE(holding) << server.Output();
    { std::ofstream("release") << "go"; }
    ASSERT_TRUE(server.WaitForOutput("released")) << server.Output();
    // The late answer is built from the request block after the body; once it has come the request is done.
    EXPECT_TRUE(WaitUntil([] { return ConsoleLogText().find("Received not requested Answer") != std::string::npos; },
                          10s));
    EXPECT_EQ(commands.Count(1), 2) << "the server lives on";
    commands.Quit();
    const ChildResult ended = server.Wait();
    EXPECT_TRUE(ended.exited) << "signal " << ended.signal;
    EXPECT_EQ(ended.exitCode, 0);
}

TEST_F(CommandManagerTest, ThrowingBodiesAndMissingBodiesAreAnsweredAndTheServerLivesOn) {
    PeerProcess server("command_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    TestCommands commands(false);
    auto client = ConnectClient(commands);
    EXPECT_FALSE(commands.Throws());
    EXPECT_EQ(commands.Throws->GetLastStatus(), CommandReturnType::CommandExecutionFailed);
    EXPECT_FALSE(commands.NoBody());
    EXPECT_EQ(commands.NoBody->GetLastStatus(), CommandReturnType::CommandHasNoBody);
    EXPECT_TRUE(client->PingCommunication());
    EXPECT_EQ(commands.Count(1), 2);
}

TEST_F(CommandManagerTest, DestroyingAClientDisconnectsItFromTheServer) {
    auto server = CommandManager::Create(true, name, OperationTimeout(3000), false);
    TestCommands serverCommands(true);
    serverCommands.RegisterOn(*server);
    ASSERT_TRUE(server->RegisterServices());
    PeerProcess client("command_client", {name});
    ASSERT_TRUE(client.WaitForOutput("connected"));
    ASSERT_TRUE(WaitUntil([&] { return server->GetOutputConnectionsCount() == 1; }));

    // The server's "Quit" handle reaches the client's "Quit" body; the client then destroys its manager.
    serverCommands.Quit->CallToSpecificOutput(client.Pid());
    EXPECT_EQ(serverCommands.Quit->GetLastStatus(), CommandReturnType::Success);
    ASSERT_TRUE(client.WaitForOutput("gone"));
    EXPECT_TRUE(WaitUntil([&] { return server->GetOutputConnectionsCount() == 0; }));
    EXPECT_EQ(client.Wait().exitCode, 0);
}

TEST_F(CommandManagerTest, AClientWhoseServerGoesUnregisters) {
    PeerProcess server("command_server", {name});
    ASSERT_TRUE(server.WaitForOutput("ready"));
    TestCommands commands(false);
    auto client = ConnectClient(commands);
    commands.Quit();
    EXPECT_EQ(commands.Quit->GetLastStatus(), CommandReturnType::Success);
    ASSERT_TRUE(server.WaitForOutput("gone"));
    EXPECT_TRUE(WaitUntil([&] { return !client->IsRegistered(); }));
    EXPECT_EQ(client->GetOutputConnectionsCount(), 0);
    EXPECT_EQ(server.Wait().exitCode, 0);
}

// Everything the scope loggers of this process wrote into the log tree below the working directory.
std::string LogTreeText() {
    std::string text;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator("KelvaronLogFiles", error);
         !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error))
        if (it->is_regular_file()) text += ReadFile(it->path().string());
    return text;
}

// A server in this process, a client peer that dies, stops or is slow.
class PeerHealthTest : public CommandManagerTest {
protected:
    void StartServer() {
        server = CommandManager::Create(true, name, OperationTimeout(3000), false);
        serverCommands = std::make_unique<TestCommands>(true);
        serverCommands->RegisterOn(*server);
        ASSERT_TRUE(server->RegisterServices());
        client = std::make_unique<PeerProcess>("command_client", std::vector<std::string>{name});
        ASSERT_TRUE(client->WaitForOutput("connected"));
        ASSERT_TRUE(WaitUntil([&] { return server->GetOutputConnectionsCount() == 1; }));
    }
    void TearDown() override {
        if (client) client->Kill();
        server.reset();
        CommandManagerTest::TearDown();
    }
    std::shared_ptr<CommandManager> server;
    std::unique_ptr<TestCommands> serverCommands;
    std::unique_ptr<PeerProcess> client;
};

TEST_F(PeerHealthTest, KilledPeerIsNotExistingAndItsChannelGoes) {
    StartServer();
    EXPECT_EQ(serverCommands->Count->CallToSpecificOutput(client->Pid(), 1), 2);
    client->Kill();
    KelvaronLogger::SetLevel(10);
    EXPECT_EQ(serverCommands->Count->CallToSpecificOutput(client->Pid(), 1), 0);
    KelvaronLogger::SetLevel(0);
    EXPECT_EQ(serverCommands->Count->GetLastStatus(), CommandReturnType::ReceiverProcessNotExisting);
    EXPECT_EQ(server->GetOutputConnectionsCount(), 0);
    const std::string line =
        "ReceiverProcessNotExisting and confirmed, removing channel " + std::to_string(client->Pid());
    EXPECT_TRUE(WaitUntil([&] { return LogTreeText().find(line) != std::string::npos; })) << line;
}

TEST_F(PeerHealthTest, StoppedPeerIsRemovedAfterATimeoutAndAFailedPing) {
    StartServer();
    serverCommands->Count->SetTimeout(OperationTimeout(300));
    client->Signal(SIGSTOP);
    ASSERT_TRUE(WaitUntilStopped(client->Pid()));
    KelvaronLogger::SetLevel(10);
    EXPECT_EQ(serverCommands->Count->CallToSpecificOutput(client->Pid(), 1), 0);
    KelvaronLogger::SetLevel(0);
    EXPECT_EQ(serverCommands->Count->GetLastStatus(), CommandReturnType::Timeout);
    EXPECT_EQ(server->GetOutputConnectionsCount(), 0);
    const std::string line = "Timeout Detected and confirmed, removing channel " + std::to_string(client->Pid());
    EXPECT_TRUE(WaitUntil([&] { return LogTreeText().find(line) != std::string::npos; })) << line;
    client->Signal(SIGCONT);
}

TEST_F(PeerHealthTest, SlowButAlivePeerKeepsItsChannel) {
    StartServer();
    serverCommands->Slow->SetTimeout(OperationTimeout(300));
    serverCommands->Slow->CallToSpecificOutput(client->Pid(), 1500);
    EXPECT_EQ(serverCommands->Slow->GetLastStatus(), CommandReturnType::Timeout);
    EXPECT_EQ(server->GetOutputConnectionsCount(), 1) << "the peer answered the ping";
    EXPECT_EQ(serverCommands->Count->CallToSpecificOutput(client->Pid(), 5), 6);
}

TEST_F(PeerHealthTest, ServerWithTwoClientsNeedsASpecificOutput) {
    StartServer();
    PeerProcess second("command_client", {name});
    ASSERT_TRUE(second.WaitForOutput("connected"));
    ASSERT_TRUE(WaitUntil([&] { return server->GetOutputConnectionsCount() == 2; }));
    EXPECT_EQ(serverCommands->Count(1), 0);
    EXPECT_EQ(serverCommands->Count->GetLastStatus(), CommandReturnType::MultipleOutputChannels);
    EXPECT_FALSE(server->PingCommunication());
    EXPECT_EQ(serverCommands->Count->CallToSpecificOutput(second.Pid(), 7), 8);
    EXPECT_EQ(serverCommands->Count->CallToSpecificOutput(client->Pid(), 8), 9);
}

// A client in this process, a server peer that is killed or stopped while a call waits for it.
class ServerHealthTest : public CommandManagerTest {
protected:
    void StartServer() {
        server = std::make_unique<PeerProcess>("command_server", std::vector<std::string>{name});
        ASSERT_TRUE(server->WaitForOutput("ready"));
        client = ConnectClient(commands, 10000);
        ASSERT_TRUE(client->IsRegistered());
        EXPECT_EQ(client->GetServerProcessId(), server->Pid()) << "the process that serves the queue is found";
    }
    // Calls "Slow" (the server sleeps 5 s) with the channel's 10 s limit on another thread and kills the server
    // 200 ms into it; returns the call's status once it has ended, and the moment of the kill in killed if given.
    CommandReturnType KillTheServerDuringASlowCall(Clock::time_point* killed = nullptr) {
        CommandReturnType outcome;
        std::thread call([&] {
            commands.Slow(5000);
            outcome = commands.Slow->GetLastStatus();
        });
        std::this_thread::sleep_for(200ms);
        server->Kill();
        if (killed) *killed = Clock::now();
        call.join();
        return outcome;
    }
    void TearDown() override {
        // The client goes first: a server killed while it puts a message into the client's queue would leave that
        // queue's lock held for the client's own teardown.
        client.reset();
        if (server) server->Kill();
        CommandManagerTest::TearDown();
    }
    TestCommands commands{false};
    std::shared_ptr<CommandManager> client;
    std::unique_ptr<PeerProcess> server;
};

// The waiting call learns of the death within a period, not at its 10 s limit: its status says the receiver is
// gone, which a limit never gives. Later calls fail without sending, and a new client does not wait out a hello
// to the queue the killed server left; a server started again is reached at once.
TEST_F(ServerHealthTest, AKilledServerFailsTheWaitingCallAndEveryLaterOneAtOnce) {
    StartServer();
    EXPECT_EQ(KillTheServerDuringASlowCall(), CommandReturnType::ReceiverProcessNotExisting);
    EXPECT_TRUE(client->IsServerGone());
    EXPECT_EQ(client->GetOutputConnectionsCount(), 0);
    EXPECT_EQ(commands.Count(1), 0);
    EXPECT_EQ(commands.Count->GetLastStatus(), CommandReturnType::NoOutputChannel);

    TestCommands later(false);
    auto again = CommandManager::Create(false, name, OperationTimeout(10000), false);
    later.RegisterOn(*again);
    EXPECT_FALSE(again->RegisterServices());
    EXPECT_EQ(ConsoleLogText().find("Broadcasting command DisconnectCommand"), std::string::npos)
        << "no hello was sent to the killed server's queue, so no disconnect follows it";

    client.reset();
    server = std::make_unique<PeerProcess>("command_server", std::vector<std::string>{name});
    ASSERT_TRUE(server->WaitForOutput("ready"));
    EXPECT_TRUE(again->RegisterServices());
    later.Manager = again;
    EXPECT_EQ(later.Count(1), 2);
}

// A stopped server is alive: the call keeps to its limit and the channel is not taken for a dead one's.
TEST_F(ServerHealthTest, AStoppedServerIsNotGoneAndTheCallEndsAtItsLimit) {
    StartServer();
    commands.Count->SetTimeout(OperationTimeout(600));
    server->Signal(SIGSTOP);
    ASSERT_TRUE(WaitUntilStopped(server->Pid()));
    EXPECT_EQ(commands.Count(1), 0);
    EXPECT_EQ(commands.Count->GetLastStatus(), CommandReturnType::Timeout);
    EXPECT_FALSE(client->IsServerGone());
    server->Signal(SIGCONT);
}

// A server that cannot answer a hello for longer than one hello's 500 ms (stopped here, slow on a loaded machine)
// but runs is asked again: the client connects once it answers, within the client's own limit.
TEST_F(ServerHealthTest, AHelloToARunningServerIsRepeatedUntilItIsAnswered) {
    server = std::make_unique<PeerProcess>("command_server", std::vector<std::string>{name});
    ASSERT_TRUE(server->WaitForOutput("ready"));
    server->Signal(SIGSTOP);
    ASSERT_TRUE(WaitUntilStopped(server->Pid()));
    std::thread resume([&] {
        std::this_thread::sleep_for(1200ms);
        server->Signal(SIGCONT);
    });
    client = ConnectClient(commands, 10000);
    resume.join();
    EXPECT_TRUE(client->IsRegistered());
    EXPECT_EQ(commands.Count(1), 2);
}

class ServerHealthTimingTest : public ServerHealthTest {};

TEST_F(ServerHealthTimingTest, AKilledServerEndsTheWaitingCallWithinASecond) {
    StartServer();
    Clock::time_point killed;
    const CommandReturnType outcome = KillTheServerDuringASlowCall(&killed);
    EXPECT_LT(Clock::now() - killed, TimingBound(1s));
    EXPECT_EQ(outcome, CommandReturnType::ReceiverProcessNotExisting);
}

TEST_F(CommandManagerTest, IgnoringWaitsForTheRunningRequests) {
    auto unregistered = CommandManager::Create(true, name + "-none", OperationTimeout(1000), false);
    EXPECT_TRUE(unregistered->IgnoreAllExternalRequests()) << "at once without a queue";

    auto server = CommandManager::Create(true, name, OperationTimeout(2000), false);
    TestCommands serverCommands(true);
    serverCommands.RegisterOn(*server);
    ASSERT_TRUE(server->RegisterServices());
    auto client = CommandManager::Create(false, name, OperationTimeout(2000), false);
    TestCommands clientCommands(false);
    clientCommands.RegisterOn(*client);
    ASSERT_TRUE(client->RegisterServices());

    std::thread slow([&] { clientCommands.Slow(400); });
    ASSERT_TRUE(WaitUntil([&] { return serverCommands.SlowStarted.load() == 1; }));
    const auto start = Clock::now();
    EXPECT_TRUE(server->IgnoreAllExternalRequests());
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200)) << "returns after the running body ended";
    slow.join();
    EXPECT_EQ(clientCommands.Slow->GetLastStatus(), CommandReturnType::Success);
    EXPECT_EQ(clientCommands.Count(1), 0);
    EXPECT_EQ(clientCommands.Count->GetLastStatus(), CommandReturnType::CommandIgnored);
}

// IgnoreAllExternalRequests ends when the requests have drained or when the worker stopped first; a hang here
// is caught by the test's time limit.
TEST_F(CommandManagerTest, IgnoringRacingUnRegisterNeverHangs) {
    for (int round = 0; round < 20; ++round) {
        auto server = CommandManager::Create(true, name, OperationTimeout(1000), false);
        ASSERT_TRUE(server->RegisterServices());
        std::thread ignoring([&] { EXPECT_TRUE(server->IgnoreAllExternalRequests()); });
        std::this_thread::sleep_for(std::chrono::microseconds(100 * (round % 5)));
        server->UnRegister();
        ignoring.join();
        EXPECT_FALSE(server->IsRegistered());
    }
}

TEST_F(CommandManagerTest, ARecordThatCannotBeSerialisedFailsTheCallBeforeSending) {
    auto server = CommandManager::Create(true, name, OperationTimeout(2000), false);
    PCommand<bool(FragileRecord&)> served;
    served->SetName("Fragile");
    std::atomic<int> ran{0};
    served->Body = [&](FragileRecord&) {
        ++ran;
        return true;
    };
    server->RegisterCommand(served);
    ASSERT_TRUE(server->RegisterServices());
    auto client = CommandManager::Create(false, name, OperationTimeout(2000), false);
    PCommand<bool(FragileRecord&)> fragile;
    fragile->SetName("Fragile");
    client->RegisterCommand(fragile);
    ASSERT_TRUE(client->RegisterServices());

    FragileRecord record;
    EXPECT_TRUE(fragile(record));
    EXPECT_EQ(ran, 1);
    record.Explode = true;
    EXPECT_FALSE(fragile(record));
    EXPECT_EQ(fragile->GetLastStatus(), CommandReturnType::ParamsCopyFailed);
    EXPECT_EQ(ran, 1) << "nothing was sent";
}

TEST_F(CommandManagerTest, RenamingARegisteredManagerEndsTheProcess) {
    const std::string managerName = name;
    const ChildResult result = RunInChild([managerName] {
        auto server = CommandManager::Create(true, managerName, OperationTimeout(1000), false);
        if (!server->RegisterServices()) return 3;
        server->SetName("other");
        return 0;
    });
    EXPECT_TRUE(result.signaled) << result.output;
    EXPECT_NE(result.output.find(ReportBlock("Exception", "Can not change name of Registered CommandManager",
                                             ManagerFile, "SetName", 129)),
              std::string::npos)
        << result.output;
}

TEST_F(CommandManagerTest, CallsAfterTheManagerIsGoneAreNotRegistered) {
    TestCommands commands(false);
    {
        auto manager = CommandManager::Create(true, name, OperationTimeout(1000), false);
        commands.RegisterOn(*manager);
        EXPECT_FALSE(manager->PingCommunication()) << "an unregistered manager sends nothing";
        EXPECT_EQ(commands.Count(1), 0);
        EXPECT_EQ(commands.Count->GetLastStatus(), CommandReturnType::NoOutputChannel);
    }
    EXPECT_EQ(commands.Count(1), 0);
    EXPECT_EQ(commands.Count->GetLastStatus(), CommandReturnType::CommandManagerNotRegistered);
}

// A command whose fixed size claims parameters that its signature does not have.
class OversizedCommand : public Command<bool()> {
public:
    std::uint64_t GetInternalOperatingParamsSize() const override { return 5; }
};

TEST_F(CommandManagerTest, FatalReportsOfTheCallPath) {
    const std::string managerName = name;
    struct Case {
        const char* what;
        std::function<int()> run;
        std::string block;
    };
    const Case cases[] = {
        {"empty handle, int result",
         [] {
             PCommand<int(int)> handle;
             handle.reset();
             return handle(1);
         },
         ReportBlock("Exception", "Not Initialized!!!", CommandFile, "operator()", 222)},
        {"empty handle, void result",
         [] {
             PCommand<void(int)> handle;
             handle.reset();
             handle(1);
             return 0;
         },
         ReportBlock("Exception", "Not Initialized!!!", CommandFile, "operator()", 271)},
        {"parameters on a signature without arguments",
         [managerName] {
             auto manager = CommandManager::Create(true, managerName, OperationTimeout(1000), false);
             auto command = std::make_shared<OversizedCommand>();
             command->SetName("Oversized");
             manager->RegisterCommand(command);
             command->CallToSpecificOutput(0);
             return 0;
         },
         ReportBlock("Exception", "Parameters are not supported", CommandFile, "CallToSpecificOutput", 72)},
    };
    for (const Case& c : cases) {
        const ChildResult result = RunInChild(c.run);
        EXPECT_TRUE(result.signaled) << c.what << "\n" << result.output;
        EXPECT_NE(result.output.find(c.block), std::string::npos) << c.what << "\n" << result.output;
    }
}

// Many threads call at once while the server goes away and the client is destroyed: every call ends, each
// successful caller gets its own answer, nothing hangs or crashes.
TEST_F(CommandManagerTest, StressManyCallersAndDisconnectsRacingDestruction) {
    for (int round = 0; round < 3; ++round) {
        PeerProcess server("command_server", {name});
        ASSERT_TRUE(server.WaitForOutput("ready"));
        TestCommands commands(false);
        // Without a disconnect (round 0) every call must be answered, so its limit lies far beyond what a loaded
        // machine makes a call wait (2 s was reached on two cores busy with other tests); after a disconnect the
        // calls end by their limit, which stays short.
        auto client = ConnectClient(commands, round == 0 ? 20000 : 2000);
        std::atomic<int> wrong{0};
        std::atomic<int> answered{0};
        // How long each call that was not answered took: a call lost at once and one that ran out of its limit
        // have different causes.
        std::mutex unansweredMutex;
        std::string unanswered;
        std::vector<std::thread> callers;
        for (int t = 0; t < 6; ++t) {
            callers.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    // A failed call returns 0; a successful one must carry this caller's own answer.
                    const int value = t * 1000 + i;
                    const auto start = Clock::now();
                    const int result = commands.Count(value);
                    if (result == value + 1) {
                        ++answered;
                        continue;
                    }
                    if (result != 0) ++wrong;
                    std::lock_guard<std::mutex> lock(unansweredMutex);
                    unanswered += " " + std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                           Clock::now() - start).count()) + " ms";
                }
            });
        }
        // The disconnect comes while the callers are under way.
        EXPECT_TRUE(WaitUntil([&] { return answered.load() >= 6 * (round + 1); }));
        if (round > 0) {
            commands.Quit();  // the server disconnects while the callers run
        }
        if (round == 2) client.reset();  // and the client goes, racing the disconnect
        for (auto& caller : callers) caller.join();
        client.reset();
        EXPECT_EQ(wrong, 0);
        if (round == 0) {
            EXPECT_EQ(answered, 6 * 40) << "without a disconnect every call is answered; the others took" << unanswered;
        }
        server.Kill();
    }
}

}  // namespace
}  // namespace test
}  // namespace kel
