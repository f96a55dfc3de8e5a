// Windows text attributes of the consoles: the queue colour before the prefix, each message's colour unless it
// is 8, white after each sentence and from DefaultColor, and the report block in bright red on the screen.
#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/internal/ConsoleTextAttributeWindows.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"

#include "WindowsTestSupport.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using kel::ConsoleMessage;
using kel::FastDelayedConsole;
using kel::internal::DelayedConsoleAccess;

// Attributes ("A<n>") and printed texts in the order the consoles produced them.
std::mutex eventsMutex;
std::vector<std::string> events;

void RecordAttribute(unsigned short attribute) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back("A" + std::to_string(attribute));
}

void RecordText(const std::string& text) {
    std::lock_guard<std::mutex> lock(eventsMutex);
    events.push_back(text);
}

std::vector<std::string> TakeEvents() {
    std::lock_guard<std::mutex> lock(eventsMutex);
    std::vector<std::string> taken;
    taken.swap(events);
    return taken;
}

class TextAttributeTest : public kel::test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        kel::internal::SetTextAttributeSinkForTesting(&RecordAttribute);
        TakeEvents();
    }
    void TearDown() override {
        kel::internal::SetTextAttributeSinkForTesting(nullptr);
        TempDirTest::TearDown();
    }
};

// A started console that prints into the recorded events. Its printing thread runs for the rest of the
// process, so it is deliberately never destroyed.
FastDelayedConsole* StartedConsole() {
    auto* console = new FastDelayedConsole();
    DelayedConsoleAccess::of(*console).output = &RecordText;
    console->startLocal();
    return console;
}

TEST_F(TextAttributeTest, QueueColourThenMessageColoursThenWhite) {
    FastDelayedConsole* console = StartedConsole();
    console->setThreadParams(5, "p> ", ConsoleMessage::Green);
    console->push(ConsoleMessage(12, 1, 5, "red ", true));
    console->push(ConsoleMessage(8, 1, 5, "kept ", true));  // 8 leaves the attribute as it is
    console->push(ConsoleMessage(10, 1, 5, "green\n", false));
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 10000));
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"A2", "p> ", "A12", "red ", "kept ", "A10", "green\n", "A7"}));

    // Hidden: nothing prints, but the attributes are still set.
    console->HideConsole();
    console->push(ConsoleMessage(9, 1, 5, "hidden\n", false));
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 10000));
    EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"A2", "A9", "A7"}));
}

TEST_F(TextAttributeTest, ConsoleConstructionSetsWhite) {
    kel::KelvaronConsole console;
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"A7"});
    console.DefaultColor();
    EXPECT_EQ(TakeEvents(), std::vector<std::string>{"A7"});
}

TEST_F(TextAttributeTest, ReportBlockIsPrintedInBrightRed) {
    kel::DefaultKelvaronConsole::GetConsole();
    FastDelayedConsole* console = kel::DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole();
    DelayedConsoleAccess::of(*console).output = &RecordText;
    kel::FastDelayConsoleInit();
    TakeEvents();
    ReportWarning("disk");
    ASSERT_TRUE(kel::internal::FlushDelayedConsole(*console, 10000));
    const std::vector<std::string> seen = TakeEvents();
    // queue colour, "" prefix, the stamp keeps it (8), the block in 12, white after the sentence
    ASSERT_EQ(seen.size(), 6u) << ::testing::PrintToString(seen);
    EXPECT_EQ(seen[0], "A7");
    EXPECT_EQ(seen[1], "");
    EXPECT_EQ(seen[2].front(), '[');
    EXPECT_EQ(seen[3], "A12");
    EXPECT_EQ(seen[4].rfind("Warning: disk\nFile: ", 0), 0u) << seen[4];
    EXPECT_EQ(seen[5], "A7");
}

}  // namespace
