// Main of the Windows tests. "--kel-role NAME args..." runs that role (KEL_TEST_ROLE) instead of the tests;
// "--exit-with N" ends at once with exit code N; "--stay" waits (at most a minute,
// so a failed test never leaves it behind for long) until its parent ends it.
#include "WindowsTestSupport.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace kel {
namespace test {

ChildProcess::ChildProcess(const std::string& role) {
    char executable[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, executable, MAX_PATH);
    std::string commandLine = "\"" + std::string(executable) + "\" " + role;
    std::vector<char> mutableLine(commandLine.begin(), commandLine.end());
    mutableLine.push_back('\0');
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    if (!CreateProcessA(executable, mutableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info)) {
        throw std::runtime_error("cannot start " + commandLine);
    }
}

ChildProcess::~ChildProcess() {
    if (WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT) {
        TerminateProcess(info.hProcess, 1);
        WaitForSingleObject(info.hProcess, 10000);
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

DWORD ChildProcess::ExitCode() const {
    DWORD code = 0;
    GetExitCodeProcess(info.hProcess, &code);
    return code;
}

namespace {
using ProcessCall = LONG(NTAPI*)(HANDLE);
ProcessCall NtProcessCall(const char* name) {
    return reinterpret_cast<ProcessCall>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), name)));
}
}  // namespace

SuspendedProcess::SuspendedProcess(long long pid)
    : process(OpenProcess(PROCESS_SUSPEND_RESUME, FALSE, static_cast<DWORD>(pid))) {
    suspended = process != nullptr && NtProcessCall("NtSuspendProcess")(process) == 0;
}

SuspendedProcess::~SuspendedProcess() {
    Resume();
    if (process != nullptr) CloseHandle(process);
}

bool SuspendedProcess::Resume() {
    if (!suspended || NtProcessCall("NtResumeProcess")(process) != 0) return false;
    suspended = false;
    return true;
}

}  // namespace test
}  // namespace kel

int main(int argc, char** argv) {
    int exitCode = 0;
    if (kel::test::RunRoleIfRequested(argc, argv, exitCode)) return exitCode;
    if (argc == 3 && std::strcmp(argv[1], "--exit-with") == 0) return std::atoi(argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "--stay") == 0) {
        Sleep(60000);
        return 0;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
