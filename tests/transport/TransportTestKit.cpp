/*
 * Runs a message-queue peer that answers requests according to their command name, and supplies
 * the calling side that builds a request, sends it and reports the outcome. In ServingEndpoint a
 * worker thread receives messages and queues the requests, and four answer threads take them off
 * and serve them, sharing requests_ and requestBlocks_ under mutex_. Call picks in-message or
 * remote parameter storage by size, puts the bytes in place before sending, then waits for the
 * answer. Both sides treat parameters as one run of bytes, the fixed part first and the dynamic
 * part after it.
 */
#include "TransportTestKit.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/InterprocessTools/InterprocessMemCopy.h"
#include "KelTestSupport.h"

#include <chrono>
#include <cstring>

namespace kel {
namespace test {

using namespace kel::Interprocess;

ServingEndpoint::ServingEndpoint(const std::string& queueName, bool isServer, long long timeoutMs, bool verbose)
    : queue_(new CommandMessageQueue(queueName, isServer, OperationTimeout(timeoutMs),
                                     isServer ? QueueConnectionType::OneToMany : QueueConnectionType::OneToOne,
                                     verbose)) {
    // The threads start in the body because WorkerLoop uses queue_, which the initializer list has
    // already built by then.
    worker_ = std::thread([this] { WorkerLoop(); });
    // More than one answerer is needed: a "Late" request sleeps in its thread, and
    // "FreeAfterAnswer" waits for another thread to start serving the next request.
    for (int i = 0; i < 4; ++i) answerers_.emplace_back([this] { AnswerLoop(); });
}

ServingEndpoint::~ServingEndpoint() {
    running_ = false;
    // The worker tests running_ only between receives, so after clearing the flag a message to
    // this queue gets it back to that test.
    queue_->SendMessageSelf();
    worker_.join();
    pending_.notify_all();
    // Answerers drain requests_ before they exit and may still send through queue_, so the queue
    // is released only after these joins.
    for (auto& answerer : answerers_) answerer.join();
    queue_.reset();
}

std::size_t ServingEndpoint::LiveRequestBlocks() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t live = 0;
    for (const auto& entry : requestBlocks_) {
        // A size of zero means the service no longer holds the block, so only blocks not yet freed
        // are counted.
        if (entry.service->GetLocalAllocatedMemorySize(entry.block) != 0) ++live;
    }
    return live;
}

void ServingEndpoint::WorkerLoop() {
    while (running_) {
        CommandMessage message;
        if (!queue_->ReceiveRequestOrProcessAnswer(message)) continue;
        if (message.GetCommandName() == WakeMessageName) continue;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(message);
        }
        pending_.notify_one();
    }
}

void ServingEndpoint::AnswerLoop() {
    for (;;) {
        CommandMessage request;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            pending_.wait(lock, [this] { return !running_ || !requests_.empty(); });
            // Waking with an empty list means shutdown. While requests remain, the thread goes on
            // serving them even though running_ is false.
            if (requests_.empty()) return;
            request = requests_.front();
            requests_.pop_front();
        }
        Serve(request);
    }
}

void ServingEndpoint::Serve(CommandMessage request) {
    ++served_;
    const std::string name = request.GetCommandName();
    const std::uint64_t fixed = request.FixedParamsSize;
    const std::uint64_t total = fixed + request.DynamicParamsSize;
    std::vector<char> input;
    if (request.HasParamsInMessage()) {
        // Checked before reading, so that a declared size beyond the in-message array is dropped
        // unanswered instead of being copied.
        if (total > InMessageParamsCapacity) return;
        input.assign(reinterpret_cast<const char*>(request.InMessageParams),
                     reinterpret_cast<const char*>(request.InMessageParams) + total);
    } else if (total > 0) {
        // The requester allocated the block here through one of this queue's services; accept it only there.
        void* block = reinterpret_cast<void*>(static_cast<std::uintptr_t>(request.ReceiverParams));
        std::shared_ptr<MemCopy> service;
        for (const auto& candidate :
             {queue_->GetInputChannel()->RemoteMemory,
              queue_->GetOutputChannel(request.SenderId) ? queue_->GetOutputChannel(request.SenderId)->RemoteMemory
                                                         : nullptr}) {
            // The block must be known to one of the two services at exactly the declared total;
            // otherwise the request gets no answer.
            if (candidate && candidate->GetLocalAllocatedMemorySize(block) == total) service = candidate;
        }
        if (!service) return;
        input.assign(static_cast<const char*>(block), static_cast<const char*>(block) + total);
        std::lock_guard<std::mutex> lock(mutex_);
        // Recorded before the command name is acted on, so LiveRequestBlocks also covers requests
        // that are never answered.
        requestBlocks_.push_back({service, block});
    }
    if (name == "Silent") return;
    if (name == "Late") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    if (name == "Refuse") {
        request.TurnIntoAnswer(CommandReturnType::UnknownCommand);
        queue_->SendMessage(request, OperationTimeout::Default);
        return;
    }
    // Names without a special case below echo the input unchanged.
    std::vector<char> output = input;
    void* answerBlock = nullptr;  // an answer block allocated in the requester
    if (name == "Size" || name == "FreeAfterAnswer") {
        std::uint64_t wanted = 0;
        if (input.size() >= sizeof(wanted)) std::memcpy(&wanted, input.data(), sizeof(wanted));
        output = Pattern(wanted, 7);
        // The answer repeats the wanted size in its first eight bytes; the test keeps the write
        // inside output when fewer were asked for.
        if (wanted >= sizeof(wanted)) std::memcpy(output.data(), &wanted, sizeof(wanted));
    }
    request.TurnIntoAnswer(CommandReturnType::Success);
    request.Priority = AnswerPriority;
    // The wanted total includes the fixed part, so it must not be smaller than it.
    // SizeRequest(5000) has 8 fixed bytes, giving a dynamic size of 4992.
    request.DynamicParamsSize = output.size() - fixed;
    if (name == "ForgeAddress") {
        // A static array, so this address was never handed out by the requester's memory service.
        static char foreign[100];
        request.SetParamsInMessage(false);
        request.ReceiverParams = reinterpret_cast<std::uintptr_t>(foreign);
        request.DynamicParamsSize = sizeof(foreign) - fixed;
    } else if (name == "ForgeSize") {
        // A real block of the requester's table, but the answer claims one byte more than it holds.
        auto channel = queue_->OpenOutputChannelForPeer(request.ReceiverId);
        if (!channel || !channel->RemoteMemory) return;
        void* block = channel->RemoteMemory->Allocate(output.size(), OperationTimeout::Default, 0);
        request.SetParamsInMessage(false);
        request.SenderParams = 0;
        request.ReceiverParams = reinterpret_cast<std::uintptr_t>(block);
        // With a 100-byte output and 8 fixed bytes this gives 93, so the answer claims 101 bytes
        // for a block of 100.
        request.DynamicParamsSize = output.size() + 1 - fixed;
    } else if (name == "ForgeOversize") {
        request.SetParamsInMessage(true);
        request.DynamicParamsSize = 800 - fixed;
    } else if (output.size() <= InMessageParamsCapacity) {
        if (!output.empty()) std::memcpy(request.InMessageParams, output.data(), output.size());
        request.SetParamsInMessage(true);
    } else {
        // After TurnIntoAnswer, ReceiverId is the requester, so the block is allocated in the
        // memory of the process that will read it.
        auto channel = queue_->OpenOutputChannelForPeer(request.ReceiverId);
        if (!channel || !channel->RemoteMemory) return;
        void* block = channel->RemoteMemory->Allocate(output.size(), OperationTimeout::Default, 0);
        if (block == nullptr ||
            !channel->RemoteMemory->CopyTo(output.data(), block, output.size(), OperationTimeout::Default, 0)) {
            // The answer is still sent, so the requester gets this status rather than silence.
            request.ReturnType = CommandReturnType::ParamsCopyFailed;
        }
        request.SetParamsInMessage(false);
        request.SenderParams = 0;
        request.ReceiverParams = reinterpret_cast<std::uintptr_t>(block);
        answerBlock = block;
    }
    // Counted before the answer goes: the requester's next request may be served before the send returns.
    const int servedBefore = served_.load();
    queue_->SendMessage(request, OperationTimeout::Default);
    if (name == "FreeAfterAnswer" && answerBlock != nullptr) {
        // Only once the requester has taken the answer: it shows that by its next request.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Any request that enters Serve raises served_ and ends the wait; after five seconds the
        // block is freed regardless.
        while (served_.load() == servedBefore && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        auto channel = queue_->GetOutputChannel(request.ReceiverId);
        if (channel && channel->RemoteMemory) channel->RemoteMemory->Free(answerBlock, OperationTimeout::Default, 0);
    }
}

// Performs one complete request. Early returns leave outputs empty and report the failed step in
// status; otherwise status is the answer's return type.
CallOutcome Call(CommandMessageQueue& queue, int receiverId, const std::string& name,
                 const std::vector<char>& fixedPart, const std::vector<char>& dynamicPart, long long timeoutMs,
                 bool keepMemory) {
    CallOutcome outcome;
    auto channel = queue.GetOutputChannel(receiverId);
    if (!channel) channel = queue.OpenOutputChannelForPeer(receiverId);
    if (!channel) {
        outcome.status = CommandReturnType::NoOutputChannel;
        return outcome;
    }
    const std::uint64_t fixed = fixedPart.size();
    const std::uint64_t dynamic = dynamicPart.size();
    std::shared_ptr<CommandParamMemory> memory;
    if (fixed + dynamic <= InMessageParamsCapacity) {
        memory = std::make_shared<CommandParamMemoryInMessage>(channel->RemoteMemory, fixed, dynamic, nullptr);
    } else {
        memory = std::make_shared<CommandParamMemoryRemote>(channel->RemoteMemory, fixed, dynamic);
    }
    // A size other than the one asked for is taken as a failed allocation, before anything is
    // written through the local pointer.
    if (memory->GetSize() != fixed + dynamic) {
        outcome.status = CommandReturnType::ParamsNotAllocated;
        return outcome;
    }
    if (fixed > 0) std::memcpy(memory->GetLocalDataPtr(), fixedPart.data(), fixed);
    if (dynamic > 0) std::memcpy(memory->GetLocalDataPtr() + fixed, dynamicPart.data(), dynamic);
    auto message = memory->GetCommandMessageBody();
    message->ReceiverId = receiverId;
    message->MessageType = RequestMessage;
    message->ReturnType = CommandReturnType::NoValue;
    message->CommandName = name;
    message->SenderParams = reinterpret_cast<std::uintptr_t>(memory->GetLocalDataPtr());
    // This is the address Serve looks up in its memory services when the parameters are not inside
    // the message.
    message->ReceiverParams = reinterpret_cast<std::uintptr_t>(memory->GetRemoteDataPtr());
    message->FixedParamsSize = fixed;
    message->DynamicParamsSize = dynamic;
    // The parameters must be in place before the message goes, since the receiver reads them as
    // soon as it serves the request.
    if (!memory->CopyDataLocalToRemote()) {
        outcome.status = CommandReturnType::ParamsCopyFailed;
        return outcome;
    }
    outcome.answer = queue.SentAndWait(*message, memory, OperationTimeout(timeoutMs));
    outcome.status = outcome.answer.ReturnType;
    if (outcome.status && memory->GetLocalDataPtr() != nullptr) {
        // Size and pointer are read after the wait, so outputs follows what memory holds then, not
        // the request's length.
        outcome.outputs.assign(memory->GetLocalDataPtr(), memory->GetLocalDataPtr() + memory->GetSize());
    }
    // Without keepMemory, this function's reference to the parameter memory ends on return.
    if (keepMemory) outcome.memory = memory;
    return outcome;
}

// Repeatable bytes for comparing contents: with seed 7 they run 7, 38, 69, and index 9 gives 286,
// which wraps to 30. A shorter pattern is a prefix of a longer one with the same seed.
std::vector<char> Pattern(std::size_t length, unsigned seed) {
    std::vector<char> bytes(length);
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((i * 31 + seed) & 0xff);
    return bytes;
}

// Builds the fixed part that "Size" and "FreeAfterAnswer" read: the answer's whole length in
// native byte order, these eight bytes included.
std::vector<char> SizeRequest(std::uint64_t total) {
    std::vector<char> fixed(sizeof(total));
    std::memcpy(fixed.data(), &total, sizeof(total));
    return fixed;
}

std::string ConsoleLogText() {
    auto* console = DefaultKelvaronConsole::GetConsole();
    // Flushed first so that the file read next includes what the console has logged so far.
    console->FlushLogFile(false);
    return ReadFile(console->GetLogFilePath());
}

}  // namespace test
}  // namespace kel
