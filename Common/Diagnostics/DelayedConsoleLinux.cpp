// Linux part of the delayed console: no colour output; the terminal type is echoed once.
#ifndef _WIN32

#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"

#include <cstdio>

namespace kel {
namespace internal {

ConsoleMessage::Color SharedQueueColor() { return 0; }

void AnnounceConsole() {
    const std::string terminal = getEnvironmentVariable("TERM");
    std::fputs(terminal.c_str(), stdout);
    std::fputc('\n', stdout);
}

void SetTextColor(ConsoleMessage::Color) {}

bool UsesTextColor() { return false; }

}  // namespace internal
}  // namespace kel

#endif  // !_WIN32
