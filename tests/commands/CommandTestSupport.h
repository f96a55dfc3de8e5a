// Shared pieces of the command tests: the test commands a peer serves, raw message helpers and a raw server
// (a bare server queue whose answers the test writes by hand).
#pragma once

#include "CommandTestRecords.h"
#include "Common/InterprocessTools/InterprocessCommand.h"
#include "Common/InterprocessTools/InterprocessCommandManager.h"
#include "Common/InterprocessTools/InterprocessCommandMessage.h"
#include "Common/InterprocessTools/InterprocessCommandQueue.h"
#include "KelTestSupport.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kel {
namespace test {

using Bytes = std::vector<unsigned char>;

// The commands a test peer serves (and the test calls with the same signatures):
//   "Echo"          bool(RecordV0&): First + 1, appends 42.0 to Values; true
//   "Kinds"         int(RecordV0&, const RecordV0&, int, int&, std::shared_ptr<int>, const std::shared_ptr<int>&):
//                   changed.First = constant.First + 1000, value + 1 (local), reference = 77, *pointer * 3,
//                   *constPointer + 5; 4242
//   "VersionedA"    bool(RecordV1&): Second = 42, appends 42.4242, Added * 10; true  (caller uses RecordV0)
//   "VersionedB"    bool(RecordV0&): Second = 42, appends 42.4242; true                (caller uses RecordV1)
//   "Slow"          void(int milliseconds): sleeps
//   "WaitForRelease" void(): waits until a file "release" is in the working directory (at most 30 s)
//   "Count"         int(int): the value + 1
//   "Big"           int(TextRecord&): appends "!", returns the old length
//   "Throws"        bool(): throws
//   "NoBody"        bool(): no body bound
//   "Pointer"       int(int*): 1 when it ran (it never reads through the pointer)
//   "StartIgnoring" void(): IgnoreAllExternalRequests from the request thread
//   "Quit"          void(): ends the peer
struct TestCommands {
    explicit TestCommands(bool bindBodies);
    // Registers every command on manager; false when one registration failed.
    bool RegisterOn(Interprocess::CommandManager& manager);

    Interprocess::PCommand<bool(RecordV0&)> Echo;
    Interprocess::PCommand<int(RecordV0&, const RecordV0&, int, int&, std::shared_ptr<int>,
                               const std::shared_ptr<int>&)>
        Kinds;
    Interprocess::PCommand<bool(RecordV1&)> VersionedA;
    Interprocess::PCommand<bool(RecordV0&)> VersionedB;
    Interprocess::PCommand<void(int)> Slow;
    Interprocess::PCommand<void()> WaitForRelease;
    Interprocess::PCommand<int(int)> Count;
    Interprocess::PCommand<int(TextRecord&)> Big;
    Interprocess::PCommand<bool()> Throws;
    Interprocess::PCommand<bool()> NoBody;
    Interprocess::PCommand<int(int*)> Pointer;
    Interprocess::PCommand<void()> StartIgnoring;
    Interprocess::PCommand<void()> Quit;

    std::weak_ptr<Interprocess::CommandManager> Manager;
    std::atomic<bool> QuitRequested{false};
    std::atomic<int> SlowStarted{0};  // bodies of "Slow" that have begun
};

// The same names as the caller sees them when the versions are swapped.
struct VersionCallers {
    VersionCallers();
    Interprocess::PCommand<bool(RecordV0&)> VersionedA;
    Interprocess::PCommand<bool(RecordV1&)> VersionedB;
};

// Waits until quit is set or the time is up (a peer never outlives its test).
void WaitForQuit(const std::atomic<bool>& quit, std::chrono::seconds limit = std::chrono::seconds(60));

// Waits until the test has written the file "release" into the working directory, or the time is up.
void WaitForReleaseFile(std::chrono::seconds limit);

// A request as a peer's manager would send it, with the block in the message.
Interprocess::CommandMessage MakeRequest(const std::string& name, const Bytes& block, std::uint64_t fixedSize,
                                         std::uint64_t waitingSlot = 0);
// The block at byte 293 of a message, FixedParamsSize + DynamicParamsSize bytes (at most 739).
Bytes BlockOf(const Interprocess::CommandMessage& message);
// A 38-byte record slot with the given cursor and length (bytes 0-23 zero).
Bytes RecordSlot(std::uint64_t cursor, std::uint32_t count);
// The archive of a RecordV0 (class version 0) or RecordV1 (version 1), spelled out byte by byte.
Bytes ArchiveOfRecord(std::int32_t first, std::int32_t second, const std::vector<double>& values,
                      std::uint32_t classVersion = 0, double added = 0.0);
void Append(Bytes& to, const Bytes& more);

// A server queue with a thread that hands every request to answer (which turns it into the answer, or returns
// false to leave it unanswered) and sends it back.
class RawServer {
public:
    using Answerer = std::function<bool(Interprocess::CommandMessage& request)>;
    RawServer(const std::string& managerName, Answerer answer);
    ~RawServer();
    Interprocess::CommandMessageQueue& Queue() { return *queue_; }
    // Turns request into a Success answer carrying block in the message.
    static void AnswerWith(Interprocess::CommandMessage& request, const Bytes& block);

private:
    std::unique_ptr<Interprocess::CommandMessageQueue> queue_;
    Answerer answer_;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

// The whole console log of this process so far.
std::string ConsoleLogText();

}  // namespace test
}  // namespace kel
