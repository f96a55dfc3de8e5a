// Inside of the delayed console: sentences, per-thread queues and the shared state of the printing loop. Used by
// the console's own sources (local printing and the remote modes) and by tests; not part of the public API.
#pragma once

#include "Common/Diagnostics/DelayedConsole.h"

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/shared_mutex.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kel {

// An ordered run of messages of one queue: the text of one logical line. Only an open, non-empty sentence
// accepts messages; only a closed one gives them out.
class FastDelayedConsole::Sentence {
public:
    explicit Sentence(ConsoleMessage&& message);
    explicit Sentence(const ConsoleMessage& message);
    ~Sentence();
    Sentence(Sentence&& other) noexcept;
    Sentence& operator=(Sentence&& other) noexcept;
    Sentence(const Sentence&) = delete;
    Sentence& operator=(const Sentence&) = delete;

    // Appends to an open sentence. Throws std::runtime_error "pushing to closed sentence" / "pushing to empty
    // sentence".
    void push(ConsoleMessage&& message);
    void push(const ConsoleMessage& message);
    // Takes the first message of a closed sentence. Throws std::runtime_error "pop from unclosed sentence" /
    // "pop from empty sentence".
    ConsoleMessage pop();
    // The texts of all messages; a closed sentence leaves out the one final "\n" of its last message.
    std::string GetAsString() const;

    bool isClosed() const { return closed; }
    long long size() const { return count; }
    // Memory the sentence holds: its texts and a node per message.
    std::size_t heldBytes() const { return bytes; }

    // Next sentence of the owning queue.
    std::unique_ptr<Sentence> next;

private:
    struct Node {
        ConsoleMessage message;
        std::unique_ptr<Node> next;
    };
    void clear() noexcept;

    std::unique_ptr<Node> first;
    Node* last = nullptr;
    bool closed = false;
    long long count = 0;
    std::size_t bytes = 0;
};

// The queue of one thread id: its sentences in arrival order (only the last may be open), with the prefix and
// colour printed before each of them.
class FastDelayedConsole::ThreadConsoleManager {
public:
    ThreadConsoleManager(const std::string& prefix, ConsoleMessage::Color color);
    ~ThreadConsoleManager();

    // Under queueMutex: appends message; true when it closed a sentence.
    bool append(ConsoleMessage&& message);
    // Under queueMutex: takes the first sentence, which must be closed (completeSentences > 0).
    std::unique_ptr<Sentence> takeFirst();
    // Under queueMutex: the sentence message closed last (the last sentence), for its log entry.
    const Sentence* lastSentenceView() const { return lastSentence; }

    std::unique_ptr<Sentence> firstSentence;
    Sentence* lastSentence = nullptr;
    long long completeSentences = 0;
    std::size_t heldBytes = 0;  // memory of all sentences in the queue
    boost::mutex queueMutex;
    std::string prefix;
    ConsoleMessage::Color color;
};

struct FastDelayedConsole::Internals {
    // Closed sentences one queue keeps while no printing thread runs; beyond it the oldest are dropped.
    static constexpr long long BacklogLimit = 10000;
    // Memory one queue's sentences may hold, printing thread or not (a remote peer can send large frames faster
    // than they are printed); beyond it the oldest closed sentences are dropped, the newest always kept.
    static constexpr std::size_t BacklogByteLimit = 8u * 1024 * 1024;

    std::atomic<long long> forcedThreadId{0};
    std::atomic<bool> showConsole{true};
    std::atomic<std::int32_t> mode{None};
    boost::mutex modeMutex;  // serialises claimMode
    std::shared_ptr<SendToRemoteTools> sendTools;
    std::shared_ptr<ReceiveFromRemoteTools> receiveTools;

    std::map<long long, std::shared_ptr<ThreadConsoleManager>> threadQueues;
    boost::shared_mutex queuesMutex;
    bool queuesChanged = false;  // set under the exclusive lock, cleared by the printing thread

    boost::mutex pendingMutex;
    boost::condition_variable pendingCondition;
    long long pendingCount = 0;    // closed sentences not yet taken by the printing thread
    long long takenSentences = 0;  // sentences the printing thread has taken so far

    // Printing thread only: key of the next queue to visit (the map may change between visits).
    long long queueCursorKey = -1;
    bool cursorValid = false;

    std::atomic<unsigned char> importanceThreshold{255};

    // Set once a printing thread runs; until then the backlog is bounded.
    std::atomic<bool> printing{false};
    // Sentences dropped from a backlog over one of its limits.
    std::atomic<long long> droppedSentences{0};
    // Sentences the printing thread has finished (printed, filtered or sent); lets callers wait for a drain.
    std::atomic<long long> processedSentences{0};
    boost::mutex processedMutex;
    boost::condition_variable processedCondition;

    // Where local printing writes; standard output unless a test replaces it before the start.
    std::function<void(const std::string&)> output;
};

namespace internal {

// Platform part of the delayed console (one source file per platform).
// Colour of the shared queue -1.
ConsoleMessage::Color SharedQueueColor();
// Written once when a console is constructed (Linux: the value of "TERM" and a newline).
void AnnounceConsole();
// Sets the terminal's text colour (Windows); does nothing on Linux.
void SetTextColor(ConsoleMessage::Color color);
// Whether the platform colours text at all.
bool UsesTextColor();

// Waits until the printing thread has finished every sentence that was closed when the call began, at most
// timeoutMs. True when drained; false at once when no printing thread runs. Never throws.
bool FlushDelayedConsole(FastDelayedConsole& console, int timeoutMs);

// Reach into a console, for the remote modes and tests.
struct DelayedConsoleAccess {
    static FastDelayedConsole::Internals& of(FastDelayedConsole& console) { return *console.internals; }
    static void claimMode(FastDelayedConsole& console, FastDelayedConsole::Mode mode) { console.claimMode(mode); }
    static void startPrintingThread(FastDelayedConsole& console, bool named) { console.startPrintingThread(named); }
};

}  // namespace internal
}  // namespace kel
