/*
 * Supplies the working parts of the command tests: commands whose bodies make predictable changes,
 * hand-built messages and archives, and peer roles that report on standard output. A manager role
 * binds the bodies, registers the commands and then idles until the Quit body sets the shared
 * QuitRequested flag. The caller roles register a command without a body, call it, and print the
 * status together with the arguments as they stand afterwards. RawServer works below
 * CommandManager: its own thread reads requests straight from the queue and lets a callback turn
 * each into an answer.
 */
#include "CommandTestSupport.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/InterprocessTools/InterprocessArchive.h"

#include <chrono>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <stdexcept>

namespace kel {
namespace test {

using namespace Interprocess;

// Names are set before the early return, so an unbound set can still register and call under the
// same names as a bound one. Some bodies capture this, so the object must outlive every call that
// may run them.
TestCommands::TestCommands(bool bindBodies) {
    Echo->SetName("Echo");
    Kinds->SetName("Kinds");
    VersionedA->SetName("VersionedA");
    VersionedB->SetName("VersionedB");
    Slow->SetName("Slow");
    WaitForRelease->SetName("WaitForRelease");
    Count->SetName("Count");
    Big->SetName("Big");
    Throws->SetName("Throws");
    NoBody->SetName("NoBody");
    Pointer->SetName("Pointer");
    StartIgnoring->SetName("StartIgnoring");
    Quit->SetName("Quit");
    if (!bindBodies) return;
    Echo->Body = [](RecordV0& record) {
        record.First += 1;
        record.Values.push_back(42.0);
        return true;
    };
    // Covers the ways of passing an argument. With constant.First = 5, changed.First becomes 1005;
    // the increment of value stays in the local copy, while reference and both pointees are
    // changed for the caller. The result is 4242 whatever value holds.
    Kinds->Body = [](RecordV0& changed, const RecordV0& constant, int value, int& reference,
                     std::shared_ptr<int> pointer, const std::shared_ptr<int>& constPointer) {
        changed.First = constant.First + 1000;
        value += 1;
        reference = 77;
        *pointer *= 3;
        *constPointer += 5;
        return 4242 + (value - value);
    };
    VersionedA->Body = [](RecordV1& record) {
        record.Second = 42;
        record.Values.push_back(42.4242);
        // Shows whether Added survived the trip: 1.5 comes back as 15, while a record read from
        // version 0 data keeps its default 0.0 and stays 0.
        record.Added *= 10.0;
        return true;
    };
    VersionedB->Body = [](RecordV0& record) {
        record.Second = 42;
        record.Values.push_back(42.4242);
        return true;
    };
    Slow->Body = [this](int milliseconds) {
        // Counted before the sleep, so a test can tell that the call has begun while it is still
        // running.
        ++SlowStarted;
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
    };
    WaitForRelease->Body = [] { WaitForReleaseFile(std::chrono::seconds(30)); };
    Count->Body = [](int value) { return value + 1; };
    Big->Body = [](TextRecord& record) {
        // Measured before the append, so a text of 1000 characters returns 1000 and comes back
        // 1001 long.
        const int length = static_cast<int>(record.Text.size());
        record.Text += "!";
        return length;
    };
    // The explicit return type is needed: a lambda that only throws would be deduced as returning
    // void.
    Throws->Body = []() -> bool { throw std::runtime_error("body failed"); };
    Pointer->Body = [](int*) { return 1; };
    StartIgnoring->Body = [this]() {
        // Manager is held weakly, so the commands do not keep it alive; once it is gone, or was
        // never set, the call does nothing.
        if (auto manager = Manager.lock()) manager->IgnoreAllExternalRequests();
    };
    Quit->Body = [this]() { QuitRequested = true; };
}

bool TestCommands::RegisterOn(CommandManager& manager) {
    bool all = true;
    for (const std::shared_ptr<CommandInterface>& command :
         std::vector<std::shared_ptr<CommandInterface>>{Echo, Kinds, VersionedA, VersionedB, Slow, WaitForRelease,
                                                        Count, Big, Throws, NoBody, Pointer, StartIgnoring, Quit})
        all = manager.RegisterCommand(command) && all;
    return all;
}

VersionCallers::VersionCallers() {
    VersionedA->SetName("VersionedA");
    VersionedB->SetName("VersionedB");
}

// Polls for a file named "release" in the working directory. It returns in the same way whether
// the file appeared or the limit ran out.
void WaitForReleaseFile(std::chrono::seconds limit) {
    WaitUntil([] { return std::filesystem::exists("release"); }, limit, std::chrono::milliseconds(2));
}

// The steady clock keeps the deadline independent of changes to the system time. Running out of
// time is not reported; a caller that cares must look at quit itself.
void WaitForQuit(const std::atomic<bool>& quit, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!quit && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// Splits block into a fixed part of fixedSize bytes and a dynamic rest: 70 bytes with fixedSize 4
// give 66 dynamic bytes. The block must be at least fixedSize long, as the subtraction is
// unsigned, and must fit into InMessageParams.
CommandMessage MakeRequest(const std::string& name, const Bytes& block, std::uint64_t fixedSize,
                           std::uint64_t waitingSlot) {
    CommandMessage message;
    message.MessageType = RequestMessage;
    message.CommandName = name;
    message.ReceiverId = 0;
    message.WaitingSlot = waitingSlot;
    message.FixedParamsSize = fixedSize;
    message.DynamicParamsSize = block.size() - fixedSize;
    message.SetParamsInMessage(true);
    if (!block.empty()) std::memcpy(message.InMessageParams, block.data(), block.size());
    return message;
}

Bytes BlockOf(const CommandMessage& message) {
    const std::uint64_t size = message.FixedParamsSize + message.DynamicParamsSize;
    // A block above the capacity cannot lie inside the message, so the result is empty, just as
    // for a message without parameters.
    if (size > InMessageParamsCapacity) return {};
    return Bytes(message.InMessageParams, message.InMessageParams + size);
}

// Lays out 38 bytes with cursor at offsets 24 to 31 and count at 32 to 35; all others stay zero.
Bytes RecordSlot(std::uint64_t cursor, std::uint32_t count) {
    Bytes slot(38, 0);
    std::memcpy(&slot[24], &cursor, 8);
    std::memcpy(&slot[32], &count, 4);
    return slot;
}

namespace {
// Appends the value's bytes as they lie in memory, in the machine's own byte order, so T must be a
// plain type without pointers.
template <class T>
void AppendValue(Bytes& to, const T& value) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&value);
    to.insert(to.end(), bytes, bytes + sizeof(T));
}
}  // namespace

// Builds by hand the bytes that serialising a RecordV0 or RecordV1 should give, so the order here
// must follow their serialize methods: base, First, Second, Values, then Added from version 1 on.
// Two values take 82 bytes in version 0 and 90 in version 1.
Bytes ArchiveOfRecord(std::int32_t first, std::int32_t second, const std::vector<double>& values,
                      std::uint32_t classVersion, double added) {
    // The signature's length as an eight-byte little-endian number; it must match the 22
    // characters that follow.
    Bytes archive = {22, 0, 0, 0, 0, 0, 0, 0};
    const std::string signature = "serialization::archive";
    archive.insert(archive.end(), signature.begin(), signature.end());
    archive.insert(archive.end(), {0x0E, 0x00, 4, 8, 4, 8, 1, 0, 0, 0});
    archive.push_back(0);  // record: tracking flag, class version
    AppendValue(archive, classVersion);
    archive.push_back(0);  // base: tracking flag, class version 0
    AppendValue(archive, std::uint32_t{0});
    AppendValue(archive, first);
    AppendValue(archive, second);
    AppendValue(archive, static_cast<std::uint64_t>(values.size()));
    for (double value : values) AppendValue(archive, value);
    if (classVersion >= 1) AppendValue(archive, added);
    return archive;
}

void Append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

RawServer::RawServer(const std::string& managerName, Answerer answer)
    : queue_(std::make_unique<CommandMessageQueue>(CommandQueueBaseName(managerName), true, OperationTimeout(200),
                                                   QueueConnectionType::OneToMany, false)),
      answer_(std::move(answer)) {
    // Started in the body, once queue_ and answer_ exist. The callback runs on this thread, so
    // state it shares with the test needs synchronising.
    thread_ = std::thread([this]() {
        while (running_) {
            CommandMessage request;
            // The short timeout brings the loop back to running_ even when no message arrives,
            // which lets the destructor finish.
            if (!queue_->ReceiveMessage(request, OperationTimeout(50)) || !request.IsRequest()) continue;
            if (request.SenderId < 0) continue;
            // The callback edits the request in place, and the same object goes back as the
            // answer. Returning false leaves the caller unanswered.
            if (answer_(request)) queue_->SendMessage(request, OperationTimeout(1000));
        }
    });
}

RawServer::~RawServer() {
    // Must be cleared before the join, or the thread would never leave its loop.
    running_ = false;
    thread_.join();
}

// FixedParamsSize is kept from the request, so block must hold at least that many bytes, fixed
// part first.
void RawServer::AnswerWith(CommandMessage& request, const Bytes& block) {
    request.TurnIntoAnswer(CommandReturnType::Success);
    request.Priority = AnswerPriority;
    request.SetParamsInMessage(true);
    request.DynamicParamsSize = block.size() - request.FixedParamsSize;
    if (!block.empty()) std::memcpy(request.InMessageParams, block.data(), block.size());
}

std::string ConsoleLogText() {
    auto* console = DefaultKelvaronConsole::GetConsole();
    // Flushed first so that lines still buffered are in the file when it is read.
    console->FlushLogFile(false);
    return ReadFile(console->GetLogFilePath());
}

// ---- Peer roles ----

namespace {

int RunManagerPeer(bool isServer, const std::string& name) {
    // Declared before manager, so the bodies' captured object is still there while the manager is
    // being released.
    TestCommands commands(true);
    auto manager = CommandManager::Create(isServer, name, OperationTimeout(5000), false);
    commands.Manager = manager;
    commands.RegisterOn(*manager);
    if (!manager->RegisterServices()) {
        std::cout << "failed" << std::endl;
        return 2;
    }
    // std::endl flushes, so a process reading this output sees the line at once and can use it as
    // a signal to go on.
    std::cout << (isServer ? "ready" : "connected") << std::endl;
    WaitForQuit(commands.QuitRequested);
    // Released before "gone" is printed, so the line tells that this role has given up its
    // manager.
    manager.reset();
    std::cout << "gone" << std::endl;
    return 0;
}

}  // namespace

KEL_TEST_ROLE(command_server) { return RunManagerPeer(true, args.at(0)); }

KEL_TEST_ROLE(command_client) { return RunManagerPeer(false, args.at(0)); }

// Connects to args[0] and calls "Echo" once for every First value in args[1...], printing what came back.
KEL_TEST_ROLE(echo_caller) {
    TestCommands commands(false);
    auto manager = CommandManager::Create(false, args.at(0), OperationTimeout(3000), false);
    manager->RegisterCommand(commands.Echo);
    if (!manager->RegisterServices()) {
        std::cout << "failed" << std::endl;
        return 2;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        // A fresh record for each call keeps Values from growing across calls. For argument 7, a
        // successful Echo gives First 8, Second 6 and one value.
        RecordV0 record;
        record.First = std::stoi(args[i]);
        record.Second = 6;
        const bool result = commands.Echo(record);
        std::cout << "first=" << args[i] << " status=" << commands.Echo->GetLastStatus().ToString()
                  << " result=" << result << " got=" << record.First << "," << record.Second << ","
                  << record.Values.size() << "," << record.ClassVersion << std::endl;
    }
    std::cout << "done" << std::endl;
    return 0;
}

// Connects to args[0] and calls "Pair" (bool(int&, RecordV0&)) once for every mode in args[1...], sending the mode
// as the int and as First, and prints what came back.
KEL_TEST_ROLE(pair_caller) {
    PCommand<bool(int&, RecordV0&)> pair;
    pair->SetName("Pair");
    auto manager = CommandManager::Create(false, args.at(0), OperationTimeout(3000), false);
    manager->RegisterCommand(pair);
    if (!manager->RegisterServices()) {
        std::cout << "failed" << std::endl;
        return 2;
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
        int value = std::stoi(args[i]);
        RecordV0 record;
        record.First = value;
        const bool result = pair(value, record);
        // Prints both the mode sent and value afterwards, since the command takes value by
        // reference and may change it.
        std::cout << "mode=" << args[i] << " status=" << pair->GetLastStatus().ToString() << " result=" << result
                  << " int=" << value << " first=" << record.First << std::endl;
    }
    std::cout << "done" << std::endl;
    return 0;
}

}  // namespace test
}  // namespace kel
