// Test support of the Windows build: that of tests/support (KelTestSupport.h, with the Windows variants of
// KelTestSupportWindows.cpp), the test binary re-launched as a child process that exits at once or stays, and a
// process held still.
#pragma once

#include "KelTestSupport.h"

#include <windows.h>

#include <string>

namespace kel {
namespace test {

// The test binary started again with one role argument (see WindowsTestMain.cpp); the process handle is closed
// (and a still running child ended) on destruction.
class ChildProcess {
public:
    explicit ChildProcess(const std::string& role);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    long long Pid() const { return static_cast<long long>(info.dwProcessId); }
    // Waits at most timeoutMs for the end; true when it ended.
    bool WaitForEnd(DWORD timeoutMs) const { return WaitForSingleObject(info.hProcess, timeoutMs) == WAIT_OBJECT_0; }
    DWORD ExitCode() const;

private:
    PROCESS_INFORMATION info{};
};

// A process held still, as SIGSTOP holds one on Linux (NtSuspendProcess): each of its threads stops where it is
// until Resume or the destruction.
class SuspendedProcess {
public:
    explicit SuspendedProcess(long long pid);
    ~SuspendedProcess();
    SuspendedProcess(const SuspendedProcess&) = delete;
    SuspendedProcess& operator=(const SuspendedProcess&) = delete;

    bool Suspended() const { return suspended; }
    // Lets it go on; true when it was suspended and now runs.
    bool Resume();

private:
    HANDLE process = nullptr;
    bool suspended = false;
};

}  // namespace test
}  // namespace kel
