#include "KelTestSupport.h"

#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include <boost/filesystem.hpp>

using namespace kel::test;

KEL_TEST_ROLE(echo) {
    for (const std::string& arg : args) std::cout << arg << "\n";
    std::cout << "READY" << std::endl;
    return static_cast<int>(args.size());
}

KEL_TEST_ROLE(sleeper) {
    std::cout << "READY" << std::endl;
    pause();
    return 0;
}

TEST(TempWorkingDirectoryTest, ChangesIntoAFreshFolderAndRemovesIt) {
    const std::string before = boost::filesystem::current_path().string();
    std::string inside;
    {
        TempWorkingDirectory dir;
        inside = boost::filesystem::current_path().string();
        EXPECT_EQ(inside, dir.Path());
        EXPECT_TRUE(boost::filesystem::is_empty(inside));
        boost::filesystem::create_directories("a/b");
        std::ofstream("a/b/c") << "x";
    }
    EXPECT_EQ(boost::filesystem::current_path().string(), before);
    EXPECT_FALSE(boost::filesystem::exists(inside));
}

TEST(IpcCleanupTest, RemovesEntriesWithThePrefixOnly) {
    const std::string prefix = UniqueName("kelsupport");
    const std::string other = UniqueName("kelother");
    for (const std::string& name : {prefix + "-a", other}) {
        const int fd = shm_open(("/" + name).c_str(), O_CREAT | O_RDWR, 0600);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    {
        IpcCleanup cleanup(prefix);  // removes what exists now, and again when destroyed
        const int fd = shm_open(("/" + prefix + "-b").c_str(), O_CREAT | O_RDWR, 0600);
        close(fd);
        EXPECT_EQ(cleanup.Entries().size(), 1u);
    }
    EXPECT_TRUE(IpcCleanup(prefix).Entries().empty());
    EXPECT_EQ(shm_unlink(("/" + other).c_str()), 0);
}

TEST(RunInChildTest, ReportsExitCodeSignalOutputAndTimeout) {
    ChildResult exited = RunInChild([] { std::printf("hello"); std::fprintf(stderr, " world"); return 7; });
    EXPECT_TRUE(exited.exited);
    EXPECT_EQ(exited.exitCode, 7);
    EXPECT_EQ(exited.output, "hello world");

    ChildResult aborted = RunInChild([] { abort(); return 0; });
    EXPECT_TRUE(aborted.signaled);
    EXPECT_EQ(aborted.signal, SIGABRT);

    ChildResult late = RunInChild([] { pause(); return 0; }, std::chrono::milliseconds(100));
    EXPECT_TRUE(late.timedOut);
}

TEST(PeerProcessTest, RunsARoleWithArgumentsAndReadsItsOutput) {
    PeerProcess peer("echo", {"one", "two words"});
    EXPECT_TRUE(peer.WaitForOutput("READY"));
    ChildResult result = peer.Wait();
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.output, "one\ntwo words\nREADY\n");
}

TEST(PeerProcessTest, KillEndsARunningPeerAndWaitTimesOut) {
    PeerProcess peer("sleeper");
    ASSERT_TRUE(peer.WaitForOutput("READY"));
    EXPECT_TRUE(peer.Wait(std::chrono::milliseconds(20)).timedOut);
    ChildResult killed = peer.Kill();
    EXPECT_TRUE(killed.signaled);
    EXPECT_EQ(killed.signal, SIGKILL);
}

// Another run that takes the lock of the fixed names while this one holds it: a child, in a mount namespace of its
// own where it has its own /dev/shm or /tmp.
struct OtherRun {
    const char* name;
    bool ownShm;     // a /dev/shm of its own: it sees other names
    bool ownTmp;     // a /tmp of its own, which says nothing about the names it sees
    bool keptApart;  // waits for this run
};
void PrintTo(const OtherRun& run, std::ostream* out) { *out << run.name; }

class FixedNamesLockTest : public ::testing::TestWithParam<OtherRun> {};

// The lock keeps apart the runs that see the same /dev/shm, and only those, whatever /tmp they see: a run kept
// apart is still waiting for the lock after two seconds, one that is not takes it at once.
TEST_P(FixedNamesLockTest, HeldAgainstRunsThatSeeTheSameNamesOnly) {
    enum { kTaken = 0, kWaited = 1, kNoNamespace = 2 };
    const OtherRun& run = GetParam();
    const FixedNamesLock held;
    const ChildResult other = RunInChild(
        [&] {
            if (run.ownShm || run.ownTmp) {
                if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                    return int(kNoNamespace);
                if (run.ownShm && mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) return int(kNoNamespace);
                if (run.ownTmp && mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777") != 0) return int(kNoNamespace);
            }
            // Taking a free lock is a system call or two: two seconds later it is waiting for this run. The lock
            // is taken on a thread of its own and watched from here, because a signal cannot end the wait where
            // a sanitizer's runtime holds signals back until the call returns. The process's end lets it go.
            std::atomic<bool> taken{false};
            std::thread([&taken] {
                const FixedNamesLock own;
                taken = true;
                pause();
            }).detach();
            const auto until = std::chrono::steady_clock::now() + 2s;
            while (!taken && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
            return int(taken ? kTaken : kWaited);
        },
        20s);
    ASSERT_TRUE(other.exited) << other.output;
    if (other.exitCode == kNoNamespace) GTEST_SKIP() << "no mount namespace permitted here";
    EXPECT_EQ(other.exitCode, run.keptApart ? kWaited : kTaken)
        << (run.keptApart ? "a run that sees the same names got the lock" : "a run with other names waited for this one");
}

INSTANTIATE_TEST_SUITE_P(OtherRuns, FixedNamesLockTest,
                         ::testing::Values(OtherRun{"SameNames", false, false, true},
                                           OtherRun{"SameNamesOwnTmp", false, true, true},
                                           OtherRun{"OwnNames", true, false, false},
                                           OtherRun{"OwnNamesOwnTmp", true, true, false}),
                         [](const ::testing::TestParamInfo<OtherRun>& info) { return std::string(info.param.name); });
