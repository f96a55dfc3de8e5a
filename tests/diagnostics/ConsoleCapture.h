// What a delayed console prints, captured for the console tests.
#pragma once

#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace kel {
namespace test {

// Makes console print into a string instead of the terminal; the result reads what it printed so far. The
// printing thread outlives the test, so what it writes to is shared with it.
inline std::function<std::string()> CaptureOutput(FastDelayedConsole& console) {
    struct Output {
        std::mutex mutex;
        std::string text;
    };
    const auto output = std::make_shared<Output>();
    kel::internal::DelayedConsoleAccess::of(console).output = [output](const std::string& text) {
        std::lock_guard<std::mutex> lock(output->mutex);
        output->text += text;
    };
    return [output] {
        std::lock_guard<std::mutex> lock(output->mutex);
        return output->text;
    };
}

}  // namespace test
}  // namespace kel
