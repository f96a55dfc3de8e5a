// Windows build of the platform helpers.
#ifdef _WIN32

#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/Diagnostics/internal/ThreadNamingWindows.h"

#include <windows.h>
#include <direct.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace {

const DWORD kSetThreadNameException = 0x406D1388;

// The record of the debugger's thread-naming convention.
#pragma pack(push, 8)
struct ThreadNameInfo {
    DWORD type;       // always 0x1000
    LPCSTR name;      // zero-terminated name
    DWORD threadId;   // thread key of the named thread
    DWORD flags;      // 0
};
#pragma pack(pop)

// Swallows the naming exception once every other handler (a debugger's first) has seen it, as a structured
// handler around the raise would; GCC has no __try/__except.
LONG CALLBACK SwallowThreadNameException(EXCEPTION_POINTERS* exception) {
    return exception->ExceptionRecord->ExceptionCode == kSetThreadNameException ? EXCEPTION_CONTINUE_EXECUTION
                                                                                : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

namespace kel {
namespace internal {

void RaiseThreadNameRecord(unsigned int threadKey, const char* name) {
    ThreadNameInfo info{};  // zeroed, padding included: the record travels as three whole words
    info.type = 0x1000;
    info.name = name;
    info.threadId = threadKey;
    info.flags = 0;
    void* const guard = AddVectoredExceptionHandler(0, &SwallowThreadNameException);
    if (guard == nullptr) return;  // nothing would catch it: naming is not worth ending the process
    RaiseException(kSetThreadNameException, 0, sizeof(info) / sizeof(ULONG_PTR),
                   reinterpret_cast<ULONG_PTR*>(&info));
    RemoveVectoredExceptionHandler(guard);
}

}  // namespace internal
}  // namespace kel

long long GetPIDCrossPlatform() {
    return static_cast<long long>(static_cast<unsigned long long>(GetCurrentProcessId()));
}

bool IsPIDRunning(long long pid) {
    // Windows process ids are 32 bits wide: a larger or negative value names no process (it must not be cut
    // down to the id of another).
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    DWORD exitCode = 0;
    const bool running = GetExitCodeProcess(process, &exitCode) != 0 && exitCode == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

unsigned long long ProcessStartTime(long long pid) {
    if (pid <= 0 || pid > 0xFFFFFFFFLL) return 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return 0;
    FILETIME creation{}, ended{}, kernel{}, user{};
    const bool known = GetProcessTimes(process, &creation, &ended, &kernel, &user) != 0;
    CloseHandle(process);
    if (!known) return 0;
    return (static_cast<unsigned long long>(creation.dwHighDateTime) << 32) | creation.dwLowDateTime;
}

void SetThreadName(const boost::thread::id& id, const std::string& name) {
    // Only a debugger reads the name; without one the raise would only cost time.
    if (!IsDebuggerPresent()) return;
    try {
        kel::internal::RaiseThreadNameRecord(getThreadId(id), name.c_str());
    } catch (const std::exception&) {
        // The id of no thread has no key: naming cannot fail.
    }
}

void own_exit() {
    ExitProcess(0);
}

int own_chdir(const char* path) {
    return _chdir(path);
}

int setEnvironmentVariable(const std::string& name, const std::string& value) {
    const int result = SetEnvironmentVariableA(name.c_str(), value.c_str());
    // The C runtime keeps its own copy, which getEnvironmentVariable reads: keep the two alike.
    if (result != 0) _putenv_s(name.c_str(), value.c_str());
    return result;
}

std::string getFullPathToCurrentExecutable() {
    char buffer[501] = {};
    const DWORD length = GetModuleFileNameA(nullptr, buffer, 500);
    const std::string path(buffer, length);
    const auto separator = path.rfind('\\');
    return separator == std::string::npos ? path : path.substr(0, separator);
}

CDuration::CDuration() : state(new State{0, 0, 0, 0}) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    state->frequency = frequency.QuadPart;
    Start();
    Stop();
    state->overhead = state->stop - state->start;
}

CDuration::~CDuration() {
    delete state;
}

void CDuration::Start() {
    ::Sleep(0);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    state->start = now.QuadPart;
}

void CDuration::Stop() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    state->stop = now.QuadPart;
}

double CDuration::GetDuration() const {
    // Never below zero: a pair measured faster than the constructor's one is no negative time.
    const std::int64_t ticks = std::max<std::int64_t>(state->stop - state->start - state->overhead, 0);
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(state->frequency);
}

#endif  // _WIN32
