// How the emulator serves one command: the configured fault first (delay, false answer, no body, silence),
// then the real body, and one log line on standard output per handled request.
#pragma once

#include "Common/InterprocessTools/InterprocessCommand.h"
#include "emulator/EmulatorOptions.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>

namespace kel {
namespace emulator {

// Writes one line to standard output, whole, flushed (tests and users read it as it comes).
void LogLine(const std::string& line);

// Wakes silent or delayed bodies when their channel closes, so that closing never waits for them.
class StopSignal {
public:
    void Stop();
    bool Stopped() const;
    // Waits up to milliseconds (forever when negative); false when stopped meanwhile.
    bool SleepFor(int milliseconds);

private:
    mutable std::mutex Mutex;
    std::condition_variable Condition;
    bool IsStopped = false;
};

// The answer of a command that fails on purpose: false, or -1 where the result is an id.
template <class R>
R FalseAnswer() {
    if constexpr (std::is_same<R, int>::value) return -1;
    else return R();
}

// Binds body to command under the fault configured for its name; with FaultKind::NoBody it binds nothing.
// channel names the channel in the log line; the body is taken as the command's own signature.
template <class R, class... A>
void ServeWithFault(kel::Interprocess::PCommand<R(A...)>& command, const Fault& fault, const std::string& channel,
                    StopSignal& stop, typename std::common_type<std::function<R(A...)>>::type body) {
    const std::string name = command->GetName();
    if (fault.Kind == FaultKind::NoBody) return;
    command->Body = [fault, channel, name, &stop, body](A... args) -> R {
        if (fault.Kind == FaultKind::Silence) {
            LogLine("[" + channel + "] " + name + " -> silence");
            stop.SleepFor(-1);
            return FalseAnswer<R>();
        }
        if (fault.Kind == FaultKind::Delay && !stop.SleepFor(fault.DelayMs)) return FalseAnswer<R>();
        if (fault.Kind == FaultKind::False) {
            LogLine("[" + channel + "] " + name + " -> false (fault)");
            return FalseAnswer<R>();
        }
        const R result = body(args...);
        LogLine("[" + channel + "] " + name + " -> " + std::to_string(result));
        return result;
    };
}

}  // namespace emulator
}  // namespace kel
