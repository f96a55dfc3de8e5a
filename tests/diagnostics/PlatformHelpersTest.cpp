// Platform helpers and stopwatch: process liveness without reaping, other users' processes, the Windows-style
// C helpers and the stopwatch.
#include "Common/Diagnostics/PlatformHelpers.h"

#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>

#include <cerrno>
#include <fstream>
#include <pthread.h>
#include <signal.h>
#include <sstream>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kel::test::TempDirTest;

char ProcessStateOf(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string content;
    std::getline(stat, content);
    const auto close = content.rfind(')');
    return close == std::string::npos || close + 2 >= content.size() ? 0 : content[close + 2];
}

// Forks a child that exits at once with the given code and waits until it is a zombie.
pid_t MakeZombie(int exitCode) {
    const pid_t pid = fork();
    if (pid == 0) _exit(exitCode);
    EXPECT_TRUE(kel::test::WaitUntil([pid] { return ProcessStateOf(pid) == 'Z'; }));
    return pid;
}

// Probe run by the test binary re-launched as another user: exit 0 when IsPIDRunning(pid) is true, 1 if false.
KEL_TEST_ROLE(is_pid_running_probe) {
    return IsPIDRunning(std::stoll(args.at(0))) ? 0 : 1;
}

// Runs the probe for pid as the user nobody; the exit status of the probe, or -1 when it could not run.
int ProbeAsNobody(long long pid) {
    char self[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    if (length <= 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        const std::string target = std::to_string(pid);
        execl("/usr/bin/setpriv", "setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", self,
              "--kel-role", "is_pid_running_probe", target.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(PlatformHelpersTest, OwnProcessRunsAndIdsWithoutProcessDoNot) {
    EXPECT_EQ(GetPIDCrossPlatform(), static_cast<long long>(getpid()));
    EXPECT_TRUE(IsPIDRunning(GetPIDCrossPlatform()));
    // 0 and negative ids would address process groups through kill(); they name no process.
    EXPECT_FALSE(IsPIDRunning(0));
    EXPECT_FALSE(IsPIDRunning(-1));
    EXPECT_FALSE(IsPIDRunning(1LL << 40));
    const pid_t reaped = fork();
    if (reaped == 0) _exit(0);
    ASSERT_EQ(waitpid(reaped, nullptr, 0), reaped);
    EXPECT_FALSE(IsPIDRunning(reaped));
}

TEST(PlatformHelpersTest, EndedChildReadsNotRunningAndItsParentStillReapsItsStatus) {
    const pid_t zombie = MakeZombie(7);
    const pid_t other = MakeZombie(9);  // a child the probe is not about must not be reaped either
    EXPECT_FALSE(IsPIDRunning(zombie));
    EXPECT_TRUE(IsPIDRunning(GetPIDCrossPlatform()));

    int status = 0;
    ASSERT_EQ(waitpid(zombie, &status, 0), zombie);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    ASSERT_EQ(waitpid(other, &status, 0), other);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 9);
}

TEST(PlatformHelpersTest, LiveChildReadsRunning) {
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    EXPECT_TRUE(IsPIDRunning(child));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(IsPIDRunning(child));
}

// The start time is read past the process's name whatever the name holds, stays the same for the process's life
// and is 0 without a process: with the pid it names one process for good.
TEST(PlatformHelpersTest, ProcessStartTimeNamesOneProcess) {
    const unsigned long long own = ProcessStartTime(GetPIDCrossPlatform());
    EXPECT_NE(own, 0u);
    EXPECT_EQ(ProcessStartTime(GetPIDCrossPlatform()), own);
    EXPECT_EQ(ProcessStartTime(0), 0u);
    EXPECT_EQ(ProcessStartTime(-1), 0u);
    EXPECT_EQ(ProcessStartTime(1LL << 40), 0u);

    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_NAME, "a) 1 2 3 (b");
        if (write(ready[1], "x", 1) != 1) _exit(1);
        pause();
        _exit(0);
    }
    char named = 0;
    ASSERT_EQ(read(ready[0], &named, 1), 1);
    close(ready[0]);
    close(ready[1]);
    // Field 22 of /proc/<pid>/stat, the 20th after the name's closing parenthesis.
    const std::string stat = kel::test::ReadFile("/proc/" + std::to_string(child) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string field;
    for (int index = 1; index <= 20; ++index) fields >> field;
    EXPECT_EQ(ProcessStartTime(child), std::stoull(field)) << stat;
    EXPECT_GE(ProcessStartTime(child), own);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    EXPECT_EQ(ProcessStartTime(child), 0u);
}

TEST_F(TempDirTest, ProcessOfAnotherUserReadsRunning) {
    if (access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "setpriv is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "running a probe as nobody needs root";
    // The probe runs as nobody and asks about this process (root's): kill(pid, 0) fails with EPERM there.
    EXPECT_EQ(ProbeAsNobody(GetPIDCrossPlatform()), 0);
    EXPECT_EQ(ProbeAsNobody(1LL << 40), 1);
}

TEST_F(TempDirTest, FopenSCases) {
    std::ofstream("present.txt") << "x";
    FILE* const untouched = reinterpret_cast<FILE*>(0x1);
    struct Case {
        bool nullFile;
        const char* path;
        const char* mode;
        int expected;
    };
    const Case cases[] = {
        {false, nullptr, "r", EINVAL},
        {false, "present.txt", nullptr, EINVAL},
        {true, "present.txt", "r", EINVAL},
        {false, "missing/file.txt", "r", ENOENT},
        {false, "present.txt", "r", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path ? c.path : "(null)") + " " + (c.mode ? c.mode : "(null)"));
        FILE* file = untouched;
        EXPECT_EQ(fopen_s(c.nullFile ? nullptr : &file, c.path, c.mode), c.expected);
        if (c.expected == EINVAL) {
            EXPECT_EQ(file, untouched);
        }
        if (c.expected == ENOENT) {
            EXPECT_EQ(file, nullptr);
        }
        if (c.expected == 0) {
            ASSERT_NE(file, nullptr);
            EXPECT_EQ(std::fgetc(file), 'x');
            std::fclose(file);
        }
    }
}

TEST(PlatformHelpersTest, LocaltimeSMatchesLocaltimeR) {
    const time_t instant = 1709622489;
    tm expected{};
    localtime_r(&instant, &expected);
    tm result{};
    EXPECT_EQ(localtime_s(&result, &instant), 0);
    EXPECT_EQ(result.tm_hour, expected.tm_hour);
    EXPECT_EQ(result.tm_min, expected.tm_min);
    EXPECT_EQ(result.tm_sec, expected.tm_sec);
    EXPECT_EQ(result.tm_yday, expected.tm_yday);
}

TEST(PlatformHelpersTest, UnimplementedHelpersThrowNotImplemented) {
    const auto expectNotImplemented = [](const std::function<void()>& call) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "not Implemented");
        }
    };
    expectNotImplemented([] { setEnvironmentVariable("KEL_TEST_VARIABLE", "1"); });
    expectNotImplemented([] { getFullPathToCurrentExecutable(); });
}

TEST(PlatformHelpersTest, EnvironmentVariables) {
    unsetenv("KEL_TEST_UNSET_VARIABLE");
    EXPECT_EQ(getEnvironmentVariable("KEL_TEST_UNSET_VARIABLE"), "");
    setenv("KEL_TEST_SET_VARIABLE", "value 1", 1);
    EXPECT_EQ(getEnvironmentVariable("KEL_TEST_SET_VARIABLE"), "value 1");
}

TEST(PlatformHelpersTest, ThreadKeyIsTheLow32BitsOfTheThreadHandle) {
    const unsigned int own = getThreadId(boost::this_thread::get_id());
    EXPECT_EQ(own, getThreadId(boost::this_thread::get_id()));
    EXPECT_EQ(own, static_cast<unsigned int>(static_cast<unsigned long>(pthread_self()) & 0xFFFFFFFFul));
    unsigned int other = own;
    boost::thread thread([&other] { other = getThreadId(boost::this_thread::get_id()); });
    thread.join();
    EXPECT_NE(other, own);
    EXPECT_THROW(getThreadId(boost::thread::id()), std::invalid_argument);
}

// Bounds a measured time from above, so it runs with the timing tests.
TEST(PlatformHelpersTimingTest, StopwatchMeasuresWithinAGenerousWindow) {
    CDuration fresh;
    EXPECT_GE(fresh.GetDuration(), 0.0);
    EXPECT_LT(fresh.GetDuration(), kel::test::TimingBound(50.0));

    CDuration watch;
    watch.Start();
    Sleep(100);
    watch.Stop();
    EXPECT_GE(watch.GetDuration(), 99.0);
    EXPECT_LT(watch.GetDuration(), kel::test::TimingBound(2000.0));
    const double first = watch.GetDuration();
    watch.Stop();  // another Stop against the same Start reads a running time
    EXPECT_GE(watch.GetDuration(), first);
}

TEST(PlatformHelpersTest, OwnExitEndsWithStatusZero) {
    const auto result = kel::test::RunInChild([] {
        own_exit();
        return 3;
    });
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
}

TEST_F(TempDirTest, OwnChdir) {
    ASSERT_EQ(mkdir("sub", 0700), 0);
    EXPECT_EQ(own_chdir("sub"), 0);
    EXPECT_EQ(own_chdir("no-such-folder"), -1);
    EXPECT_EQ(own_chdir(WorkDir().c_str()), 0);
}

}  // namespace
