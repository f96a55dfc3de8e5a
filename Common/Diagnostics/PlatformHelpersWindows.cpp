// Windows build of the platform helpers.
#ifdef _WIN32

#include "Common/Diagnostics/PlatformHelpers.h"

#include <windows.h>
#include <direct.h>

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

}  // namespace

long long GetPIDCrossPlatform() {
    return static_cast<long long>(static_cast<unsigned long long>(GetCurrentProcessId()));
}

bool IsPIDRunning(long long pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    DWORD exitCode = 0;
    const bool running = GetExitCodeProcess(process, &exitCode) != 0 && exitCode == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

void SetThreadName(const boost::thread::id& id, const std::string& name) {
    ThreadNameInfo info;
    info.type = 0x1000;
    info.name = name.c_str();
    info.threadId = getThreadId(id);
    info.flags = 0;
    __try {
        RaiseException(kSetThreadNameException, 0, sizeof(info) / sizeof(ULONG_PTR),
                       reinterpret_cast<ULONG_PTR*>(&info));
    } __except (EXCEPTION_EXECUTE_HANDLER) {
    }
}

void own_exit() {
    ExitProcess(0);
}

int own_chdir(const char* path) {
    return _chdir(path);
}

int setEnvironmentVariable(const std::string& name, const std::string& value) {
    return SetEnvironmentVariableA(name.c_str(), value.c_str());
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
    const std::int64_t ticks = state->stop - state->start - state->overhead;
    return static_cast<double>(ticks) * 1000.0 / static_cast<double>(state->frequency);
}

#endif  // _WIN32
