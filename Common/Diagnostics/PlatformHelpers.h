// Platform helpers: the few operating-system questions the library asks (process ids and liveness, thread keys
// and names, sleeping, local time, file opening, environment), answered the same way on Linux and Windows, and
// CDuration, a millisecond stopwatch on the monotonic clock. All helpers are free functions in the global
// namespace, keep no state and may be called from any thread.
#pragma once

#include <boost/thread/thread_only.hpp>

#include <cstdio>
#include <ctime>
#include <string>

#ifdef _WIN32
#include <cstdint>
#ifndef NOMINMAX
#define NOMINMAX
#endif
// Sleep only: <windows.h> would also bring <winuser.h>, whose macros (SendMessage and others) would rename
// methods of this library in every file that includes this header. localtime_s and fopen_s come from <ctime>
// and <cstdio>.
#include <synchapi.h>
#endif

// Id of the calling process, widened with its sign on Linux and without on Windows. Never fails.
long long GetPIDCrossPlatform();

// Whether the process pid exists and has not ended. A process that ended but was not yet reaped by its parent
// (a zombie) counts as ended; its exit status is left for the parent. A process that exists but may not be
// signalled by the caller (another user's) counts as running. Never throws; any failed system call gives false.
bool IsPIDRunning(long long pid);

// When the process pid started, in a unit of the platform's own, or 0 when that cannot be told (no such process,
// or a platform that does not say). Two processes that were given the same id one after the other have different
// start times, so (pid, start time) names one process for good. Never throws.
unsigned long long ProcessStartTime(long long pid);

// Names a thread for the debugger (Windows only; does nothing on Linux). Never fails.
void SetThreadName(const boost::thread::id& id, const std::string& name);

// Numeric key of a thread: the low 32 bits of the hexadecimal number its id prints as. Throws
// std::invalid_argument for the id of no thread; the library passes only ids of live threads.
unsigned int getThreadId(const boost::thread::id& id);

#ifndef _WIN32
// The Windows functions of these names, with their argument orders and results, so shared code calls them the
// same way on both platforms.

// Sleeps at least the given number of milliseconds.
void Sleep(int milliseconds);
// Broken-down local time of *time into *result; 0 on success, else the errno value.
int localtime_s(tm* result, const time_t* time);
// 22 (EINVAL) when file, path or mode is null (*file untouched); otherwise *file = fopen(path, mode) and the
// result is 0 when a stream was opened, else the errno value.
int fopen_s(FILE** file, const char* path, const char* mode);
#endif

// Ends the process with status 0 without running static destructors. Does not return.
[[noreturn]] void own_exit();
// Changes the working directory; 0 on success, -1 on failure.
int own_chdir(const char* path);
// Value of an environment variable, "" when it is not set. Never throws.
std::string getEnvironmentVariable(const std::string& name);
// Sets an environment variable (Windows); non-zero on success. On Linux throws std::runtime_error "not Implemented".
int setEnvironmentVariable(const std::string& name, const std::string& value);
// Folder of the running executable without trailing separator (Windows). On Linux throws std::runtime_error
// "not Implemented".
std::string getFullPathToCurrentExecutable();

// Millisecond stopwatch on the monotonic high-resolution clock: Start, work, Stop, GetDuration. Stop may be called
// again and again against one Start to read a running time. A fresh stopwatch reads the tiny gap between a Start
// and a Stop made by its constructor. Belongs to one thread at a time; never fails.
class CDuration {
public:
    CDuration();
    ~CDuration();
    CDuration(const CDuration&) = delete;
    CDuration& operator=(const CDuration&) = delete;

    // Yields the processor, then records the start time.
    void Start();
    // Records the stop time.
    void Stop();
    // Milliseconds between the recorded start and stop (Windows: minus the measured cost of one start/stop pair).
    double GetDuration() const;

private:
#ifdef _WIN32
    struct State {
        std::int64_t start;
        std::int64_t stop;
        std::int64_t frequency;
        std::int64_t overhead;
    };
    State* state;
#else
    timespec start;
    timespec stop;
#endif
};
