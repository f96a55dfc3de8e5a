/*
 * Serialises log output across threads and implements a one-way stop flag whose waiters wake as
 * soon as it is set.
 */
#include "emulator/EmulatorServing.h"

#include <cstdio>

namespace kel {
namespace emulator {

void LogLine(const std::string& line) {
    static std::mutex mutex;
    std::lock_guard<std::mutex> lock(mutex);
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

void StopSignal::Stop() {
    {
        std::lock_guard<std::mutex> lock(Mutex);
        IsStopped = true;
    }
    Condition.notify_all();
}

bool StopSignal::Stopped() const {
    std::lock_guard<std::mutex> lock(Mutex);
    return IsStopped;
}

bool StopSignal::SleepFor(int milliseconds) {
    std::unique_lock<std::mutex> lock(Mutex);
    if (milliseconds < 0) {
        // The predicate is tested before waiting, so an earlier stop returns at once, and a
        // spurious wakeup goes back to waiting.
        Condition.wait(lock, [this] { return IsStopped; });
    } else {
        Condition.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return IsStopped; });
    }
    return !IsStopped;
}

}  // namespace emulator
}  // namespace kel
