/*
 * Carries text from the pushing threads to one printing thread through queues kept by thread id. A
 * push appends its message and, once that closes a sentence, counts it as pending and wakes the
 * printing thread, which visits the queues in key order, takes one sentence per visit and prints
 * or sends it. Locks are taken in the order queuesMutex, queueMutex, pendingMutex; a path that
 * reverses it can deadlock. A mode is claimed once, before its thread starts. The taken, pending
 * and processed counts tell a flush when earlier sentences are done.
 */
#include "Common/Diagnostics/DelayedConsole.h"

#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"
#include "Common/Diagnostics/internal/ThreadKey.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/thread_only.hpp>

#include <cstdio>
#include <mutex>
#include <stdexcept>

namespace kel {

// ------------------------------------------------------------------------------------------------------ Sentence

namespace {

// Estimates the memory of one node. The fixed part makes empty messages count too, so a flood of
// them still reaches the byte limit.
std::size_t HeldBytesOf(const ConsoleMessage& message) {
    return message.text.size() + sizeof(ConsoleMessage) + sizeof(void*);
}

}  // namespace

FastDelayedConsole::Sentence::Sentence(ConsoleMessage&& message)
    : first(new Node{std::move(message), nullptr}), last(first.get()), closed(!first->message.continues),
      count(1), bytes(HeldBytesOf(first->message)) {}

FastDelayedConsole::Sentence::Sentence(const ConsoleMessage& message) : Sentence(ConsoleMessage(message)) {}

FastDelayedConsole::Sentence::~Sentence() { clear(); }

// The nodes stay where they are on the heap, so the raw pointer last can be copied. The source
// must end with count 0 and no last, or later use of it would reach nodes it no longer owns.
FastDelayedConsole::Sentence::Sentence(Sentence&& other) noexcept
    : next(std::move(other.next)), first(std::move(other.first)), last(other.last), closed(other.closed),
      count(other.count), bytes(other.bytes) {
    other.last = nullptr;
    other.closed = false;
    other.count = 0;
    other.bytes = 0;
}

FastDelayedConsole::Sentence& FastDelayedConsole::Sentence::operator=(Sentence&& other) noexcept {
    if (this != &other) {
        clear();
        next = std::move(other.next);
        first = std::move(other.first);
        last = other.last;
        closed = other.closed;
        count = other.count;
        bytes = other.bytes;
        other.last = nullptr;
        other.closed = false;
        other.count = 0;
        other.bytes = 0;
    }
    return *this;
}

void FastDelayedConsole::Sentence::clear() noexcept {
    // Unlink node by node: a recursive release of a long list could exhaust the stack.
    while (first) first = std::move(first->next);
    last = nullptr;
    count = 0;
    bytes = 0;
}

void FastDelayedConsole::Sentence::push(ConsoleMessage&& message) {
    if (closed) throw std::runtime_error("pushing to closed sentence");
    if (count == 0) throw std::runtime_error("pushing to empty sentence");
    closed = !message.continues;
    last->next.reset(new Node{std::move(message), nullptr});
    last = last->next.get();
    ++count;
    bytes += HeldBytesOf(last->message);
}

void FastDelayedConsole::Sentence::push(const ConsoleMessage& message) { push(ConsoleMessage(message)); }

ConsoleMessage FastDelayedConsole::Sentence::pop() {
    if (count == 0) throw std::runtime_error("pop from empty sentence");
    if (!closed) throw std::runtime_error("pop from unclosed sentence");
    // Has to come before the move below, which takes away the text whose size is subtracted.
    bytes -= HeldBytesOf(first->message);
    ConsoleMessage message = std::move(first->message);
    first = std::move(first->next);
    if (!first) last = nullptr;
    --count;
    return message;
}

std::string FastDelayedConsole::Sentence::GetAsString() const {
    std::string text;
    for (const Node* node = first.get(); node != nullptr; node = node->next.get()) text += node->message.text;
    // Drops one newline at most, and only when the last piece supplies it: "ab" and "c\n" give
    // "abc", while "ab\n" followed by an empty piece keeps its newline.
    if (closed && last != nullptr && !last->message.text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// ---------------------------------------------------------------------------------------- ThreadConsoleManager

FastDelayedConsole::ThreadConsoleManager::ThreadConsoleManager(const std::string& prefix,
                                                               ConsoleMessage::Color color)
    : prefix(prefix), color(color) {}

// Each sentence owns the next, so releasing only the first would recurse through the whole queue.
FastDelayedConsole::ThreadConsoleManager::~ThreadConsoleManager() {
    while (firstSentence) firstSentence = std::move(firstSentence->next);
}

// The caller holds queueMutex. Only the last sentence of a queue can be open, so a message either
// extends it or starts a new one behind it. A result of true means the caller must raise
// completeSentences.
bool FastDelayedConsole::ThreadConsoleManager::append(ConsoleMessage&& message) {
    heldBytes += HeldBytesOf(message);
    if (lastSentence == nullptr || lastSentence->isClosed()) {
        std::unique_ptr<Sentence> sentence(new Sentence(std::move(message)));
        Sentence* added = sentence.get();
        if (lastSentence == nullptr) firstSentence = std::move(sentence);
        else lastSentence->next = std::move(sentence);
        lastSentence = added;
    } else {
        lastSentence->push(std::move(message));
    }
    return lastSentence->isClosed();
}

// Needs queueMutex and completeSentences above 0: the first sentence is then closed, and an open
// one behind it stays in place. lastSentence is cleared along with the final sentence, or the next
// append would use a released one.
std::unique_ptr<FastDelayedConsole::Sentence> FastDelayedConsole::ThreadConsoleManager::takeFirst() {
    std::unique_ptr<Sentence> taken = std::move(firstSentence);
    firstSentence = std::move(taken->next);
    if (!firstSentence) lastSentence = nullptr;
    --completeSentences;
    heldBytes -= taken->heldBytes();
    return taken;
}

// ------------------------------------------------------------------------------------------ FastDelayedConsole

FastDelayedConsole::FastDelayedConsole() : internals(new Internals) {
    internals->threadQueues.emplace(-1, std::make_shared<ThreadConsoleManager>("", internal::SharedQueueColor()));
    internal::AnnounceConsole();
}

FastDelayedConsole::~FastDelayedConsole() {
    // A reading thread pushes into the queues: end its connection and join it while the queues still exist.
    internals->receiveTools.reset();
}

void FastDelayedConsole::push(const ConsoleMessage& message) { push(ConsoleMessage(message)); }

void FastDelayedConsole::push(ConsoleMessage&& message) {
    Internals& state = *internals;
    std::string logEntry;
    bool closedSentence = false;
    {
        boost::shared_lock<boost::shared_mutex> queuesLock(state.queuesMutex);
        if (message.threadId == -1) message.threadId = internal::CallingThreadKey();
        auto found = state.threadQueues.find(message.threadId);
        // The message keeps its own id in the shared queue, so ForceShowThreadConsole still
        // recognises it. Threads without a queue meet there, and a sentence left open by one is
        // continued by whichever pushes next.
        if (found == state.threadQueues.end()) found = state.threadQueues.find(-1);
        const std::shared_ptr<ThreadConsoleManager> queue = found->second;

        boost::lock_guard<boost::mutex> queueLock(queue->queueMutex);
        closedSentence = queue->append(std::move(message));
        if (!closedSentence) return;
        // Copied while queueMutex is held, because the printing thread may take and empty the
        // sentence as soon as it is released.
        if (KelvaronLogger::isEnabled(1)) logEntry = "[TAVC]" + queue->lastSentence->GetAsString();
        ++queue->completeSentences;
        // Keep the newest sentences only when the backlog outgrows its limits (in messages only while nobody
        // prints), so memory stays bounded for the process's life.
        const bool printing = state.printing.load();
        long long dropped = 0;
        while (queue->completeSentences > 1 &&
               (queue->heldBytes > Internals::BacklogByteLimit ||
                (!printing && queue->completeSentences > Internals::BacklogLimit))) {
            queue->takeFirst();
            ++dropped;
        }
        state.droppedSentences += dropped;
        // One sentence came in and some went out: none dropped adds 1 and wakes the printing
        // thread, one dropped leaves the count as it was, three dropped change it by -2.
        if (dropped != 1) {
            boost::lock_guard<boost::mutex> pendingLock(state.pendingMutex);
            state.pendingCount += 1 - dropped;
            if (dropped == 0) state.pendingCondition.notify_all();
        }
    }
    // The sentence goes into the writing thread's current scope, outside the console's locks.
    if (!logEntry.empty()) {
        KelvaronLogger logger(1);
        if (logger.isActive()) logger.Register(logEntry, true);
    }
}

void FastDelayedConsole::setThreadParams(long long threadId, const std::string& prefix,
                                         ConsoleMessage::Color color) {
    Internals& state = *internals;
    // Changing the map needs every reader out. The printing thread holds queuesMutex shared while
    // it outputs a sentence, so this waits for that sentence, and a call from the output hook
    // would wait forever.
    boost::upgrade_lock<boost::shared_mutex> upgradeLock(state.queuesMutex);
    boost::upgrade_to_unique_lock<boost::shared_mutex> exclusiveLock(upgradeLock);
    auto found = state.threadQueues.find(threadId);
    if (found == state.threadQueues.end()) {
        state.threadQueues.emplace(threadId, std::make_shared<ThreadConsoleManager>(prefix, color));
    } else {
        boost::lock_guard<boost::mutex> queueLock(found->second->queueMutex);
        found->second->color = color;
        found->second->prefix = prefix;
    }
    state.queuesChanged = true;
}

void FastDelayedConsole::setImportanceThreshold(unsigned char threshold) {
    internals->importanceThreshold.store(threshold);
}
void FastDelayedConsole::HideConsole() { internals->showConsole.store(false); }
void FastDelayedConsole::ShowConsole() { internals->showConsole.store(true); }
void FastDelayedConsole::ForceShowThreadConsole(long long threadId) { internals->forcedThreadId.store(threadId); }

FastDelayedConsole::Mode FastDelayedConsole::GetMode() const {
    return static_cast<Mode>(internals->mode.load());
}

void FastDelayedConsole::claimMode(Mode newMode) {
    boost::lock_guard<boost::mutex> lock(internals->modeMutex);
    if (internals->mode.load() != None) throw std::runtime_error("starting FastDelayedConsole more than once");
    internals->mode.store(newMode);
}

void FastDelayedConsole::startLocal() {
    claimMode(Local);
    startPrintingThread(true);
}

void FastDelayedConsole::startLocalTry() {
    {
        boost::lock_guard<boost::mutex> lock(internals->modeMutex);
        if (internals->mode.load() != None) return;
        internals->mode.store(Local);
    }
    startPrintingThread(true);
}

void FastDelayedConsole::startPrintingThread(bool named) {
    // Set before the thread runs, so that a failure the thread itself records as false is not
    // overwritten.
    internals->printing.store(true);
    try {
        boost::thread printer([this] { processQueue(); });
        if (named) SetThreadName(printer.get_id(), "FastDelayedConsole");
        printer.detach();
    } catch (...) {
        internals->printing.store(false);
        throw;
    }
}

// Handles one queue per pass, so a busy thread cannot starve the others. The shared hold on
// queuesMutex lasts until the sentence is out, but queueMutex is released earlier, so slow output
// does not keep that queue locked.
void FastDelayedConsole::processQueue() {
    Internals& state = *internals;
    for (;;) {
        {
            // Released before the queue locks are taken, as push takes pendingMutex after them.
            boost::unique_lock<boost::mutex> pendingLock(state.pendingMutex);
            while (state.pendingCount == 0) state.pendingCondition.wait(pendingLock);
        }
        boost::shared_lock<boost::shared_mutex> queuesLock(state.queuesMutex);
        if (state.queuesChanged) {
            state.queuesChanged = false;
            state.cursorValid = false;
        }
        // With keys -1, 5 and 9, visiting -1 stores 5, visiting 5 stores 9, and visiting 9 clears
        // the cursor, so the next pass begins at -1 again.
        auto current = state.cursorValid ? state.threadQueues.lower_bound(state.queueCursorKey)
                                         : state.threadQueues.begin();
        if (current == state.threadQueues.end()) current = state.threadQueues.begin();
        const auto following = std::next(current);
        state.cursorValid = following != state.threadQueues.end();
        if (state.cursorValid) state.queueCursorKey = following->first;

        const std::shared_ptr<ThreadConsoleManager> queue = current->second;
        std::unique_ptr<Sentence> sentence;
        const Mode mode = static_cast<Mode>(state.mode.load());
        {
            boost::lock_guard<boost::mutex> queueLock(queue->queueMutex);
            // Another queue holds the pending sentence; the cursor has already moved on, so the
            // next pass tries the following queue.
            if (queue->completeSentences == 0) continue;
            sentence = queue->takeFirst();
            {
                // Both counts change together, so their sum does not dip while a sentence passes
                // from one to the other.
                boost::lock_guard<boost::mutex> pendingLock(state.pendingMutex);
                --state.pendingCount;
                ++state.takenSentences;
            }
            if (mode == Local) {
                if (internal::UsesTextColor()) internal::SetTextColor(queue->color);
                if (state.showConsole.load()) {
                    if (state.output) state.output(queue->prefix);
                    else std::fputs(queue->prefix.c_str(), stdout);
                }
            }
        }
        try {
            if (mode == Local) processSentence(std::move(*sentence));
            else if (mode == SendToRemote) sendSentence(std::move(*sentence));
        } catch (const std::exception&) {
            // Nobody can catch on this thread: the mode ends here, and later sentences stay queued (bounded).
            state.printing.store(false);
            return;
        }
        sentence.reset();
        {
            // Raised under processedMutex so that a flush cannot miss the wake-up between its
            // check and its wait.
            boost::lock_guard<boost::mutex> processedLock(state.processedMutex);
            ++state.processedSentences;
        }
        state.processedCondition.notify_all();
    }
}

void FastDelayedConsole::processSentence(Sentence&& sentence) {
    while (sentence.size() > 0) processMessage(sentence.pop());
    if (internal::UsesTextColor()) internal::SetTextColor(ConsoleMessage::Default);
}

void FastDelayedConsole::processMessage(ConsoleMessage&& message) {
    const Internals& state = *internals;
    // With a threshold of 1, importance 1 is printed and 2 is discarded; the sentence still counts
    // as processed.
    if (message.importance > state.importanceThreshold.load()) return;
    // Intensity on its own leaves the colour in force, set by the queue or by an earlier piece.
    if (internal::UsesTextColor() && message.color != ConsoleMessage::Intensity) internal::SetTextColor(message.color);
    if (state.showConsole.load() || message.threadId == state.forcedThreadId.load()) {
        // c_str() ends the text at its first 0 byte, so the hook receives the same characters
        // fputs would write.
        if (state.output) state.output(std::string(message.text.c_str()));
        else std::fputs(message.text.c_str(), stdout);
    }
}

// ------------------------------------------------------------------------------------------- process-wide

namespace {
std::once_flag consoleOnce;
FastDelayedConsole* consoleInstance = nullptr;
}  // namespace

void DefaultKelvaronFastDelayedConsole::InitKelvaronFastDelayedConsole() {
    // If the constructor throws, call_once leaves the flag unset and the next caller tries again.
    std::call_once(consoleOnce, [] { consoleInstance = new FastDelayedConsole(); });
}

FastDelayedConsole* DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole() {
    InitKelvaronFastDelayedConsole();
    return consoleInstance;
}

void FastDelayConsoleInit() {
    DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole()->startLocalTry();
}

namespace internal {

// Waits for the closed sentences queued or in progress at the call; open ones are not counted.
// With 5 taken so far and 3 pending the target is 8, and the wait ends once 8 are processed. False
// means that nothing is printing or that the time ran out first.
bool FlushDelayedConsole(FastDelayedConsole& console, int timeoutMs) {
    FastDelayedConsole::Internals& state = DelayedConsoleAccess::of(console);
    if (!state.printing.load()) return false;
    long long target = 0;
    {
        boost::lock_guard<boost::mutex> pendingLock(state.pendingMutex);
        target = state.takenSentences + state.pendingCount;
    }
    boost::unique_lock<boost::mutex> processedLock(state.processedMutex);
    const auto deadline = boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeoutMs);
    while (state.processedSentences.load() < target) {
        if (!state.printing.load()) return false;
        if (state.processedCondition.wait_until(processedLock, deadline) == boost::cv_status::timeout) {
            return state.processedSentences.load() >= target;
        }
    }
    return true;
}

}  // namespace internal
}  // namespace kel
