// The example programs run as a user runs them: each answers --help and --version and refuses what it cannot
// take, with exact text and status; diagnostics_demo leaves no configuration behind that would change the log
// level of later programs in the same folder.
#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace kel {
namespace {

using namespace std::chrono_literals;

test::ChildResult RunProgram(const char* path, const std::vector<std::string>& args) {
    return test::RunProgram(path, args, 30s);
}

const std::string ScannerDemoUsage =
    "usage: TavikScannerDemo [HWID [PLY]]\n"
    "  Lists the devices the control application (or tavik-control-emulator) knows, connects HWID (default: the\n"
    "  first listed), takes one software-triggered frame, prints a few of its values, saves it as binary PLY to\n"
    "  PLY (default frame.ply) and disconnects.\n"
    "  --version  print the program's version and exit\n"
    "  --help     print this text and exit\n";
const std::string DiagnosticsDemoUsage =
    "usage: diagnostics_demo [LEVEL]\n"
    "  Prints coloured lines from several threads through the delayed console and writes traced scopes to the\n"
    "  log tree KelvaronLogFiles/ in the working directory, at LEVEL (a whole number, 0 for none; default: the\n"
    "  level in KelvaronLogFiles/LogConfig.txt, else 10 for this run only).\n"
    "  --version  print the program's version and exit\n"
    "  --help     print this text and exit\n";
const std::string CommandTestRunnerUsage =
    "usage: InterprocessCommandTestRunner [CHANNEL VALUES EXCHANGES CALLS]\n"
    "  Runs the command framework's self-test: without arguments the full run on \"TestChannel\" (takes a long\n"
    "  time); else a shorter one with CHANNEL as the managers' name, VALUES doubles in the large record,\n"
    "  EXCHANGES record exchanges and CALLS framework calls and as many direct calls.\n"
    "  --version  print the program's version and exit\n"
    "  --help     print this text and exit\n";

using ExampleProgramsTest = test::TempDirTest;

// What is printed (standard output and error together) and the exit status, per command line. None of these
// reaches a control application: a demo that took an option for a hardware identification would wait for it.
TEST_F(ExampleProgramsTest, CommandLinesAnswerWithTheExactTextAndStatus) {
    const std::string version = std::string(" ") + KEL_PROJECT_VERSION + "\n";
    const struct {
        const char* program;
        std::string name;
        std::string usage;
    } programs[] = {
        {TAVIK_SCANNER_DEMO_PATH, "TavikScannerDemo", ScannerDemoUsage},
        {DIAGNOSTICS_DEMO_PATH, "diagnostics_demo", DiagnosticsDemoUsage},
        {COMMAND_TEST_RUNNER_PATH, "InterprocessCommandTestRunner", CommandTestRunnerUsage},
    };
    for (const auto& program : programs) {
        const std::string& usage = program.usage;
        const auto refused = [&](const std::string& error) { return program.name + ": " + error + "\n" + usage; };
        const struct {
            std::vector<std::string> args;
            int status;
            std::string output;
        } cases[] = {
            {{"--help"}, 0, usage},
            {{"-h"}, 0, usage},
            {{"1711-0001", "--help"}, 0, usage},
            {{"--bogus", "--help"}, 0, usage},
            {{"--version"}, 0, program.name + version},
            {{"1711-0001", "--version"}, 0, program.name + version},
            {{"--bogus"}, 2, refused("unknown option --bogus")},
            {{"1711-0001", "-x"}, 2, refused("unknown option -x")},
            {{"a", "1", "2", "3", "4"}, 2, refused("too many arguments")},
        };
        for (const auto& each : cases) {
            std::string line = program.name;
            for (const std::string& arg : each.args) line += " " + arg;
            SCOPED_TRACE(line);
            const test::ChildResult result = RunProgram(program.program, each.args);
            ASSERT_FALSE(result.timedOut);
            ASSERT_TRUE(result.exited) << result.output;
            EXPECT_EQ(result.exitCode, each.status);
            EXPECT_EQ(result.output, each.output);
        }
    }
    // What one program alone refuses.
    const struct {
        const char* program;
        std::vector<std::string> args;
        std::string output;
    } own[] = {
        {TAVIK_SCANNER_DEMO_PATH, {"1711-0001", "frame.ply", "extra"}, "TavikScannerDemo: too many arguments\n" +
                                                                           ScannerDemoUsage},
        {DIAGNOSTICS_DEMO_PATH, {"ten"}, "diagnostics_demo: the level is a whole number, got 'ten'\n" +
                                             DiagnosticsDemoUsage},
        {DIAGNOSTICS_DEMO_PATH, {"99999999999"}, "diagnostics_demo: the level is a whole number, got '99999999999'\n" +
                                                     DiagnosticsDemoUsage},
        {COMMAND_TEST_RUNNER_PATH, {"Channel", "1", "2"},
         "InterprocessCommandTestRunner: CHANNEL VALUES EXCHANGES CALLS, the last three numbers\n" +
             CommandTestRunnerUsage},
        {COMMAND_TEST_RUNNER_PATH, {"Channel", "1", "2", "x"},
         "InterprocessCommandTestRunner: CHANNEL VALUES EXCHANGES CALLS, the last three numbers\n" +
             CommandTestRunnerUsage},
    };
    for (const auto& each : own) {
        std::string line = each.program;
        for (const std::string& arg : each.args) line += " " + arg;
        SCOPED_TRACE(line);
        const test::ChildResult result = RunProgram(each.program, each.args);
        ASSERT_TRUE(result.exited) << result.output;
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_EQ(result.output, each.output);
    }
}

// LogConfig.txt sets the level of every program of the library run in that folder: the demo's default of 10 is
// for its own run, and a level given to it is not written either.
TEST_F(ExampleProgramsTest, DiagnosticsDemoLogsAtItsLevelWithoutWritingTheConfiguration) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"3"}}) {
        SCOPED_TRACE(args.empty() ? "no level" : "level " + args[0]);
        const test::ChildResult result = RunProgram(DIAGNOSTICS_DEMO_PATH, args);
        ASSERT_TRUE(result.exited) << result.output;
        EXPECT_EQ(result.exitCode, 0) << result.output;
        EXPECT_NE(result.output.find("Diagnostics demo, log level " + (args.empty() ? std::string("10") : args[0])),
                  std::string::npos)
            << result.output;
        EXPECT_FALSE(boost::filesystem::exists("KelvaronLogFiles/LogConfig.txt"));
        boost::filesystem::remove_all("KelvaronLogFiles");
    }
    // A configuration that is there is read, and left as it was.
    boost::filesystem::create_directories("KelvaronLogFiles");
    { std::ofstream("KelvaronLogFiles/LogConfig.txt") << "2\n"; }
    const test::ChildResult result = RunProgram(DIAGNOSTICS_DEMO_PATH, {});
    ASSERT_TRUE(result.exited) << result.output;
    EXPECT_NE(result.output.find("Diagnostics demo, log level 2"), std::string::npos) << result.output;
    std::ifstream config("KelvaronLogFiles/LogConfig.txt");
    std::string text((std::istreambuf_iterator<char>(config)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "2\n");
}

}  // namespace
}  // namespace kel
