// Test kit for the command transport: a small serving endpoint (a queue with a worker thread and answering
// threads, in the way a command manager serves) and a client call that prepares a request the way the manager's
// SendCommand does. Commands served:
//   "Echo"           Success, the request block echoed back
//   "Size"           Success, an answer of N bytes (N: uint64 at the start of the request block, fixed part 8)
//   "FreeAfterAnswer" like "Size"; when the next request comes, asks the requester to free the answer block
//   "Silent"         never answered
//   "Late"           Echo after 1500 ms
//   "Refuse"         UnknownCommand, answered in place like a refusing manager (parameters swapped, not moved)
//   "ForgeAddress"   Success naming a block at an address this endpoint never allocated in the requester
//   "ForgeSize"      Success naming a block it allocated in the requester, claiming one byte more than it holds
//   "ForgeOversize"  Success claiming an in-message block of 800 bytes
#pragma once

#include "Common/InterprocessTools/InterprocessCommandQueue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kel {
namespace test {

class ServingEndpoint {
public:
    ServingEndpoint(const std::string& queueName, bool isServer, long long timeoutMs, bool verbose = false);
    ~ServingEndpoint();

    Interprocess::CommandMessageQueue& Queue() { return *queue_; }
    // Requests served so far (answered or not).
    int Served() const { return served_.load(); }
    // Blocks that peers allocated in this process for their requests and that are still in a service's table.
    std::size_t LiveRequestBlocks();

private:
    void WorkerLoop();
    void AnswerLoop();
    void Serve(Interprocess::CommandMessage request);

    std::unique_ptr<Interprocess::CommandMessageQueue> queue_;
    std::atomic<bool> running_{true};
    std::atomic<int> served_{0};
    std::mutex mutex_;
    std::condition_variable pending_;
    std::deque<Interprocess::CommandMessage> requests_;
    struct RequestBlock {
        std::shared_ptr<Interprocess::MemCopy> service;
        void* block;
    };
    std::vector<RequestBlock> requestBlocks_;
    std::thread worker_;
    std::vector<std::thread> answerers_;
};

struct CallOutcome {
    Interprocess::CommandReturnType status;
    std::vector<char> outputs;  // the block the parameter memory shows after a Success answer
    Interprocess::CommandMessage answer;
    std::shared_ptr<Interprocess::CommandParamMemory> memory;  // kept only when asked for
};

// One remote call of name on receiverId with a parameter block of fixed + payload bytes (fixed part first).
CallOutcome Call(Interprocess::CommandMessageQueue& queue, int receiverId, const std::string& name,
                 const std::vector<char>& fixedPart, const std::vector<char>& dynamicPart, long long timeoutMs,
                 bool keepMemory = false);

// Bytes 0, 1, 2, ... of the given length, offset by seed.
std::vector<char> Pattern(std::size_t length, unsigned seed = 0);
// The fixed part of a "Size" request asking for an answer of total bytes.
std::vector<char> SizeRequest(std::uint64_t total);

// Whole console log of this process so far.
std::string ConsoleLogText();

}  // namespace test
}  // namespace kel
