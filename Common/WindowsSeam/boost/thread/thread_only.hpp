// Windows seam: boost::thread and boost::this_thread over std::thread, with the thread ids of Win32 (the ids
// a Windows Boost thread writes to a stream, in hexadecimal digits).
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <ios>
#include <ostream>
#include <system_error>
#include <thread>
#include <utility>

namespace boost {

using thread_resource_error = std::system_error;

// Wraps a std::thread and takes over its rules: it moves but does not copy, and destroying one
// that is still joinable ends the program through std::terminate.
class thread {
public:
    // A Win32 thread id; 0 names no thread.
    class id {
    public:
        id() noexcept = default;
        explicit id(DWORD value) noexcept : value(value) {}
        friend bool operator==(id a, id b) noexcept { return a.value == b.value; }
        friend bool operator!=(id a, id b) noexcept { return a.value != b.value; }
        friend bool operator<(id a, id b) noexcept { return a.value < b.value; }
        // Writes the id in hexadecimal without a prefix, so 26 appears as 1a. The stream's flags
        // are put back afterwards, or later integers on the same stream would come out in
        // hexadecimal too.
        template <class Char, class Traits>
        friend std::basic_ostream<Char, Traits>& operator<<(std::basic_ostream<Char, Traits>& stream, id thread) {
            if (thread.value == 0) return stream << "{Not-any-thread}";
            const std::ios_base::fmtflags flags = stream.flags();
            stream << std::hex << thread.value;
            stream.flags(flags);
            return stream;
        }

    private:
        DWORD value = 0;
    };

    thread() noexcept = default;
    template <class Function, class... Args>
    explicit thread(Function&& function, Args&&... args)
        : running(std::forward<Function>(function), std::forward<Args>(args)...) {}
    thread(thread&&) noexcept = default;
    thread& operator=(thread&&) noexcept = default;

    id get_id() const noexcept {
        // A thread that was never started, or was joined, detached or moved from, has no handle to
        // ask, so it gets the id 0.
        if (!running.joinable()) return id();
        // The cast is needed because native_handle is not a const member.
        auto handle = static_cast<HANDLE>(pthread_gethandle(const_cast<std::thread&>(running).native_handle()));
        return id(GetThreadId(handle));
    }
    bool joinable() const noexcept { return running.joinable(); }
    void join() { running.join(); }
    void detach() { running.detach(); }

private:
    std::thread running;
};

namespace this_thread {
// Gives the same kind of number as thread::get_id, so the two compare equal for one thread. It
// also works on threads not started through this class.
inline thread::id get_id() noexcept { return thread::id(GetCurrentThreadId()); }
using std::this_thread::sleep_for;
using std::this_thread::yield;
}  // namespace this_thread

}  // namespace boost
