// Scope logger and log tree: nothing at level 0, exact line formats, the depth limit, the move to
// CompletedThreads, concurrent threads, the shared error log, archiving that spares live folders, message-only
// loggers and LoadConfig.
#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/Diagnostics/KelvaronLoggerServer.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"
#include "Common/Diagnostics/internal/LiveFolderLock.h"
#include "Common/Diagnostics/internal/PathGeneratorClock.h"

#include "DiagnosticsTestHelpers.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;
using kel::KelvaronLogger;
using kel::test::FilesIn;
using kel::test::NormalizedLogLines;
using Lines = std::vector<std::string>;

// The fixture's clock returns one of these two instants, and the run folders below are their UTC
// date and time: A gives 20240305/070809 and B gives 20240305/140307. Moving the clock from A to B
// between two scopes therefore makes the second log run use a folder of its own.
const std::time_t kInstantA = 1709622489;  // 2024-03-05 07:08:09 UTC
const std::time_t kInstantB = 1709647387;  // 2024-03-05 14:03:07 UTC
// A plain variable, read by whichever thread asks the clock, so a test changes it only while none
// of its other threads is logging. A forked child has its own copy, which a change in the parent
// does not touch.
std::time_t fixedInstant = kInstantA;
std::time_t FixedClock() { return fixedInstant; }

const std::string kRunA = "KelvaronLogFiles/Logs/20240305/070809";
const std::string kRunB = "KelvaronLogFiles/Logs/20240305/140307";

// Key of the calling thread, as it appears in log file names and in error entries. It has to be
// asked for on the thread whose log is being checked.
std::string ThreadKey() {
    return std::to_string(getThreadId(boost::this_thread::get_id()));
}

// Passes a path with folders on purpose: the expected lines show only "Source.cpp", so each test
// that compares lines also checks that the folder part is dropped.
void OpenScope(KelvaronLogger& logger, const std::string& function, int line, const std::string& message = "") {
    kel::OpenTraceScope(logger, message, "src/dir/Source.cpp", function, line);
}

// Gives each test its own working directory, UTC as time zone and the clock at instant A. The time
// zone matters because the expected folder and file names are spelled out in UTC. TearDown puts
// the level back to 0 and takes the clock out before the base class cleans up, so the next test
// starts with logging off; LevelZeroCreatesNothing relies on that and sets no level itself.
class KelvaronLoggerTest : public kel::test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
        fixedInstant = kInstantA;
        kel::internal::SetTimeSourceForTesting(&FixedClock);
    }
    void TearDown() override {
        KelvaronLogger::SetLevel(0);
        kel::internal::SetTimeSourceForTesting(nullptr);
        TempDirTest::TearDown();
    }
};

TEST_F(KelvaronLoggerTest, LevelZeroCreatesNothing) {
    // A leftover of an earlier run acts as a detector: starting a log run would move it to the
    // archive, so finding it in place at the end shows that no run began.
    fs::create_directories("KelvaronLogFiles/Logs/20000101/000000/CompletedThreads");
    std::ofstream("KelvaronLogFiles/Logs/20000101/000000/CompletedThreads/old.txt") << "earlier run";
    for (int level : {0, 1, 5, 10}) {
        KelvaronLogger logger(level);
        EXPECT_FALSE(logger.isActive());
        OpenScope(logger, "Nothing", 1);
        logger.Register("direct", false);
        logger.RegisterERROR("error");
        logger.LogMessage("message");
    }
    {
        TraceScope("traced");
        KelLogger.LogMessage("inside");
    }
    EXPECT_FALSE(KelvaronLogger::isEnabled(1));
    EXPECT_FALSE(kel::KelvaronLoggerServer::GetIfAlive());
    EXPECT_EQ(kel::test::TreeOf("KelvaronLogFiles"), Lines{"Logs/20000101/000000/CompletedThreads/old.txt"});
}

TEST_F(KelvaronLoggerTest, ExactLinesAndIndentation) {
    KelvaronLogger::SetLevel(10);
    // Has to come before the first scope, since the run folder gets its name when the run starts.
    // From here on everything lands below kRunB.
    fixedInstant = kInstantB;
    std::string runningFile;
    {
        KelvaronLogger outer(10);
        ASSERT_TRUE(outer.isActive());
        OpenScope(outer, "Outer", 12);
        {
            KelvaronLogger inner(10);
            OpenScope(inner, "Inner", 34, "note");
            inner.LogMessage("a\nb");
            // While a scope of the thread is open its file is in RunningThreads. The name is kept
            // to check below that the same file, under the same name, moves to CompletedThreads
            // once the outermost scope ends.
            const Lines running = FilesIn(kRunB + "/RunningThreads");
            ASSERT_EQ(running.size(), 1u);
            runningFile = running[0];
        }
        outer.LogMessage("x");
    }
    EXPECT_EQ(FilesIn(kRunB + "/RunningThreads"), Lines{});
    ASSERT_EQ(FilesIn(kRunB + "/CompletedThreads"), Lines{runningFile});
    // The file is named after the thread's first scope, Outer, and not after Inner. The prefix
    // holds the time of the run and a running number, which is left open here because earlier logs
    // of the process may have raised it.
    const std::regex name(R"(\[140307-[0-9]+\]Outer\()" + ThreadKey() + R"(\)\.txt)");
    EXPECT_TRUE(std::regex_match(runningFile, name)) << runningFile;

    // A scope at depth d is indented by 2 * d blanks and its messages by two more: Inner is at
    // depth 2, so its lines have 4 blanks and "a" has 6. Further lines of one message get another
    // two, so "b" has 8, and only the last line of a message carries the duration.
    const Lines expected = {
        "[T][BEGINLOG]",
        "[T]  [BEGIN]Source.cpp : Outer(12)",
        "[T]    [BEGIN]Source.cpp : Inner(34): note",
        "[T]      a",
        "[T]        b (D)",
        "[T]    [END]Source.cpp : Inner(34) Duration: D",
        "[T]    x (D)",
        "[T]  [END]Source.cpp : Outer(12) Duration: D",
        "[T][ENDLOG]",
    };
    EXPECT_EQ(NormalizedLogLines(kRunB + "/CompletedThreads/" + runningFile), expected);
}

TEST_F(KelvaronLoggerTest, TimePrefixIsSecondsSinceTheRunBegan) {
    KelvaronLogger::SetLevel(10);
    {
        // Without this scope the run would begin with the Late thread, and its prefix would start
        // near zero. The clock of the fixture stands still, so the elapsed time cannot come from
        // there either.
        KelvaronLogger keeper(10);  // starts the run
        OpenScope(keeper, "Keeper", 1);
        Sleep(250);
        boost::thread([] {
            KelvaronLogger first(10);
            OpenScope(first, "Late", 2);
        }).join();
    }
    Lines files = FilesIn(kRunA + "/CompletedThreads");
    ASSERT_EQ(files.size(), 2u);
    // The names differ in their running number and function, so the file is found by its function
    // name and not by its place in the list.
    const std::string late = files[0].find("Late") != std::string::npos ? files[0] : files[1];
    const Lines lines = kel::test::SplitLines(kel::test::ReadFile(kRunA + "/CompletedThreads/" + late));
    ASSERT_GE(lines.size(), 2u);
    // Accepts 0.250000 to 0.299999 seconds: the 250 ms slept after the run began, plus up to 50 ms
    // for starting the thread. The number is padded with blanks to eight characters before the
    // point.
    const std::regex beginLog(R"(\[ {7}0\.2[5-9][0-9]{4}\]\[BEGINLOG\])");
    const std::regex begin(R"(\[ {7}0\.2[5-9][0-9]{4}\]  \[BEGIN\]Source\.cpp : Late\(2\))");
    EXPECT_TRUE(std::regex_match(lines[0], beginLog)) << lines[0];
    EXPECT_TRUE(std::regex_match(lines[1], begin)) << lines[1];
}

// Each logger stays on the stack while the deeper calls run, so at the bottom 16 loggers are alive
// on one thread, one more than the log accepts.
void Nest(int depth) {
    KelvaronLogger logger(10);
    OpenScope(logger, "Nest", depth);
    logger.LogMessage("depth " + std::to_string(depth));
    if (depth < 16) Nest(depth + 1);
}

TEST_F(KelvaronLoggerTest, FifteenScopesDeepAtMost) {
    KelvaronLogger::SetLevel(10);
    Nest(1);
    const Lines files = FilesIn(kRunA + "/CompletedThreads");
    ASSERT_EQ(files.size(), 1u);
    const Lines lines = NormalizedLogLines(kRunA + "/CompletedThreads/" + files[0]);
    int begins = 0;
    int ends = 0;
    for (const std::string& line : lines) {
        begins += line.find("[BEGIN]") != std::string::npos;
        ends += line.find("[END]") != std::string::npos;
    }
    // Equal counts show that the refused scope wrote no [END] either, which would have closed a
    // scope that is not its own. A message at depth d has 2 * (d + 1) blanks, hence the 32 blanks
    // for depth 15 below.
    EXPECT_EQ(begins, 15);
    EXPECT_EQ(ends, 15);
    // The 16th scope is not registered, so its message goes nowhere, and the 15th scope is intact.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[T]" + std::string(32, ' ') + "depth 15 (D)"), 1);
    EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.find("depth 16") != std::string::npos; }),
              lines.end());
}

TEST_F(KelvaronLoggerTest, ScopesEndingOneAfterTheOtherGiveTwoFilesWithConsecutiveNumbers) {
    KelvaronLogger::SetLevel(10);
    { KelvaronLogger first(10); OpenScope(first, "First", 1); }
    { KelvaronLogger second(10); OpenScope(second, "Second", 2); }
    // Each run archives the one before, so collect both from wherever they ended up.
    const Lines archived = FilesIn("KelvaronLogFiles/old/Logs/20240305/070809/CompletedThreads");
    // The clock stands still, so both runs have the same folder name, and the first file may be
    // found in the archive or in the current folder. Only the sum of the two lists is certain.
    const Lines current = FilesIn(kRunA + "/CompletedThreads");
    ASSERT_EQ(archived.size() + current.size(), 2u);
    Lines all = archived;
    all.insert(all.end(), current.begin(), current.end());
    // Puts the file of the first scope in front, so that the numbers are compared in the order the
    // scopes were opened.
    if (all[0].find("First") == std::string::npos) std::swap(all[0], all[1]);
    std::smatch first;
    std::smatch second;
    const std::regex number(R"(\[070809-([0-9]+)\](First|Second)\([0-9]+\)\.txt)");
    ASSERT_TRUE(std::regex_match(all[0], first, number)) << all[0];
    ASSERT_TRUE(std::regex_match(all[1], second, number)) << all[1];
    // The running number belongs to the process and not to the run: it goes on counting although
    // the first scope had ended before the second began.
    EXPECT_EQ(std::stoi(second[1]), std::stoi(first[1]) + 1);
}

TEST_F(KelvaronLoggerTest, FunctionNamesAreMadeSafeForFileNames) {
    KelvaronLogger::SetLevel(10);
    { KelvaronLogger logger(10); OpenScope(logger, "Command<int>::Call", 5); }
    const Lines files = FilesIn(kRunA + "/CompletedThreads");
    ASSERT_EQ(files.size(), 1u);
    // Angle brackets become round ones and each colon becomes "#", so "Command<int>::Call" turns
    // into "Command(int)##Call". The leading "]" ties the match to the start of the function name,
    // right after the number.
    EXPECT_NE(files[0].find("]Command(int)##Call(" + ThreadKey() + ").txt"), std::string::npos) << files[0];
}

TEST_F(KelvaronLoggerTest, ThreadStartingWithARootLoggerWritesNowhere) {
    KelvaronLogger::SetLevel(10);
    // A thread of its own, because a level 0 logger that comes first silences the whole thread it
    // lives on, including the active-level scope opened after it.
    boost::thread([] {
        KelvaronLogger root(0);
        KelvaronLogger scope(10);
        OpenScope(scope, "Hidden", 1);
        scope.LogMessage("lost");
    }).join();
    // FilesIn also returns nothing for a missing folder, so this checks only that no file was
    // written, not whether a run folder was made.
    EXPECT_EQ(FilesIn(kRunA + "/RunningThreads"), Lines{});
    EXPECT_EQ(FilesIn(kRunA + "/CompletedThreads"), Lines{});
}

TEST_F(KelvaronLoggerTest, LevelFiveLogsWarningsButNotTraces) {
    KelvaronLogger::SetLevel(5);
    {
        // A logger above the current level is merely inactive. Unlike a level 0 logger at the
        // start of a thread, it does not silence the ones after it, so the warning below still
        // becomes the outermost scope of the file.
        KelvaronLogger trace(10);
        EXPECT_FALSE(trace.isActive());
        KelvaronLogger warning(5);
        ASSERT_TRUE(warning.isActive());
        OpenScope(warning, "Warned", 9, "careful");
    }
    const Lines files = FilesIn(kRunA + "/CompletedThreads");
    ASSERT_EQ(files.size(), 1u);
    const Lines expected = {"[T][BEGINLOG]", "[T]  [BEGIN]Source.cpp : Warned(9): careful",
                            "[T]  [END]Source.cpp : Warned(9) Duration: D", "[T][ENDLOG]"};
    EXPECT_EQ(NormalizedLogLines(kRunA + "/CompletedThreads/" + files[0]), expected);
}

// Checks that a thread log is a well-nested tree: every [END] closes the innermost open [BEGIN], and every line is
// indented by its depth.
void ExpectWellNested(const std::string& path, int expectedScopes) {
    const Lines lines = NormalizedLogLines(path);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "[T][BEGINLOG]");
    EXPECT_EQ(lines.back(), "[T][ENDLOG]");
    std::vector<std::string> open;
    int scopes = 0;
    for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Normalizing leaves "[T]", three characters, in front of the blanks, so the position of
        // the first other character less 3 is the indentation.
        const std::size_t blanks = line.find_first_not_of(' ', 3) - 3;
        const std::string body = line.substr(3 + blanks);
        if (body.rfind("[BEGIN]", 0) == 0) {
            // Keeps the text from behind "[BEGIN]" up to and including the first ")". In
            // "[BEGIN]Source.cpp : A(3)" the bracket is at index 23, so 23 - 6 = 17 characters are
            // taken: "Source.cpp : A(3)". A message after it is left out, which lets the [END]
            // line compare equal although it ends in a duration.
            open.push_back(body.substr(7, body.find(')') - 6));
            ++scopes;
            EXPECT_EQ(blanks, 2 * open.size()) << line;
        } else if (body.rfind("[END]", 0) == 0) {
            // Has to stop the check here, because back() and pop_back() below are undefined on an
            // empty vector.
            ASSERT_FALSE(open.empty()) << line;
            EXPECT_EQ(body.substr(5, body.find(')') - 4), open.back()) << line;
            EXPECT_EQ(blanks, 2 * open.size()) << line;
            open.pop_back();
        } else {
            // A message stands one level below the innermost open scope: with two scopes open it
            // has 2 * 3 = 6 blanks.
            EXPECT_EQ(blanks, 2 * (open.size() + 1)) << line;
        }
    }
    EXPECT_TRUE(open.empty());
    EXPECT_EQ(scopes, expectedScopes);
}

TEST_F(KelvaronLoggerTest, ConcurrentThreadsEachGetTheirOwnWellNestedFile) {
    KelvaronLogger::SetLevel(10);
    const int threads = 6;
    const int rounds = 30;
    {
        // If the run could end between two workers, the next one would start a new run and archive
        // the files already completed, and the count below would not hold.
        KelvaronLogger keeper(10);  // keeps one run alive for all threads
        OpenScope(keeper, "Keeper", 1);
        boost::thread_group group;
        for (int t = 0; t < threads; ++t) {
            group.create_thread([t] {
                KelvaronLogger worker(10);
                OpenScope(worker, "Worker" + std::to_string(t), t);
                for (int round = 0; round < rounds; ++round) {
                    KelvaronLogger a(10);
                    OpenScope(a, "A", round);
                    KelvaronLogger b(10);
                    OpenScope(b, "B", round);
                    b.LogMessage("in b");
                    { KelvaronLogger c(10); OpenScope(c, "C", round); }
                    // Logged while b is still open, so the message belongs under B and not under
                    // A: Worker, A and B are open, which makes 8 blanks. At the end of the round b
                    // is destroyed before a, which keeps the [END] lines nested.
                    a.LogMessage("in a");
                }
            });
        }
        group.join_all();
    }
    const Lines files = FilesIn(kRunA + "/CompletedThreads");
    ASSERT_EQ(files.size(), static_cast<std::size_t>(threads + 1));
    int workers = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        if (file.find("Worker") == std::string::npos) continue;
        ++workers;
        // One Worker scope plus A, B and C in each of the 30 rounds: 91 scopes.
        ExpectWellNested(kRunA + "/CompletedThreads/" + file, 1 + 3 * rounds);
    }
    EXPECT_EQ(workers, threads);
}

TEST_F(KelvaronLoggerTest, ErrorLogEntries) {
    KelvaronLogger::SetLevel(1);
    {
        // No file name or line is set, so the entry has an empty file part and the line -1. The
        // error log is shared by all threads: its file name has 0 where a thread log has the
        // thread's key, and the sender's key goes into the entry itself.
        KelvaronLogger error(1);
        error.AddFunctionName("Failing");
        error.RegisterERROR("went wrong");
    }
    const Lines files = FilesIn(kRunA + "/CompletedThreads");
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(0 - ERROR - \[070809-[0-9]+\]Failing\(0\)\.txt)")))
        << files[0];
    const Lines expected = {"[T][BEGINLOG]", "[T]  [BEGIN] : Failing(-1): went wrong SenderThread: " + ThreadKey(),
                            "[T]  [END] : Failing(-1) Duration: D", "[T][ENDLOG]"};
    EXPECT_EQ(NormalizedLogLines(kRunA + "/CompletedThreads/" + files[0]), expected);
}

TEST_F(KelvaronLoggerTest, ManyThreadsReportingErrorsAtOnceShareTheErrorLogSafely) {
    KelvaronLogger::SetLevel(1);
    const int threads = 4;
    const int reports = 100;
    {
        // Keeps one run open while the threads report. It writes an ordinary thread log, which the
        // loop below skips because its name lacks the error prefix.
        KelvaronLogger keeper(1);
        OpenScope(keeper, "Keeper", 1);
        boost::thread_group group;
        for (int t = 0; t < threads; ++t) {
            group.create_thread([] {
                for (int i = 0; i < reports; ++i) {
                    KelvaronLogger error(1);
                    error.AddFunctionName("Racing");
                    error.RegisterERROR("report");
                    error.LogMessage("detail");
                }
            });
        }
        group.join_all();
    }
    // Counts over every error log of the run, so the sums hold whether the 400 reports share one
    // file or are spread over several. Entries of different threads may interleave, so only their
    // number is checked, not their nesting.
    int begins = 0;
    int ends = 0;
    for (const std::string& file : FilesIn(kRunA + "/CompletedThreads")) {
        if (file.rfind("0 - ERROR - ", 0) != 0) continue;
        for (const std::string& line : NormalizedLogLines(kRunA + "/CompletedThreads/" + file)) {
            begins += line.find("[BEGIN] : Racing(-1): report SenderThread: ") != std::string::npos;
            ends += line.find("[END] : Racing(-1) Duration: D") != std::string::npos;
        }
    }
    EXPECT_EQ(begins, threads * reports);
    EXPECT_EQ(ends, threads * reports);
    EXPECT_EQ(FilesIn(kRunA + "/RunningThreads"), Lines{});
}

TEST_F(KelvaronLoggerTest, NewRunArchivesTheFinishedOneKeepingRelativePaths) {
    KelvaronLogger::SetLevel(10);
    { KelvaronLogger first(10); OpenScope(first, "First", 1); }
    const Lines firstFiles = FilesIn(kRunA + "/CompletedThreads");
    ASSERT_EQ(firstFiles.size(), 1u);
    // A file already standing at the archive path must be replaced: the check further down expects
    // the content of the first run there and not this stale text.
    const std::string archived = "KelvaronLogFiles/old/Logs/20240305/070809/CompletedThreads/" + firstFiles[0];
    fs::create_directories(fs::path(archived).parent_path());
    std::ofstream(archived) << "stale copy of the same path";
    // No process holds this run, so its RunningThreads folder is archived like a finished one.
    fs::create_directories("KelvaronLogFiles/Logs/19991231/235959/RunningThreads");
    std::ofstream("KelvaronLogFiles/Logs/19991231/235959/RunningThreads/crashed.txt") << "left by a dead process";

    fixedInstant = kInstantB;
    { KelvaronLogger second(10); OpenScope(second, "Second", 2); }

    EXPECT_EQ(kel::test::TreeOf("KelvaronLogFiles/Logs").size(), 1u);
    EXPECT_EQ(FilesIn(kRunB + "/CompletedThreads").size(), 1u);
    EXPECT_NE(kel::test::ReadFile(archived).find("[BEGIN]Source.cpp : First(1)"), std::string::npos);
    EXPECT_EQ(kel::test::ReadFile("KelvaronLogFiles/old/Logs/19991231/235959/RunningThreads/crashed.txt"),
              "left by a dead process");
}

TEST_F(KelvaronLoggerTest, NewRunLeavesTheRunOfAnotherLiveProcessAlone) {
    // Two pipes make the order certain: the child reports that its scope is open, the parent then
    // makes its own run, and only after that is the child told to finish. They are created before
    // the fork so that both processes have them.
    int toParent[2];
    int toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    const pid_t child = fork();
    if (child == 0) {
        // The other process: its run is at instant A and stays open until the parent says so.
        KelvaronLogger::SetLevel(10);
        int code = 0;
        {
            KelvaronLogger scope(10);
            OpenScope(scope, "OtherProcess", 1);
            char signal = 'r';
            code |= write(toParent[1], &signal, 1) != 1;
            code |= read(toChild[0], &signal, 1) != 1;
            scope.LogMessage("still writing");
        }
        // Leaves without running the test framework's exit code, which the child inherited from
        // the parent. The scope has to be closed in the block above, since _exit runs no
        // destructors and the log would never be completed.
        _exit(code);
    }
    char signal = 0;
    ASSERT_EQ(read(toParent[0], &signal, 1), 1);
    const Lines running = FilesIn(kRunA + "/RunningThreads");
    ASSERT_EQ(running.size(), 1u);

    KelvaronLogger::SetLevel(10);
    // Changes only the parent's clock; the child's run is already open at instant A.
    fixedInstant = kInstantB;
    { KelvaronLogger own(10); OpenScope(own, "Own", 2); }
    EXPECT_EQ(FilesIn(kRunA + "/RunningThreads"), running);  // neither moved nor deleted
    EXPECT_FALSE(fs::exists("KelvaronLogFiles/old/Logs/20240305/070809"));

    ASSERT_EQ(write(toChild[1], &signal, 1), 1);
    int status = 0;
    // Waiting for the child's exit comes before looking for its completed file, because the move
    // happens when its scope closes.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(FilesIn(kRunA + "/CompletedThreads"), running);
    EXPECT_NE(kel::test::ReadFile(kRunA + "/CompletedThreads/" + running[0]).find("still writing"),
              std::string::npos);
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]}) close(fd);
}

TEST_F(KelvaronLoggerTest, AFolderBeingArchivedCanBeMarkedOnlyOnceItIsMadeAgain) {
    namespace internal = kel::internal;
    fs::create_directories("run");
    // A mark of 0 or more means the folder was taken, a negative one that it was refused. The
    // second attempt is refused even though it comes from the same process.
    const internal::FolderMark claim = internal::ClaimIdleFolder("run");  // an archiving run takes it
    ASSERT_GE(claim, 0);
    EXPECT_LT(internal::ClaimIdleFolder("run"), 0);
    std::atomic<internal::FolderMark> mark{-1};
    std::atomic<bool> marked{false};
    boost::thread writer([&] {
        mark = internal::CreateAndLockFolder("run");  // a process starting to write there
        marked = true;
    });
    Sleep(100);
    EXPECT_FALSE(marked.load());  // waits while the folder is archived
    // The folder goes while the claim is still held. Released first, the waiting writer could get
    // its mark on the folder that is about to disappear and would then write into nothing.
    fs::remove("run");
    internal::UnlockFolder(claim);
    writer.join();
    ASSERT_GE(mark.load(), 0);
    EXPECT_TRUE(internal::IsMarkOn(mark, "run"));  // on the folder made again, not on the archived one
    EXPECT_LT(internal::ClaimIdleFolder("run"), 0);  // and no archiving run can take it now
    // Once the writer's mark is released the folder counts as idle again and can be claimed.
    internal::UnlockFolder(mark);
    const internal::FolderMark idle = internal::ClaimIdleFolder("run");
    EXPECT_GE(idle, 0);
    internal::UnlockFolder(idle);
}

TEST_F(KelvaronLoggerTest, MessageOnlyLoggerUsesALiveRunAndNeverStartsOne) {
    KelvaronLogger::SetLevel(1);
    {
        // The flag true makes a logger message-only: it opens no scope. With no run alive its text
        // is dropped, and not even the log folder is created.
        KelvaronLogger messageOnly(1);
        messageOnly.Register("nobody listens", true);
    }
    EXPECT_FALSE(fs::exists("KelvaronLogFiles"));

    {
        KelvaronLogger scope(1);
        OpenScope(scope, "Listening", 3);
        // Message-only text joins the open scope when the logger names the same function or none
        // at all; with another function's name it is dropped. What is accepted appears as a plain
        // message line, without [BEGIN] and [END].
        KelvaronLogger sameFunction(1);
        sameFunction.AddFunctionName("Listening");
        sameFunction.Register("heard", true);
        KelvaronLogger otherFunction(1);
        otherFunction.AddFunctionName("Elsewhere");
        otherFunction.Register("dropped", true);
        KelvaronLogger anonymous(1);
        anonymous.Register("heard too", true);
    }
    const Lines files = FilesIn(kRunA + "/CompletedThreads");
    ASSERT_EQ(files.size(), 1u);
    const Lines expected = {"[T][BEGINLOG]", "[T]  [BEGIN]Source.cpp : Listening(3)", "[T]    heard (D)",
                            "[T]    heard too (D)", "[T]  [END]Source.cpp : Listening(3) Duration: D",
                            "[T][ENDLOG]"};
    EXPECT_EQ(NormalizedLogLines(kRunA + "/CompletedThreads/" + files[0]), expected);
}

TEST_F(KelvaronLoggerTest, RunFolderTakesItsDateAndTimeFromOneClockReading) {
    // Static so that the lambda needs no capture: only a lambda without captures converts to a
    // plain function pointer, like the &FixedClock passed in SetUp.
    static std::time_t next;
    next = 1704067199;  // 2023-12-31 23:59:59, one second later per reading
    kel::internal::SetTimeSourceForTesting([] { return next++; });
    KelvaronLogger::SetLevel(10);
    std::string runFolder;
    {
        KelvaronLogger scope(10);
        OpenScope(scope, "Midnight", 1);
        // Asked for while the scope is open, since the scope is what keeps the run alive.
        runFolder = kel::KelvaronLoggerServer::GetIfAlive()->GetRunFolder();
    }
    // The second reading would already be 2024-01-01 00:00:00, so taking date and time from
    // separate readings would give a folder such as 20231231/000000, a day off.
    EXPECT_EQ(runFolder, WorkDir() + "/KelvaronLogFiles/Logs/20231231/235959");
}

TEST_F(KelvaronLoggerTest, LoadConfigCases) {
    struct Case {
        const char* name;
        const char* content;  // nullptr: no file
        bool makeFolder;
        bool expectedResult;
        int expectedLevel;  // the level starts at 3
        const char* expectedContent;
    };
    // An existing file counts as loaded even when it holds no number, and the level becomes 0. A
    // missing file leaves the level alone and is created with "0", but only if its folder is
    // there.
    const Case cases[] = {
        {"level ten", "10\n", true, true, 10, "10\n"},
        {"not a number", "ten", true, true, 0, "ten"},
        {"empty", "", true, true, 0, ""},
        {"missing file", nullptr, true, false, 3, "0\n"},
        {"missing folder", nullptr, false, false, 3, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("KelvaronLogFiles");
        if (c.makeFolder) fs::create_directories("KelvaronLogFiles");
        if (c.content != nullptr) std::ofstream("KelvaronLogFiles/LogConfig.txt") << c.content;
        // Starts from 3, a value that no file here sets, so an unchanged level can be told from
        // one that was loaded.
        KelvaronLogger::SetLevel(3);
        EXPECT_EQ(KelvaronLogger::LoadConfig(""), c.expectedResult);
        EXPECT_EQ(KelvaronLogger::GetLevel(), c.expectedLevel);
        if (c.expectedContent == nullptr) {
            EXPECT_FALSE(fs::exists("KelvaronLogFiles/LogConfig.txt"));
        } else {
            EXPECT_EQ(kel::test::ReadFile("KelvaronLogFiles/LogConfig.txt"), c.expectedContent);
        }
    }
    std::ofstream("custom.cfg") << "5";
    EXPECT_TRUE(KelvaronLogger::LoadConfig("custom.cfg"));
    EXPECT_EQ(KelvaronLogger::GetLevel(), 5);
    // At level 5 the levels up to 5 are enabled and 10 is not; 0 does not count as enabled
    // although it is lower.
    EXPECT_TRUE(KelvaronLogger::isEnabled(5));
    EXPECT_FALSE(KelvaronLogger::isEnabled(10));
    EXPECT_FALSE(KelvaronLogger::isEnabled(0));
}

}  // namespace

namespace {

const char* const kUnwritableWarning = "The log files cannot be written below KelvaronLogFiles";

std::size_t Occurrences(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

}  // namespace

// A file standing where the log tree belongs: every logger operation and report returns normally, the loggers
// write no file anywhere, and the console says so once for the whole process, however many runs try.
TEST_F(KelvaronLoggerTest, UnwritableLogTreeThrowsNowhereAndWarnsOnce) {
    std::ofstream("KelvaronLogFiles") << "in the way";
    // A child process, because the warning is given once per process and an earlier test may have
    // used it up. It also lets the parent read everything the console printed.
    const kel::test::ChildResult child = kel::test::RunInChild([] {
        kel::FastDelayConsoleInit();  // the warning reaches standard output
        KelvaronLogger::SetLevel(10);
        int failures = 0;
        for (int run = 0; run < 3; ++run) {  // each burst starts a new log run
            try {
                KelvaronLogger root(0);
                KelvaronLogger scope(10);
                scope.AddFileName(__FILE__);
                scope.AddFunctionName("Scope");
                scope.Register("message", false);
                scope.LogMessage("inside");
                KelvaronLogger error(1);
                error.RegisterERROR("error");
                KelvaronLogger messageOnly(1);
                messageOnly.Register("[TAVC]sentence", true);
                TraceScope("traced");
                KelLogger.LogMessage("traced message");
                ReportWarning("a warning survives");
                // Having nowhere to write must not turn the scope inactive. The child ends with 1
                // when something was thrown and with 2 when a scope was inactive, so the exit code
                // tells the two apart.
                if (!scope.isActive()) ++failures;
            } catch (...) {
                return 1;
            }
        }
        // The console prints later than it is written to, so its queue is emptied first and the
        // stdio buffer after it. The other way round, the last lines could miss the captured
        // output.
        kel::internal::FlushDelayedConsole(*kel::DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole(), 5000);
        std::fflush(stdout);
        return failures == 0 ? 0 : 2;
    });
    ASSERT_TRUE(child.exited) << child.output;
    EXPECT_EQ(child.exitCode, 0) << child.output;
    EXPECT_EQ(Occurrences(child.output, kUnwritableWarning), 1u) << child.output;
    EXPECT_EQ(Occurrences(child.output, "a warning survives"), 3u) << child.output;
    EXPECT_TRUE(fs::is_regular_file("KelvaronLogFiles"));
    EXPECT_EQ(kel::test::TreeOf("."), Lines{"KelvaronLogFiles"}) << "no log file lands anywhere else";
}
