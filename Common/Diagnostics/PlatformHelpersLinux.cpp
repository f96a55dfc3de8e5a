// Linux build of the platform helpers.
#ifndef _WIN32

#include "Common/Diagnostics/PlatformHelpers.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The fields of /proc/<pid>/stat that follow the command name, from the state letter on, or "" when the file
// cannot be read. The name is in parentheses and may itself hold blanks and parentheses, so the fields start
// after the last ')'; the name is at most 15 bytes and the later fields are numbers, so the first bytes of the
// file suffice.
std::string StatFieldsAfterName(long long pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::string();
    char buffer[512];
    const ssize_t length = read(descriptor, buffer, sizeof(buffer));
    close(descriptor);
    if (length <= 0) return std::string();
    const std::string content(buffer, static_cast<std::size_t>(length));
    const auto nameEnd = content.rfind(')');
    if (nameEnd == std::string::npos || nameEnd + 2 >= content.size()) return std::string();
    return content.substr(nameEnd + 2);
}

// State letter of a process ('Z' zombie, 'X' dead), or 0 when it cannot be read.
char ProcessState(long long pid) {
    const std::string fields = StatFieldsAfterName(pid);
    return fields.empty() ? 0 : fields[0];
}

// Whether pid is a child of this process that has ended and waits to be reaped. Leaves it waiting (WNOWAIT),
// so its parent still gets its exit status. False for processes that are not our children.
bool IsEndedChild(long long pid) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return false;
    return info.si_pid == static_cast<pid_t>(pid);
}

}  // namespace

long long GetPIDCrossPlatform() {
    return static_cast<long long>(getpid());
}

bool IsPIDRunning(long long pid) {
    // Only positive ids name one process; kill() would take 0 and negatives as process groups.
    if (pid <= 0 || static_cast<long long>(static_cast<pid_t>(pid)) != pid) return false;
    if (kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // It exists (EPERM: another user's process). An ended process that its parent has not reaped yet still
    // exists as a zombie; it has ended, but its exit status belongs to its parent, so look without reaping.
    const char state = ProcessState(pid);
    if (state == 0) return !IsEndedChild(pid);  // without /proc, our own children can still be told apart
    return state != 'Z' && state != 'X';
}

unsigned long long ProcessStartTime(long long pid) {
    if (pid <= 0) return 0;
    // The start time is the 22nd field of the file, the 20th from the state letter on.
    const std::string fields = StatFieldsAfterName(pid);
    std::size_t at = 0;
    for (int field = 1; field < 20 && at != std::string::npos; ++field) {
        at = fields.find(' ', at);
        if (at != std::string::npos) ++at;
    }
    if (at == std::string::npos || at >= fields.size()) return 0;
    return std::strtoull(fields.c_str() + at, nullptr, 10);
}

void SetThreadName(const boost::thread::id&, const std::string&) {}

void Sleep(int milliseconds) {
    usleep(static_cast<useconds_t>(milliseconds) * 1000);
}

int localtime_s(tm* result, const time_t* time) {
    errno = 0;
    if (localtime_r(time, result) == nullptr) return errno != 0 ? errno : EINVAL;
    return 0;
}

int fopen_s(FILE** file, const char* path, const char* mode) {
    if (file == nullptr || path == nullptr || mode == nullptr) return EINVAL;
    errno = 0;
    *file = fopen(path, mode);
    if (*file != nullptr) return 0;
    return errno != 0 ? errno : EINVAL;
}

void own_exit() {
    std::quick_exit(0);
}

int own_chdir(const char* path) {
    return chdir(path);
}

int setEnvironmentVariable(const std::string&, const std::string&) {
    throw std::runtime_error("not Implemented");
}

std::string getFullPathToCurrentExecutable() {
    throw std::runtime_error("not Implemented");
}

CDuration::CDuration() : start{}, stop{} {
    Start();
    Stop();
}

CDuration::~CDuration() = default;

void CDuration::Start() {
    sched_yield();
    clock_gettime(CLOCK_MONOTONIC, &start);
}

void CDuration::Stop() {
    clock_gettime(CLOCK_MONOTONIC, &stop);
}

double CDuration::GetDuration() const {
    const double startSeconds = static_cast<double>(start.tv_sec) + static_cast<double>(start.tv_nsec) / 1e9;
    const double stopSeconds = static_cast<double>(stop.tv_sec) + static_cast<double>(stop.tv_nsec) / 1e9;
    return (stopSeconds - startSeconds) * 1000.0;
}

#endif  // !_WIN32
