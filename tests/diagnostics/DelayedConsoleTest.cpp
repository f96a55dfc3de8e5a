// Delayed console: sentences and their guards, whole sentences from many threads, the round-robin visit of the
// queues, filtering, misuse errors and the bounded backlog.
#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/Diagnostics/KelvaronLoggerServer.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"

#include "DiagnosticsTestHelpers.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <map>
#include <sstream>
#include <stdexcept>

namespace {

using kel::ConsoleMessage;
using kel::FastDelayedConsole;
using kel::internal::DelayedConsoleAccess;
using Sentence = FastDelayedConsole::Sentence;

// Shuffles the arguments into the order ConsoleMessage takes. With continues true the sentence
// stays open for further pieces; false makes this piece the closing one. The default importance of
// 1 matters in the threshold test, where it is filtered at threshold 0 and shown at 255.
ConsoleMessage Piece(long long threadId, const std::string& text, bool continues, unsigned char importance = 1) {
    return ConsoleMessage(ConsoleMessage::Default, importance, threadId, text, continues);
}

// Collects what the printing thread writes.
struct Screen {
    // Guards text: the printing thread appends while the test thread reads.
    boost::mutex mutex;
    std::string text;
    // Returns a copy made under the lock, so the caller can compare it at leisure while the
    // printing thread goes on appending.
    std::string Text() {
        boost::lock_guard<boost::mutex> lock(mutex);
        return text;
    }
};

// A console that prints into a Screen. Once started it can never be destroyed (its printing thread runs for
// the rest of the process), so both are deliberately kept alive.
FastDelayedConsole* MakeConsole(std::shared_ptr<Screen>& screen) {
    screen = std::make_shared<Screen>();
    auto* console = new FastDelayedConsole();
    // The lambda gets a shared_ptr of its own. The printing thread outlives the test, so the
    // Screen must not depend on the test's local pointer.
    std::shared_ptr<Screen> target = screen;
    // Installed before any start, so the printing thread finds the output in place from its first
    // sentence on.
    DelayedConsoleAccess::of(*console).output = [target](const std::string& text) {
        boost::lock_guard<boost::mutex> lock(target->mutex);
        target->text += text;
    };
    return console;
}

// Checks both the type and the exact text, because the misuse errors share one type and differ
// only in wording. A missing exception is recorded without stopping the test; an exception not
// derived from std::runtime_error passes through to the caller.
void ExpectRuntimeError(const std::function<void()>& call, const std::string& text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), text);
    }
}

// The key depends on the calling thread, so call it on the very thread whose queue is meant. A
// queue registered under this key is the one that pieces pushed with id -1 from that thread go to.
long long OwnKey() {
    return static_cast<long long>(getThreadId(boost::this_thread::get_id()));
}

TEST(SentenceTest, GuardsAndText) {
    Sentence sentence(Piece(1, "ab", true));
    EXPECT_FALSE(sentence.isClosed());
    // A piece is already there, but an open sentence gives nothing out until its last piece has
    // arrived.
    ExpectRuntimeError([&] { sentence.pop(); }, "pop from unclosed sentence");
    sentence.push(Piece(1, "c\n", false));
    EXPECT_TRUE(sentence.isClosed());
    // Counts pieces, not characters.
    EXPECT_EQ(sentence.size(), 2);
    // Joins the pieces without consuming them and leaves off the final newline; the pops below
    // still return "c\n" unchanged.
    EXPECT_EQ(sentence.GetAsString(), "abc");
    ExpectRuntimeError([&] { sentence.push(Piece(1, "d", false)); }, "pushing to closed sentence");
    EXPECT_EQ(sentence.pop().text, "ab");
    EXPECT_EQ(sentence.pop().text, "c\n");
    // The sentence is still closed here, but both pieces are gone, so the error is a different one
    // from that for an open sentence.
    ExpectRuntimeError([&] { sentence.pop(); }, "pop from empty sentence");

    Sentence moved(Piece(1, "x", true));
    // Moving leaves the source empty. It was open before the move, so the refusal below comes from
    // its emptiness and not from being closed.
    Sentence target(std::move(moved));
    ExpectRuntimeError([&] { moved.push(Piece(1, "y", false)); }, "pushing to empty sentence");

    struct Case {
        std::vector<std::string> pieces;  // the last one closes the sentence
        std::string text;
    };
    // At most one newline is removed, and only from the end of the last piece: "two\n\n" keeps its
    // first one, and "a\n" followed by an empty piece keeps its newline because the last piece has
    // none.
    const Case cases[] = {
        {{"line\n"}, "line"},
        {{"two\n\n"}, "two\n"},
        {{"a\n", ""}, "a\n"},
        {{"no newline"}, "no newline"},
        {{"x", "y", "z\n"}, "xyz"},
    };
    for (const Case& c : cases) {
        // The constructor takes the first piece, so a one-piece case is closed right here and the
        // loop below does not run. For "x", "y", "z\n" the continues flags are true, true, false.
        Sentence built(Piece(1, c.pieces[0], c.pieces.size() > 1));
        for (std::size_t i = 1; i < c.pieces.size(); ++i) built.push(Piece(1, c.pieces[i], i + 1 < c.pieces.size()));
        EXPECT_EQ(built.GetAsString(), c.text);
    }
}

TEST(DelayedConsoleTest, SentencesPushedBeforeTheStartArePrintedWholeAfterIt) {
    std::shared_ptr<Screen> screen;
    FastDelayedConsole* console = MakeConsole(screen);
    console->push(Piece(5001, "first ", true));
    console->push(Piece(5001, "second\n", false));
    console->push(Piece(5001, "never ", true));
    console->push(Piece(5001, "closed", true));
    EXPECT_EQ(console->GetMode(), FastDelayedConsole::None);
    console->startLocal();
    EXPECT_EQ(console->GetMode(), FastDelayedConsole::Local);
    // Succeeds although "never closed" is still pending: flushing waits for complete sentences,
    // not for open ones, which stay queued and unprinted.
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 5000));
    EXPECT_EQ(screen->Text(), "first second\n");
    console->push(Piece(5001, " now\n", false));  // joins the open sentence
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 5000));
    EXPECT_EQ(screen->Text(), "first second\nnever closed now\n");
}

TEST(DelayedConsoleTest, QueuesAreVisitedInTurnOneSentencePerVisit) {
    std::shared_ptr<Screen> screen;
    FastDelayedConsole* console = MakeConsole(screen);
    // Key 200 is registered first and also pushed first in each round, yet A is expected before B:
    // the visit follows ascending keys, -1, 100, 200, and neither registration nor arrival order.
    console->setThreadParams(200, "B:", 0);
    console->setThreadParams(100, "A:", 0);
    for (int i = 1; i <= 3; ++i) {
        console->push(Piece(200, "b" + std::to_string(i) + "\n", false));
        console->push(Piece(100, "a" + std::to_string(i) + "\n", false));
    }
    console->push(Piece(777, "shared\n", false));  // no queue of its own: the shared queue -1, visited first
    // Started only after all the pushes, so every queue is full at the first visit and the printed
    // order does not depend on timing.
    console->startLocal();
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 5000));
    EXPECT_EQ(screen->Text(), "shared\nA:a1\nB:b1\nA:a2\nB:b2\nA:a3\nB:b3\n");
}

TEST(DelayedConsoleTest, MessagesFindTheirQueue) {
    std::shared_ptr<Screen> screen;
    FastDelayedConsole* console = MakeConsole(screen);
    // Must come before the push: without a queue under this key the piece would go to the shared
    // queue and print without "own:".
    console->setThreadParams(OwnKey(), "own:", 0);
    console->push(Piece(-1, "mine\n", false));  // -1: the pushing thread's queue
    console->startLocal();
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 5000));
    // Threads without a queue share -1, so their pieces can form one sentence.
    console->push(Piece(6001, "left ", true));
    console->push(Piece(6002, "right\n", false));
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 5000));
    EXPECT_EQ(screen->Text(), "own:mine\nleft right\n");
}

TEST(DelayedConsoleTest, ThresholdHidingAndForcedThread) {
    std::shared_ptr<Screen> screen;
    FastDelayedConsole* console = MakeConsole(screen);
    console->setThreadParams(100, "P:", 0);
    console->setThreadParams(200, "Q:", 0);
    console->startLocal();

    console->setImportanceThreshold(0);
    console->push(Piece(100, "filtered\n", false));
    // Wait before the threshold is raised again; otherwise the printing thread might meet this
    // message only when 255 already applies, and show it.
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 5000));
    EXPECT_EQ(screen->Text(), "P:");  // the message is consumed, the prefix still printed
    console->setImportanceThreshold(255);

    console->HideConsole();
    // Exempts thread 200 alone from the hiding, so of the next two messages only "forced" appears.
    console->ForceShowThreadConsole(200);
    console->push(Piece(100, "hidden\n", false));
    console->push(Piece(200, "forced\n", false));
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 5000));
    // The "P:" is left over from the filtered message, whose newline was never printed; "forced"
    // simply continues that line, without its own "Q:".
    EXPECT_EQ(screen->Text(), "P:forced\n");  // no prefixes while hidden

    console->ShowConsole();
    console->push(Piece(100, "shown\n", false));
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 5000));
    // "hidden" does not turn up later: a message taken while the console is hidden is consumed,
    // not kept for ShowConsole.
    EXPECT_EQ(screen->Text(), "P:forced\nP:shown\n");
}

TEST(DelayedConsoleTest, StartingTwiceIsRefused) {
    std::shared_ptr<Screen> screen;
    FastDelayedConsole* console = MakeConsole(screen);
    // Starts the console when it is not running yet and quietly does nothing when it is, whereas
    // startLocal throws on a second start.
    console->startLocalTry();
    EXPECT_EQ(console->GetMode(), FastDelayedConsole::Local);
    ExpectRuntimeError([&] { console->startLocal(); }, "starting FastDelayedConsole more than once");
    console->startLocalTry();  // does nothing
    EXPECT_EQ(console->GetMode(), FastDelayedConsole::Local);
    console->push(Piece(1, "still one printer\n", false));
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 5000));
    EXPECT_EQ(screen->Text(), "still one printer\n");
}

TEST(DelayedConsoleTest, ManyThreadsWritingMultiPieceSentencesEachPrintedWhole) {
    std::shared_ptr<Screen> screen;
    FastDelayedConsole* console = MakeConsole(screen);
    console->startLocal();
    const int threads = 8;
    const int sentences = 200;
    boost::thread_group group;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value, since the loop changes it while the threads are running.
        group.create_thread([console, t] {
            const bool ownQueue = t % 2 == 0;  // half with a queue of their own, half ...
            const long long key = ownQueue ? OwnKey() : 9000 + t;
            // Registered from inside the thread, before its first push, so that pieces sent with
            // -1 find this queue. The empty prefix keeps the lines parseable.
            if (ownQueue) console->setThreadParams(key, "", 0);
            for (int n = 0; n < sentences; ++n) {
                const std::string head = "t" + std::to_string(t) + "-" + std::to_string(n) + ":";
                if (ownQueue) {
                    // Four separate pushes are safe from mixing only because no other thread
                    // writes to this queue. In the shared queue, pieces of different threads could
                    // join into one sentence.
                    console->push(Piece(-1, head, true));
                    console->push(Piece(-1, "a", true));
                    console->push(Piece(-1, "b", true));
                    console->push(Piece(-1, "c\n", false));
                } else {
                    // ... half through the shared queue, each sentence in one piece.
                    console->push(Piece(key, head + "abc\n", false));
                }
            }
        });
    }
    // All pushes must be finished before the flush, or the count at the end would be short.
    group.join_all();
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 10000));
    // A missing entry starts at 0, which is also the first sentence number expected of each
    // thread.
    std::map<int, int> nextOfThread;
    std::istringstream lines(screen->Text());
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        int t = -1;
        int n = -1;
        char rest[8] = {};
        // For example "t2-7:abc" gives t = 2, n = 7 and rest "abc". The width 7 leaves room for
        // the terminator in the 8 bytes of rest.
        ASSERT_EQ(std::sscanf(line.c_str(), "t%d-%d:%7s", &t, &n, rest), 3) << line;
        ASSERT_STREQ(rest, "abc") << line;
        // Also catches lost or repeated sentences in the middle, as either breaks the run of
        // numbers.
        EXPECT_EQ(n, nextOfThread[t]) << line;  // each thread's sentences in their order
        nextOfThread[t] = n + 1;
        ++count;
    }
    // Sentences missing from the end of a thread's run leave no gap in the numbers; only the total
    // of 8 * 200 = 1600 shows them.
    EXPECT_EQ(count, threads * sentences);
}

TEST(DelayedConsoleTest, BacklogIsBoundedWhileNothingPrints) {
    std::shared_ptr<Screen> screen;
    FastDelayedConsole* console = MakeConsole(screen);
    const long long limit = FastDelayedConsole::Internals::BacklogLimit;
    const long long extra = 100;
    // The console is not started, so nothing drains the queue and the last 100 pushes each push
    // out one old sentence: s0 to s99 go, s100 becomes the oldest.
    for (long long n = 0; n < limit + extra; ++n) console->push(Piece(42, "s" + std::to_string(n) + "\n", false));
    FastDelayedConsole::Internals& state = DelayedConsoleAccess::of(*console);
    EXPECT_EQ(state.droppedSentences.load(), extra);
    EXPECT_EQ(state.pendingCount, limit);
    // Thread 42 never registered a queue, so the whole backlog sits in the shared one.
    EXPECT_EQ(state.threadQueues.at(-1)->completeSentences, limit);

    console->startLocal();
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 20000));
    const std::string text = screen->Text();
    // rfind with position 0 tests only the start of the text. The newline belongs to the
    // comparison, so that "s100" cannot match a longer number.
    EXPECT_EQ(text.rfind("s" + std::to_string(extra) + "\n", 0), 0u);  // the oldest were dropped
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), limit);
    // Once printing runs nothing is dropped.
    for (int n = 0; n < 100; ++n) console->push(Piece(42, "later\n", false));
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 5000));
    EXPECT_EQ(state.droppedSentences.load(), extra);
}

TEST(DelayedConsoleTest, ConstructionEchoesTheTerminalType) {
    const auto echo = [](const char* term) {
        // A child process keeps the change to TERM away from the other tests and lets the
        // constructor's output be captured.
        return kel::test::RunInChild([term] {
            if (term == nullptr) unsetenv("TERM");
            else setenv("TERM", term, 1);
            // The echo comes from construction alone. Deleting is allowed because this console was
            // never started.
            delete new FastDelayedConsole();
            return 0;
        }).output;
    };
    EXPECT_EQ(echo(nullptr), "\n");
    EXPECT_EQ(echo("xterm-256color"), "xterm-256color\n");
}

TEST(DelayedConsoleTest, FastDelayConsoleInitStartsTheProcessWideConsoleOnce) {
    // Run in a child because the process-wide console, once started, would stay started for every
    // later test.
    kel::test::ExpectPassesInChild([] {
        auto* console = kel::DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole();
        EXPECT_EQ(console, kel::DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole());
        // Fetching the console creates it but does not start it.
        EXPECT_EQ(console->GetMode(), FastDelayedConsole::None);
        kel::FastDelayConsoleInit();
        // The second call must neither throw nor start again, while a direct startLocal on the
        // same console does throw.
        kel::FastDelayConsoleInit();
        EXPECT_EQ(console->GetMode(), FastDelayedConsole::Local);
        ExpectRuntimeError([&] { console->startLocal(); }, "starting FastDelayedConsole more than once");
    });
}

class DelayedConsoleLogTest : public kel::test::TempDirTest {
protected:
    void TearDown() override {
        // The level is static and outlives the fixture, so it is put back before the base class
        // cleans up.
        kel::KelvaronLogger::SetLevel(0);
        TempDirTest::TearDown();
    }
};

TEST_F(DelayedConsoleLogTest, ClosedSentenceIsLoggedInTheWritersScope) {
    std::shared_ptr<Screen> screen;
    FastDelayedConsole* console = MakeConsole(screen);
    kel::KelvaronLogger::SetLevel(1);
    console->push(Piece(1, "no scope, no run\n", false));
    EXPECT_FALSE(boost::filesystem::exists("KelvaronLogFiles"));  // a sentence never starts a log run
    std::string runFolder;
    {
        // The inner block ends this scope before the log is read; the END and ENDLOG lines
        // expected below are there only once it has closed.
        kel::KelvaronLogger scope(1);
        kel::OpenTraceScope(scope, "", "Writer.cpp", "Writer", 1);
        console->push(Piece(1, "first ", true));
        // Closing the sentence is what logs it: both pieces form one line, without the newline,
        // inside the Writer scope. The console is not running, so logging happens on the push and
        // not on printing.
        console->push(Piece(1, "second\n", false));
        runFolder = kel::KelvaronLoggerServer::GetIfAlive()->GetCompletedFolder();
    }
    const auto files = kel::test::FilesIn(runFolder);
    ASSERT_EQ(files.size(), 1u);
    // D stands where NormalizedLogLines replaces values that vary between runs, such as the
    // duration.
    const std::vector<std::string> expected = {"[T][BEGINLOG]", "[T]  [BEGIN]Writer.cpp : Writer(1)",
                                               "[T]    [TAVC]first second (D)",
                                               "[T]  [END]Writer.cpp : Writer(1) Duration: D", "[T][ENDLOG]"};
    EXPECT_EQ(kel::test::NormalizedLogLines(runFolder + "/" + files[0]), expected);
    delete console;  // never started
}

}  // namespace
