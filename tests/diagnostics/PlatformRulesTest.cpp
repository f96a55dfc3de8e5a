// Rules the Linux and the Windows build share, with each platform's values as columns of one table: the colours
// the console hands to the delayed console, the delayed console's queue colours and construction output, the
// report block's colour and the stopwatch. Built into the tests of both builds.
#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"
#include "Common/Diagnostics/internal/ThreadKey.h"

#ifdef _WIN32
#include "WindowsTestSupport.h"
#else
#include "KelTestSupport.h"
#endif

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using kel::ConsoleMessage;

// Runs in a temporary working directory (the console writes its log there).
class ConsoleRulesTest : public kel::test::TempDirTest {};

#ifdef _WIN32
constexpr bool kWindows = true;
#else
constexpr bool kWindows = false;
#endif

// One value per platform.
template <class T>
struct PerPlatform {
    T linux;
    T windows;
    T here() const { return kWindows ? windows : linux; }
};

void SetTerminalType(const char* value) {
#ifdef _WIN32
    _putenv_s("TERM", value);
#else
    setenv("TERM", value, 1);
#endif
}

// Takes every closed sentence of the process-wide delayed console's shared queue, as messages.
std::vector<ConsoleMessage> TakeShownMessages() {
    auto& state = kel::internal::DelayedConsoleAccess::of(*kel::DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole());
    const auto queue = state.threadQueues.at(-1);
    std::vector<ConsoleMessage> messages;
    boost::lock_guard<boost::mutex> lock(queue->queueMutex);
    while (queue->completeSentences > 0) {
        auto sentence = queue->takeFirst();
        while (sentence->size() > 0) messages.push_back(sentence->pop());
    }
    return messages;
}

TEST_F(ConsoleRulesTest, ConsoleHandsOnTheColourOfItsPlatform) {
    struct Row {
        const char* text;
        const char* shown;
        PerPlatform<ConsoleMessage::Color> color;
    };
    const Row rows[] = {
        {"[rgbi0000]black\n", "black\n", {1, 0}},  // Linux: 0 would be invisible
        {"plain\n", "plain\n", {7, 8}},            // Windows: 8 keeps the attribute an earlier tag set
        {"[rgbi1110]white\n", "white\n", {7, 8}},
        {"[rgbi0001]grey\n", "grey\n", {8, 8}},
        {"[rgbi0101]OK\n", "OK\n", {10, 10}},
        {"[rgbi1001]Error\n", "Error\n", {12, 12}},
    };
    kel::KelvaronConsole* console = kel::DefaultKelvaronConsole::GetConsole();
    TakeShownMessages();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        console->Write(row.text, false);
        const auto messages = TakeShownMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].text, row.shown);
        EXPECT_EQ(messages[0].color, row.color.here());
    }
}

TEST_F(ConsoleRulesTest, ReportBlockIsBrightRedBehindAStampInTheUntaggedColour) {
    kel::DefaultKelvaronConsole::GetConsole();
    TakeShownMessages();
    ReportWarning("disk");
    const auto messages = TakeShownMessages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].color, (PerPlatform<ConsoleMessage::Color>{7, 8}.here()));  // the time stamp
    EXPECT_EQ(messages[1].color, 12);
    EXPECT_EQ(messages[1].text.rfind("Warning: disk\nFile: ", 0), 0u) << messages[1].text;
}

TEST(PlatformRulesTest, DelayedConsoleConstructionAndQueueColours) {
    SetTerminalType("xterm-kel");
    ::testing::internal::CaptureStdout();
    auto* console = new kel::FastDelayedConsole();
    const std::string announced = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(announced, (PerPlatform<std::string>{"xterm-kel\n", ""}.here()));
    auto& state = kel::internal::DelayedConsoleAccess::of(*console);
    EXPECT_EQ(state.threadQueues.size(), 1u);
    EXPECT_EQ(state.threadQueues.at(-1)->color, (PerPlatform<ConsoleMessage::Color>{0, 7}.here()));
    delete console;
}

TEST_F(ConsoleRulesTest, OffsetQueueColour) {
    kel::DefaultKelvaronConsole::GetConsole()->SetOffset("> ");
    auto& state = kel::internal::DelayedConsoleAccess::of(*kel::DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole());
    const auto queue = state.threadQueues.at(kel::internal::CallingThreadKey());
    EXPECT_EQ(queue->prefix, "> ");
    EXPECT_EQ(queue->color, (PerPlatform<ConsoleMessage::Color>{0, 7}.here()));
}

// Bounds a measured time from above, so it runs with the timing tests.
TEST(PlatformRulesTimingTest, StopwatchExcludesOneStartStopPairOnWindowsOnly) {
    const CDuration fresh;
    if (kWindows) {
        EXPECT_EQ(fresh.GetDuration(), 0.0);  // the constructor's own pair is the measured cost
    } else {
        EXPECT_GE(fresh.GetDuration(), 0.0);
        EXPECT_LT(fresh.GetDuration(), kel::test::TimingBound(5.0));
    }
    CDuration timer;
    timer.Start();
    Sleep(100);
    timer.Stop();
    EXPECT_GE(timer.GetDuration(), 99.0);
    EXPECT_LT(timer.GetDuration(), kel::test::TimingBound(10000.0));
    const double first = timer.GetDuration();
    Sleep(20);
    timer.Stop();  // a later stop against the same start reads the running time
    EXPECT_GE(timer.GetDuration(), first + 19.0);
}

}  // namespace
