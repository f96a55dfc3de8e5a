// A watch for calls that must not hang (Windows tests): runs the call on a Win32 thread of its own and waits for it
// with a limit. One that hangs is left behind and the test program ends at once: a spinning thread cannot be
// stopped, and would hold the program at its exit. (Win32 rather than std::thread: no run-time library state is
// shared with a thread that never returns; detached std::threads have left the program waiting under Wine.)
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace kel {
namespace test {

constexpr std::chrono::seconds NoHang(30);

// True when call returned within limit; otherwise the program ends with exit code 1 after saying what hung, and
// after onHang (e.g. ending a peer that would otherwise be left behind, stopped).
inline bool ReturnsWithin(std::chrono::seconds limit, std::function<void()> call, const char* what,
                          const std::function<void()>& onHang = nullptr) {
    auto* task = new std::function<void()>(std::move(call));
    HANDLE thread = CreateThread(nullptr, 0, [](void* argument) -> DWORD {
        (*static_cast<std::function<void()>*>(argument))();
        return 0;
    }, task, 0, nullptr);
    if (thread == nullptr) {
        delete task;
        ADD_FAILURE() << "cannot start a thread";
        return false;
    }
    const DWORD waited = WaitForSingleObject(thread, static_cast<DWORD>(limit.count() * 1000));
    CloseHandle(thread);
    if (waited == WAIT_OBJECT_0) {
        delete task;
        return true;
    }
    std::fprintf(stderr, "%s did not return within %lld s\n", what, static_cast<long long>(limit.count()));
    std::fflush(stderr);
    if (onHang) onHang();
    std::_Exit(1);
}

}  // namespace test
}  // namespace kel
