// Console: the colour-tag table, exact console-log bytes, closing the log, an unwritable working directory, the
// first-use protocol and the text helpers. Whatever touches the process-wide console runs in a child process.
#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"
#include "Common/Diagnostics/internal/PathGeneratorClock.h"

#include "DiagnosticsTestHelpers.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <fstream>
#include <iostream>
#include <set>
#include <unistd.h>

namespace {

namespace fs = boost::filesystem;
using kel::ConsoleMessage;
using kel::DefaultKelvaronConsole;
using kel::KelvaronConsole;
using kel::test::ExpectPassesInChild;
using kel::test::TempDirTest;

using kel::test::UseNoonUtc;

const std::string kLogPath = kel::test::kNoonConsoleLog;

// Takes every closed sentence of the process-wide delayed console's shared queue, as messages.
std::vector<ConsoleMessage> TakeShownMessages() {
    auto* console = kel::DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole();
    auto& state = kel::internal::DelayedConsoleAccess::of(*console);
    std::vector<ConsoleMessage> messages;
    const auto queue = state.threadQueues.at(-1);
    boost::lock_guard<boost::mutex> lock(queue->queueMutex);
    while (queue->completeSentences > 0) {
        auto sentence = queue->takeFirst();
        while (sentence->size() > 0) messages.push_back(sentence->pop());
    }
    return messages;
}

TEST_F(TempDirTest, ColourTagTable) {
    ExpectPassesInChild([] {
        UseNoonUtc();
        KelvaronConsole* console = DefaultKelvaronConsole::GetConsole();
        struct Case {
            const char* text;
            ConsoleMessage::Color color;
            const char* shown;
        };
        const Case cases[] = {
            {"[rgbi0101]OK\n", 10, "OK\n"},
            {"[rgbi1001]Error\n", 12, "Error\n"},
            {"[rgbi0000]black\n", 1, "black\n"},  // 0 would be invisible: shown as 1
            {"plain\n", 7, "plain\n"},
            {"[rgbi1001]a[rgbi0101]b\n", 12, "a[rgbi0101]b\n"},  // only the first tag counts
            {"[rgbi1x1ymore\n", 15, "ore\n"},                     // ten characters go, "]" or not
            {"end[rgbi01", 7, "end[rgbi01"},                      // too short: left alone
            {"[col3]abc\n", 7, "\t\t\tabc\n"},
            {"[col0]abc\n", 7, "abc\n"},
            {"x[log]y\n", 7, "x[12:00:07] y\n"},
            {"", 7, ""},
        };
        std::string raw;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text);
            console->Write(c.text, false);
            raw += c.text;
            const std::string shown = c.shown;
            const bool continues = shown.empty() || shown.back() != '\n';
            if (continues) {
                console->Write("\n", false);
                raw += "\n";
            }
            const auto messages = TakeShownMessages();
            ASSERT_EQ(messages.size(), continues ? 2u : 1u);
            EXPECT_EQ(messages[0].text, shown);
            EXPECT_EQ(messages[0].color, c.color);
            EXPECT_EQ(messages[0].continues, continues);
            EXPECT_EQ(messages[0].importance, 1);
            EXPECT_EQ(messages[0].threadId, static_cast<long long>(getThreadId(boost::this_thread::get_id())));
        }
        // "[log]" at the start: the stamp is a piece of its own, before the rest.
        console->Write("[log]y\n", false);
        raw += "[log]y\n[12:00:07] ";
        const auto messages = TakeShownMessages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0].text, "[12:00:07] ");
        EXPECT_TRUE(messages[0].continues);
        EXPECT_EQ(messages[1].text, "y\n");
        // The console log keeps every text as it came, tags included (the stamp's open line once the log is
        // closed).
        console->FlushLogFile(true);
        EXPECT_EQ(kel::test::ReadFile(kLogPath), raw);
    });
}

TEST_F(TempDirTest, ConsoleLogBytes) {
    ExpectPassesInChild([] {
        UseNoonUtc();
        KelvaronConsole* console = DefaultKelvaronConsole::GetConsole();
        console->LogWriteLine("done", false, false);
        console->Write("hidden", true);
        console->WriteLineHide();
        *console << "[rgbi0011]" << "value " << 42 << std::endl;
        console->WriteLine(2.5, false);
        console->WriteLine(1.0f / 3.0f, false);
        { kel::ScopedTimer timer("load"); }
        const std::string log = kel::test::ReadFile(kLogPath);
        const std::string expectedStart = "[12:00:07] done\nhidden\n[rgbi0011]value 42\n2.5\n0.333333\n";
        ASSERT_EQ(log.substr(0, expectedStart.size()), expectedStart);
        EXPECT_TRUE(std::regex_match(log.substr(expectedStart.size()),
                                     std::regex(R"(\[rgbi0101\]load took [0-9]+\.[0-9]{6} ms\n)")))
            << log;
        // On screen, the stamp and the line are one sentence; the hidden text never shows.
        const auto messages = TakeShownMessages();
        ASSERT_GE(messages.size(), 2u);
        EXPECT_EQ(messages[0].text, "[12:00:07] ");
        EXPECT_EQ(messages[1].text, "done\n");
        for (const auto& message : messages) EXPECT_EQ(message.text.find("hidden"), std::string::npos);
    });
}

TEST_F(TempDirTest, ClosedLogTakesNothingMoreButTheScreenStillDoes) {
    ExpectPassesInChild([] {
        UseNoonUtc();
        KelvaronConsole* console = DefaultKelvaronConsole::GetConsole();
        console->WriteLine("before", false);
        console->FlushLogFile(true);
        TakeShownMessages();
        console->WriteLine("x", false);
        console->FlushLogFile(false);
        EXPECT_EQ(kel::test::ReadFile(kLogPath), "before\n");
        const auto messages = TakeShownMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, "x\n");
    });
}

// A line of the console log written by the role below: the writer's name, the line's number and a filler of
// the given length (150: whole lines do not fit into one small write; 15000: one line is longer than the
// console's gathering limit).
std::string WriterLine(const std::string& writer, int number, std::size_t filler) {
    return writer + " line " + std::to_string(number) + " " + std::string(filler, static_cast<char>('a' + number % 26));
}

// args: the writer's name, the filler's length, the number of lines. Opens the console log (of the fixed noon
// clock, so every writer has the same one), says "ready", waits for the file "go" and writes the lines in the
// ways the library writes: whole lines, lines in pieces (stream operator) and hidden lines; the last line is
// shown, so every line is written before "done".
KEL_TEST_ROLE(console_log_writer) {
    UseNoonUtc();
    const std::string& writer = args.at(0);
    const std::size_t filler = std::stoul(args.at(1));
    const int lines = std::stoi(args.at(2));
    KelvaronConsole* console = DefaultKelvaronConsole::GetConsole();
    console->HideConsole();
    if (!console->LogFileMaintain()) return 2;
    std::cout << "ready" << std::endl;
    if (!kel::test::WaitUntil([] { return fs::exists("go"); }, std::chrono::seconds(20))) return 3;
    for (int number = 0; number < lines; ++number) {
        const std::string line = WriterLine(writer, number, filler);
        if (number == lines - 1 || number % 3 == 0) {
            console->WriteLine(line, false);
        } else if (number % 3 == 1) {
            *console << line.substr(0, 40) << line.substr(40) << std::endl;
        } else {
            console->WriteLine(line, true);
        }
    }
    std::cout << "done" << std::endl;
    return 0;
}

// Two processes started in the same second in one working directory share one console log: each keeps the
// other's lines, and no line is cut by the other's, however long it is.
TEST_F(TempDirTest, TwoProcessesShareTheConsoleLogLineByLine) {
    struct Case {
        const char* name;
        std::size_t filler;
        int lines;
    };
    for (const Case& c : {Case{"short lines", 150, 1500}, Case{"lines above the gathering limit", 15000, 150}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all("KelvaronLogFiles");
        fs::remove("go");
        const std::vector<std::string> args = {std::to_string(c.filler), std::to_string(c.lines)};
        kel::test::PeerProcess first("console_log_writer", {"first", args[0], args[1]});
        kel::test::PeerProcess second("console_log_writer", {"second", args[0], args[1]});
        ASSERT_TRUE(first.WaitForOutput("ready", std::chrono::seconds(20)));
        ASSERT_TRUE(second.WaitForOutput("ready", std::chrono::seconds(20)));
        std::ofstream("go") << "go";
        ASSERT_TRUE(first.WaitForOutput("done", std::chrono::seconds(60)));
        ASSERT_TRUE(second.WaitForOutput("done", std::chrono::seconds(60)));
        EXPECT_EQ(first.Wait().exitCode, 0);
        EXPECT_EQ(second.Wait().exitCode, 0);

        std::multiset<std::string> expected;
        for (const char* writer : {"first", "second"}) {
            for (int number = 0; number < c.lines; ++number) expected.insert(WriterLine(writer, number, c.filler));
        }
        const std::string log = kel::test::ReadFile(kLogPath);
        const std::vector<std::string> lines = kel::test::SplitLines(log);
        const std::multiset<std::string> found(lines.begin(), lines.end());
        EXPECT_EQ(lines.size(), expected.size());
        EXPECT_TRUE(!log.empty() && log.back() == '\n');
        std::size_t foreign = 0;
        for (const std::string& line : lines) {
            if (expected.count(line) == 0 && foreign++ < 5) {
                ADD_FAILURE() << "not a whole line of a writer: " << line.substr(0, 60) << "... (" << line.size()
                              << " characters)";
            }
        }
        std::size_t missing = 0;
        for (const std::string& line : expected) {
            if (found.count(line) == 0) ++missing;
        }
        EXPECT_EQ(foreign, 0u);
        EXPECT_EQ(missing, 0u) << "lines lost";
    }
}

// args: text. Writes text (shown) and text without a line end, then ends the process normally.
KEL_TEST_ROLE(console_open_line_writer) {
    UseNoonUtc();
    KelvaronConsole* console = DefaultKelvaronConsole::GetConsole();
    console->HideConsole();
    console->WriteLine(args.at(0), false);
    console->Write(args.at(0) + " without a line end", false);
    return 0;
}

TEST_F(TempDirTest, TextWithoutALineEndReachesTheLogWhenTheProcessEnds) {
    kel::test::PeerProcess writer("console_open_line_writer", {"last words"});
    EXPECT_EQ(writer.Wait(std::chrono::seconds(20)).exitCode, 0);
    EXPECT_EQ(kel::test::ReadFile(kLogPath), "last words\nlast words without a line end");
}

TEST_F(TempDirTest, UnwritableWorkingDirectoryFallsBackToTheScreen) {
    // A file where the log folder should be: no folder can be made there, not even by root.
    std::ofstream("KelvaronLogFiles") << "in the way";
    ExpectPassesInChild([] {
        KelvaronConsole* console = DefaultKelvaronConsole::GetConsole();
        ASSERT_NE(console, nullptr);
        EXPECT_FALSE(console->LogFileMaintain());
        EXPECT_NO_THROW(console->WriteLine("still shown", false));
        EXPECT_NO_THROW(console->LogWriteLine("stamped", false, false));
        EXPECT_NO_THROW(console->FlushLogFile(false));
        const auto messages = TakeShownMessages();
        ASSERT_EQ(messages.size(), 3u);
        EXPECT_EQ(messages[0].text, "still shown\n");
        EXPECT_EQ(messages[2].text, "stamped\n");
    });
    if (geteuid() == 0) {
        // A working directory this user may not write into (the test's folder, owned by root, mode 0700).
        ASSERT_EQ(chmod(WorkDir().c_str(), 0700), 0);
        fs::remove("KelvaronLogFiles");
        ExpectPassesInChild([] {
            ASSERT_EQ(setresgid(65534, 65534, 65534), 0);
            ASSERT_EQ(setresuid(65534, 65534, 65534), 0);
            KelvaronConsole* console = DefaultKelvaronConsole::GetConsole();
            EXPECT_NO_THROW(console->WriteLine("shown", false));
            EXPECT_FALSE(console->LogFileMaintain());
            EXPECT_EQ(TakeShownMessages().size(), 1u);
        });
    }
}

TEST_F(TempDirTest, NewLogRunLeavesTheOpenConsoleLogAlone) {
    ExpectPassesInChild([] {
        UseNoonUtc();
        const std::string stale = "KelvaronLogFiles/ConsoleOutput/2000/01/01/00/0000/Log.txt";
        fs::create_directories(fs::path(stale).parent_path());
        std::ofstream(stale) << "an earlier run";
        KelvaronConsole* console = DefaultKelvaronConsole::GetConsole();
        console->WriteLine("before", false);
        kel::KelvaronLogger::SetLevel(10);
        {
            kel::KelvaronLogger scope(10);  // a new log run archives what earlier runs left
            scope.Register("", false);
        }
        console->WriteLine("after", false);
        EXPECT_EQ(kel::test::ReadFile(kLogPath), "before\nafter\n");
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_EQ(kel::test::ReadFile("KelvaronLogFiles/old/ConsoleOutput/2000/01/01/00/0000/Log.txt"),
                  "an earlier run");
        EXPECT_FALSE(fs::exists("KelvaronLogFiles/old/ConsoleOutput/2024"));
    });
}

TEST_F(TempDirTest, ConcurrentFirstUseMakesOneConsole) {
    ExpectPassesInChild([] {
        KelvaronConsole* seen[8] = {};
        boost::thread_group group;
        for (auto& slot : seen) group.create_thread([&slot] { slot = DefaultKelvaronConsole::GetConsole(); });
        group.join_all();
        for (auto* console : seen) EXPECT_EQ(console, seen[0]);
        EXPECT_EQ(kel::test::TreeOf("KelvaronLogFiles/ConsoleOutput").size(), 0u);  // folder only, log not opened
        seen[0]->WriteLine("x", false);
        EXPECT_EQ(kel::test::TreeOf("KelvaronLogFiles/ConsoleOutput").size(), 1u);
    });
}

TEST_F(TempDirTest, OffsetAndForcedThreadReachTheDelayedConsole) {
    ExpectPassesInChild([] {
        KelvaronConsole* console = DefaultKelvaronConsole::GetConsole();
        const long long key = getThreadId(boost::this_thread::get_id());
        console->SetOffset("  > ");
        auto& state = kel::internal::DelayedConsoleAccess::of(*kel::DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole());
        ASSERT_EQ(state.threadQueues.count(key), 1u);
        EXPECT_EQ(state.threadQueues.at(key)->prefix, "  > ");
        EXPECT_EQ(state.threadQueues.at(key)->color, 0);
        console->ForceShowThreadConsole(0);
        EXPECT_EQ(state.forcedThreadId.load(), key);
        console->HideConsole();
        EXPECT_FALSE(state.showConsole.load());
        console->ShowConsole();
        EXPECT_TRUE(state.showConsole.load());
    });
}

TEST_F(TempDirTest, TextHelpers) {
    KelvaronConsole console;
    EXPECT_EQ(console.ToString("no marks", 5), "no marks");
    EXPECT_EQ(console.ToString("a#b#", 1, 2), "a1b2");
    EXPECT_EQ(console.ToString("retry # of 3", 2), "retry 2 of 3");
    EXPECT_EQ(console.ToString("#", std::string("x#"), 7), "x7");  // each value fills the first "#" left
    EXPECT_EQ(console.ToString("plain"), "plain");

    struct Case {
        const char* text;
        const char* prefixed;
    };
    const Case cases[] = {
        {"", ""}, {"x", "Px"}, {"a\nb\n", "Pa\nPb\n"}, {"a\nb", "Pa\nPb"}, {"\n", "P\n"}, {"\n\n", "P\nP\n"},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        console.addPrefixBeforeEndlineApartEnd(text, "P");
        EXPECT_EQ(text, c.prefixed);
    }
    EXPECT_EQ(console.Format("%d-%s", 4, "x"), "4-x");
    EXPECT_EQ(console.Format(nullptr), "");
    EXPECT_TRUE(std::regex_match(console.GetTime(), std::regex(R"(\[[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\] )")));
    EXPECT_TRUE(console.isReady());
    unsigned int colour = 0;
    std::string text = "[rgbi0110]x";
    EXPECT_TRUE(console.ParseAndSetColor(text, colour));
    EXPECT_EQ(colour, 3u);
    EXPECT_EQ(text, "x");
    EXPECT_FALSE(console.ParseAndSetColor(text, colour));
    EXPECT_EQ(colour, 7u);
}

}  // namespace
