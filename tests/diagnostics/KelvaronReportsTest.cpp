// Report steps: the exception block reaches the console log, the logs and the screen before SIGABRT; the error
// log at level 1; warnings at level 5; traced scopes with the caller's own location.
#include "Common/Diagnostics/KelvaronReports.h"

#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronLoggerServer.h"
#include "Common/Diagnostics/internal/PathGeneratorClock.h"
#include "Common/FileSystemBase/FileManager.h"

#include "DiagnosticsTestHelpers.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <csignal>

namespace {

using kel::test::FilesIn;
using kel::test::TempDirTest;
using Lines = std::vector<std::string>;

using kel::test::UseNoonUtc;

// These paths are relative, so they resolve against the directory the test process runs in, here
// the temporary one of the fixture.
const std::string kConsoleLog = kel::test::kNoonConsoleLog;
// The folder is named by date and then by time of the run, so it matches only while the child's
// clock is pinned by UseNoonUtc to 12:00:07 on 1 January 2024.
const std::string kRun = "KelvaronLogFiles/Logs/20240101/120007";
// The block itself ends in two line ends, and the console log adds one more after it, which is why
// the tests that read that log expect three. The leading tag is kept in the log files but dropped
// on standard error.
const std::string kBlock =
    "[rgbi1001]Exception: boom\nFile: /src/dir/Thing.cpp\nFunction: DoThing\nLine: 42\n\n";

// The abort tests call this in the parent and compare it with names and lines written by the
// child, so they rely on the main thread having the same id in both processes.
std::string ThreadKey() {
    return std::to_string(getThreadId(boost::this_thread::get_id()));
}

// Reports "boom" from DoThing at /src/dir/Thing.cpp:42 in a child at the given level; the child must abort.
kel::test::ChildResult ReportExceptionInChild(int level, bool printing) {
    // The clock and the level are set before the report because both shape what it writes. The
    // return value is reached only if the report comes back, and ExpectAborted then fails because
    // no signal ended the child.
    return kel::test::RunInChild([level, printing] {
        UseNoonUtc();
        kel::KelvaronLogger::SetLevel(level);
        if (printing) kel::FastDelayConsoleInit();
        kel::ReportExceptionAt("boom", "/src/dir/Thing.cpp", "DoThing", 42);
        return 0;
    });
}

// A hang, a normal exit and a wrong signal are checked apart, and none of the checks stops the
// others, so a failure shows which of them happened.
void ExpectAborted(const kel::test::ChildResult& result) {
    EXPECT_FALSE(result.timedOut);
    EXPECT_TRUE(result.signaled) << result.output;
    EXPECT_EQ(result.signal, SIGABRT);
}

TEST(ReportBlockTest, Layout) {
    EXPECT_EQ(kel::MakeReportBlock("Exception", "boom", "/src/dir/Thing.cpp", "DoThing", 42), kBlock);
    // A line number of -1 is printed as it stands; it is not left out or replaced.
    EXPECT_EQ(kel::MakeReportBlock("Warning", "w", "f", "g", -1),
              "[rgbi1001]Warning: w\nFile: f\nFunction: g\nLine: -1\n\n");
}

TEST_F(TempDirTest, ExceptionWithLoggingOffEndsWithTheBlockInTheConsoleLog) {
    const auto result = ReportExceptionInChild(0, false);
    ExpectAborted(result);
    EXPECT_EQ(kel::test::ReadFile(kConsoleLog), "[12:00:07] " + kBlock + "\n");
    // At level 0 the console log is still written, but the folder for thread logs must not even be
    // created.
    EXPECT_FALSE(boost::filesystem::exists("KelvaronLogFiles/Logs"));
    // Nothing prints the console, so the block goes to standard error, without its colour tag (after the
    // terminal-type line that the delayed console writes when it is made).
    const std::string shown = "[12:00:07] Exception: boom\nFile: /src/dir/Thing.cpp\nFunction: DoThing\nLine: 42\n\n\n";
    // The sizes are unsigned, so with a shorter output the subtraction below would wrap round to a
    // huge offset and substr would throw; the ASSERT ends the test first.
    ASSERT_GE(result.output.size(), shown.size());
    EXPECT_EQ(result.output.substr(result.output.size() - shown.size()), shown);
}

TEST_F(TempDirTest, ExceptionIsPrintedBeforeTheProcessEnds) {
    const auto result = ReportExceptionInChild(0, true);
    ExpectAborted(result);
    const std::string shown = "[12:00:07] Exception: boom\nFile: /src/dir/Thing.cpp\nFunction: DoThing\nLine: 42\n\n\n";
    // The printing thread shows it (after the terminal-type line of the console's start); shown once.
    ASSERT_GE(result.output.size(), shown.size());
    EXPECT_EQ(result.output.substr(result.output.size() - shown.size()), shown);
    // find gives the first match. If the text had been printed twice, the first match would lie
    // before the tail position and this would fail.
    EXPECT_EQ(result.output.find(shown), result.output.size() - shown.size());
}

TEST_F(TempDirTest, ExceptionAtLevelOneWritesTheErrorLogAndTheThreadLog) {
    ExpectAborted(ReportExceptionInChild(1, false));
    // The thread logs are looked up under CompletedThreads although the process aborts, so both
    // must have been closed and moved there before SIGABRT is raised.
    EXPECT_EQ(kel::test::ReadFile(kConsoleLog), "[12:00:07] " + kBlock + "\n");
    const Lines files = FilesIn(kRun + "/CompletedThreads");
    ASSERT_EQ(files.size(), 2u) << ::testing::PrintToString(FilesIn(kRun + "/RunningThreads"));
    // The file numbers count every thread log of the process: the error log comes first, the thread log next.
    std::smatch errorName;
    std::smatch threadName;
    // The indexes rely on name order: '0' sorts before '[', so the error log is files[0]. Its name
    // carries 0 in brackets where the thread log carries the thread's id.
    ASSERT_TRUE(std::regex_match(files[0], errorName, std::regex(R"(0 - ERROR - \[120007-([0-9]+)\]DoThing\(0\)\.txt)")))
        << files[0];
    ASSERT_TRUE(std::regex_match(files[1], threadName,
                                 std::regex(R"(\[120007-([0-9]+)\]DoThing\()" + ThreadKey() + R"(\)\.txt)")))
        << files[1];
    // With error log number 4, for example, the thread log must have number 5; the start value is
    // left open because only the step matters.
    EXPECT_EQ(std::stoi(threadName[1]), std::stoi(errorName[1]) + 1);

    // The block keeps its own line ends inside the "[BEGIN]" line.
    const Lines errorLog = kel::test::NormalizedLogLines(kRun + "/CompletedThreads/" + files[0]);
    // Normalizing puts T for the time stamps and D for the durations, which differ from run to
    // run. This scope has no file name and line -1, so the real location appears only in the
    // block's text, and SenderThread names the thread that reported. The block's two final line
    // ends give the empty line and put SenderThread on a new line.
    const Lines expectedError = {"[T][BEGINLOG]",
                                 "[T]  [BEGIN] : DoThing(-1): [rgbi1001]Exception: boom",
                                 "File: /src/dir/Thing.cpp",
                                 "Function: DoThing",
                                 "Line: 42",
                                 "",
                                 " SenderThread: " + ThreadKey(),
                                 "[T]  [END] : DoThing(-1) Duration: D",
                                 "[T][ENDLOG]"};
    EXPECT_EQ(errorLog, expectedError);
    const Lines threadLog = kel::test::NormalizedLogLines(kRun + "/CompletedThreads/" + files[1]);
    // The thread log takes the location from the report and holds the bare message, not the whole
    // block.
    const Lines expectedThread = {"[T][BEGINLOG]", "[T]  [BEGIN]Thing.cpp : DoThing(42): boom",
                                  "[T]  [END]Thing.cpp : DoThing(42) Duration: D", "[T][ENDLOG]"};
    EXPECT_EQ(threadLog, expectedThread);
}

TEST_F(TempDirTest, ExceptionAtLevelTenAlsoLogsTheWholeBlockAsAScope) {
    ExpectAborted(ReportExceptionInChild(10, false));
    const Lines files = FilesIn(kRun + "/CompletedThreads");
    ASSERT_EQ(files.size(), 3u);
    std::string all;
    // The files are searched as one text, so the test does not depend on which file holds which
    // entry. They are read raw because kBlock spans several lines.
    for (const std::string& file : files) all += kel::test::ReadFile(kRun + "/CompletedThreads/" + file);
    EXPECT_NE(all.find("[BEGIN]Thing.cpp : DoThing(42): " + kBlock), std::string::npos) << all;
    // The line end right after "boom" and the missing tag before it tell this bare message from
    // the block checked above.
    EXPECT_NE(all.find("[BEGIN]Thing.cpp : DoThing(42): boom\n"), std::string::npos) << all;
    EXPECT_NE(all.find("[BEGIN] : DoThing(-1): " + kBlock + " SenderThread: "), std::string::npos) << all;
}

void FailFromHere();
// The offset reaches the ReportException call, three lines below this one. A line added or removed
// between the two breaks the expected location.
const int kFailLine = __LINE__ + 3;
void FailFromHere() {
    UseNoonUtc();
    ReportException("from the macro");
}

TEST_F(TempDirTest, ReportExceptionMacroCarriesTheCallersLocation) {
    const auto result = kel::test::RunInChild([] {
        FailFromHere();
        return 0;
    });
    ExpectAborted(result);
    // The expected text is built in the parent from the same __FILE__ and line constant, so it
    // follows the file when code above it moves.
    const std::string expected = "[12:00:07] [rgbi1001]Exception: from the macro\nFile: " + std::string(__FILE__) +
                                 "\nFunction: FailFromHere\nLine: " + std::to_string(kFailLine) + "\n\n\n";
    EXPECT_EQ(kel::test::ReadFile(kConsoleLog), expected);
}

// Reports name their source as the project sees it (the build maps the source folder away), not by the folder
// the build ran in.
TEST(ReportSource, FilesAreNamedRelativeToTheProject) {
    // The other tests build their expectations from __FILE__ and would pass with any path; this
    // one pins the actual text.
    EXPECT_STREQ(__FILE__, "tests/diagnostics/KelvaronReportsTest.cpp");
}

void WarnFromHere(int& line) {
    // The macro takes the line where it is written, so the call must stay directly below this
    // assignment. The value goes back through the reference because the caller needs it for its
    // expected text.
    line = __LINE__ + 1;
    ReportWarning("careful");
}

TEST_F(TempDirTest, WarningAtLevelFive) {
    // A warning returns to its caller, so the checks can run inside the child, right after the
    // call, while the process is still alive.
    kel::test::ExpectPassesInChild([] {
        UseNoonUtc();
        kel::KelvaronLogger::SetLevel(5);
        int line = 0;
        WarnFromHere(line);
        const std::string block = "[rgbi1001]Warning: careful\nFile: " + std::string(__FILE__) +
                                  "\nFunction: WarnFromHere\nLine: " + std::to_string(line) + "\n\n";
        EXPECT_EQ(kel::test::ReadFile(kConsoleLog), "[12:00:07] " + block + "\n");
        const Lines files = FilesIn(kRun + "/CompletedThreads");
        // One file only: unlike an exception, a warning writes no separate error log at this
        // level.
        ASSERT_EQ(files.size(), 1u);
        // The scope line shows just the file name, while the block above shows the whole path from
        // __FILE__.
        const std::string file = kel::FileManager::GetFileName(__FILE__);
        const Lines expected = {
            "[T][BEGINLOG]",
            "[T]  [BEGIN]" + file + " : WarnFromHere(" + std::to_string(line) + "): careful",
            "[T]  [END]" + file + " : WarnFromHere(" + std::to_string(line) + ") Duration: D",
            "[T][ENDLOG]"};
        EXPECT_EQ(kel::test::NormalizedLogLines(kRun + "/CompletedThreads/" + files[0]), expected);
    });
}

TEST_F(TempDirTest, WarningWithLoggingOffWritesOnlyTheConsoleLog) {
    kel::test::ExpectPassesInChild([] {
        UseNoonUtc();
        // No level is set here, so the test also pins that a process starts with thread logs off.
        kel::ReportWarningAt("careful", "/src/a.cpp", "Fn", 7);
        EXPECT_EQ(kel::test::ReadFile(kConsoleLog),
                  "[12:00:07] [rgbi1001]Warning: careful\nFile: /src/a.cpp\nFunction: Fn\nLine: 7\n\n\n");
        EXPECT_FALSE(boost::filesystem::exists("KelvaronLogFiles/Logs"));
    });
}

int TracedOperation(int& line) {
    line = __LINE__ + 1;
    // With an empty message the BEGIN line ends after the line number, without the ": text" part
    // that a report has. The scope lasts until the function returns.
    TraceScope("");
    KelLogger.LogMessage("x");
    return 0;
}

TEST_F(TempDirTest, TraceScopeOpensTheCallersScope) {
    kel::test::ExpectPassesInChild([] {
        UseNoonUtc();
        kel::KelvaronLogger::SetLevel(10);
        int line = 0;
        TracedOperation(line);
        // The log is read only after TracedOperation has returned, since leaving the outermost
        // scope is what writes END and ENDLOG and completes the file.
        const Lines files = FilesIn(kRun + "/CompletedThreads");
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(\[120007-[0-9]+\]TracedOperation\()" + ThreadKey() +
                                                           R"(\)\.txt)")))
            << files[0];
        const std::string file = kel::FileManager::GetFileName(__FILE__);
        const Lines expected = {
            "[T][BEGINLOG]", "[T]  [BEGIN]" + file + " : TracedOperation(" + std::to_string(line) + ")",
            "[T]    x (D)", "[T]  [END]" + file + " : TracedOperation(" + std::to_string(line) + ") Duration: D",
            "[T][ENDLOG]"};
        EXPECT_EQ(kel::test::NormalizedLogLines(kRun + "/CompletedThreads/" + files[0]), expected);
    });
}

}  // namespace
