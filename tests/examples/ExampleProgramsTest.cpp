// The example programs run as a user runs them: each answers --help and --version and refuses what it cannot
// take, with exact text and status; diagnostics_demo leaves no configuration behind that would change the log
// level of later programs in the same folder.
#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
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

class CommandTestRunnerNamesTest : public test::IpcTest {
protected:
    CommandTestRunnerNamesTest() : IpcTest("KelRunnerNames") {}

    // The channel's named objects of the process id (/dev/shm entries, semaphores with their "sem.").
    std::vector<std::string> NamesOf(long long pid) const {
        const std::string id = "(" + std::to_string(pid) + ")";
        std::vector<std::string> names;
        for (const auto& entry : boost::filesystem::directory_iterator("/dev/shm")) {
            const std::string name = entry.path().filename().string();
            if (name.find(IpcName()) != std::string::npos && name.find(id) != std::string::npos)
                names.push_back(name);
        }
        std::sort(names.begin(), names.end());
        return names;
    }
};

// A self-test run that is killed leaves its client's named objects behind; the next run on the channel removes
// them, as their process is gone, and leaves alone the names of a process that runs.
TEST_F(CommandTestRunnerNamesTest, ANewRunRemovesTheNamedObjectsOfAKilledRunOnly) {
    std::unique_ptr<test::PeerProcess> killed =
        test::PeerProcess::Program(COMMAND_TEST_RUNNER_PATH, {IpcName(), "1000", "1000000", "1000000"});
    ASSERT_TRUE(killed->WaitForOutput("CommanManagerClient->RegisterServices() : 1", 30s)) << killed->Output();
    const pid_t killedPid = killed->Pid();
    killed->Kill();
    ASSERT_FALSE(NamesOf(killedPid).empty()) << "the killed run left nothing to remove";

    // A name of this (running) process's id under the channel.
    const std::string liveName = IpcName() + "-ComandMessages(" + std::to_string(::getpid()) + ")";
    {
        boost::interprocess::shared_memory_object live(boost::interprocess::create_only, liveName.c_str(),
                                                       boost::interprocess::read_write);
    }

    const test::ChildResult next = RunProgram(COMMAND_TEST_RUNNER_PATH, {IpcName(), "10", "2", "2"});
    ASSERT_TRUE(next.exited) << next.output;
    EXPECT_EQ(next.exitCode, 0) << next.output;
    EXPECT_EQ(NamesOf(killedPid), std::vector<std::string>());
    EXPECT_EQ(NamesOf(::getpid()), std::vector<std::string>{liveName});
}

}  // namespace
}  // namespace kel
