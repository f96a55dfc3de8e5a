// Test support shared by every test executable: a temporary working directory per test, names unique to the
// run for interprocess objects (removed before and after), and peer processes (a forked function or this very
// test binary re-launched in a role) that are always bounded in time and never outlive the test.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kel {
namespace test {

using namespace std::chrono_literals;

// A fresh folder under $TMPDIR (or /tmp) made the working directory; the previous working directory is
// restored and the folder removed with everything in it on destruction.
class TempWorkingDirectory {
public:
    TempWorkingDirectory();
    ~TempWorkingDirectory();
    TempWorkingDirectory(const TempWorkingDirectory&) = delete;
    TempWorkingDirectory& operator=(const TempWorkingDirectory&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
};

// Fixture: every test runs in its own temporary working directory.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override { workDir_ = std::make_unique<TempWorkingDirectory>(); }
    void TearDown() override { workDir_.reset(); }
    const std::string& WorkDir() const { return workDir_->Path(); }

private:
    std::unique_ptr<TempWorkingDirectory> workDir_;
};

// A name for interprocess objects unique to this run: prefix + "-" + pid + "-" + counter + random suffix.
// Only characters valid in POSIX shared-memory names are used.
std::string UniqueName(const std::string& prefix);

// Removes every shared-memory object, queue and named semaphore/mutex in /dev/shm whose name starts with the
// prefix, when made and again when destroyed (so a failed test leaves nothing behind).
class IpcCleanup {
public:
    explicit IpcCleanup(std::string prefix);
    ~IpcCleanup();
    IpcCleanup(const IpcCleanup&) = delete;
    IpcCleanup& operator=(const IpcCleanup&) = delete;
    void RemoveNow() const;
    // Names of the /dev/shm entries that start with the prefix (semaphores keep their "sem." prefix).
    std::vector<std::string> Entries() const;

private:
    std::string prefix_;
};

// An exclusive lock on the folder of this machine's shared-memory names (/dev/shm), held from construction to
// destruction (blocks until free). Tests that serve or use names the product fixes (the factory channel "TavikFC")
// hold it: ctest's RESOURCE_LOCK keeps them apart only within one ctest run, this lock also from every other test
// or demo run that sees the same names (other build trees and work trees), which would otherwise meet their server
// or remove their objects. Runs with a /dev/shm of their own (another mount namespace) cannot collide, and do not
// wait on each other. It locks the folder itself, so nothing is created or left behind.
class FixedNamesLock {
public:
    FixedNamesLock();
    ~FixedNamesLock();
    FixedNamesLock(const FixedNamesLock&) = delete;
    FixedNamesLock& operator=(const FixedNamesLock&) = delete;

private:
    int fd_ = -1;
};

// Upper time bounds of the timing tests hold for the optimized build. The sanitizer trees run several times slower
// and schedule threads their own way, so there the same tests check their paths with upper bounds scaled by the
// tree's factor (KEL_TEST_TIMING_SCALE: how many times slower the tree runs, 1 in the normal tree). Lower bounds,
// and limits the code under test keeps itself, are never scaled.
constexpr int TimingScale = KEL_TEST_TIMING_SCALE;
template <typename T>
constexpr T TimingBound(T bound) {
    return bound * TimingScale;
}

// Fixture for tests that make interprocess objects: a temporary working directory and IpcName(), a name unique
// to the test (from the prefix given by the derived fixture); every /dev/shm entry starting with that name is
// removed before and after the test.
class IpcTest : public TempDirTest {
protected:
    explicit IpcTest(std::string prefix) : prefix_(std::move(prefix)) {}
    void SetUp() override;
    void TearDown() override;
    const std::string& IpcName() const { return ipcName_; }

private:
    std::string prefix_;
    std::string ipcName_;
    std::unique_ptr<IpcCleanup> cleanup_;
};

// How a child process ended.
struct ChildResult {
    bool timedOut = false;   // it did not end in time and was killed with SIGKILL
    bool exited = false;     // it returned or called exit
    int exitCode = -1;
    bool signaled = false;   // it was ended by a signal
    int signal = 0;
    std::string output;      // what it wrote to stdout and stderr (RunInChild only)
};

// Runs fn in a forked child with stdout and stderr captured; the child's exit code is fn's result. The child
// is killed when it has not ended within timeout. Use for code paths that end the process.
ChildResult RunInChild(const std::function<int()>& fn, std::chrono::milliseconds timeout = 20s);
// Runs the program at path with args to its end, as RunInChild runs fn: what it printed (stdout and stderr
// together) and how it ended; one that has not ended within timeout is killed.
ChildResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                       std::chrono::milliseconds timeout = 20s);

// Signature of a role: the test binary re-launched as a peer runs it and exits with its result.
using RoleFunction = int (*)(const std::vector<std::string>& args);

struct RoleRegistrar {
    RoleRegistrar(const char* name, RoleFunction function);
};

// Declares a role this test binary can be re-launched in:  KEL_TEST_ROLE(server) { ...; return 0; }
// The body sees `args`, the arguments given to PeerProcess.
#define KEL_TEST_ROLE(name)                                                                       \
    static int KelTestRole_##name(const std::vector<std::string>& args);                          \
    static const ::kel::test::RoleRegistrar KelTestRoleRegistrar_##name(#name, &KelTestRole_##name); \
    static int KelTestRole_##name(const std::vector<std::string>& args)

// Runs the role named on the command line (main calls this first); returns false when no role was asked for.
bool RunRoleIfRequested(int argc, char** argv, int& exitCode);

// This test binary re-launched (fork + exec of /proc/self/exe) in a role, in the same working directory. Its
// stdout is read through a pipe (see WaitForOutput), its stderr is shared with the test. The destructor kills
// (SIGKILL) and reaps a peer that is still running.
class PeerProcess {
public:
    explicit PeerProcess(const std::string& role, const std::vector<std::string>& args = {});
    // Another program (path) started with args, its standard input a pipe that WriteInput writes to.
    static std::unique_ptr<PeerProcess> Program(const std::string& path, const std::vector<std::string>& args);
    ~PeerProcess();
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;

    pid_t Pid() const { return pid_; }
    // Waits until the peer's stdout contains text; false when the peer ended or the time ran out first.
    bool WaitForOutput(const std::string& text, std::chrono::milliseconds timeout = 10s);
    // Everything the peer has written to stdout so far.
    std::string Output();
    void Signal(int signal) const;
    // Writes text to the program's standard input (Program only). False when it cannot be written.
    bool WriteInput(const std::string& text);
    // Closes the program's standard input: it reads the end of its input.
    void CloseInput();
    // Waits at most timeout for the peer to end; timedOut is set when it is still running (it is not killed).
    ChildResult Wait(std::chrono::milliseconds timeout = 10s);
    // Kills the peer with SIGKILL and reaps it.
    ChildResult Kill();

private:
    PeerProcess(const std::string& path, std::vector<std::string> words, bool withInput);
    void ReadAvailable(int waitMilliseconds);
    // Waits at most timeout for the peer's end; true, with result_ filled, when it ended (the platform's part).
    bool WaitForEnd(std::chrono::milliseconds timeout);
    pid_t pid_ = -1;
    void* process_ = nullptr;  // where a process is known by a handle (Windows), that handle
    int stdoutFd_ = -1;
    int stdinFd_ = -1;
    bool reaped_ = false;
    ChildResult result_;
    std::string output_;
};

// Polls until predicate is true or timeout passes; returns the predicate's last value.
bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout = 5s,
               std::chrono::milliseconds step = 5ms);

// Waits until the process is stopped by a signal (state 'T' or 't' in /proc/PID/stat): a SIGSTOP takes effect
// asynchronously, so a test that relies on a stopped peer waits for this first. False when the time runs out.
bool WaitUntilStopped(pid_t pid, std::chrono::milliseconds timeout = 5s);

// Stops peer (SIGSTOP, waiting until it is stopped) at a moment when ready() holds, for example while it does not
// hold some lock; otherwise lets it go on (SIGCONT), waits 10 ms and looks again. False after 100 looks.
bool StopPeerWhen(PeerProcess& peer, const std::function<bool()>& ready);

// Number of threads of this process now (entries of /proc/self/task).
std::size_t ThreadCount();

// Whole content of a file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// Whole content of a file this process holds open: by its path, or, when the path was removed while the file is
// open (a removed working directory of an earlier test), through the open descriptor ("" when neither works).
std::string ReadOpenFile(const std::string& path);

}  // namespace test
}  // namespace kel
