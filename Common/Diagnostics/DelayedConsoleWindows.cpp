// Windows part of the delayed console: colours through the console text attribute.
#ifdef _WIN32

#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"

#include <windows.h>

namespace kel {
namespace internal {

ConsoleMessage::Color SharedQueueColor() { return 7; }

void AnnounceConsole() {}

void SetTextColor(ConsoleMessage::Color color) {
    SetConsoleTextAttribute(GetStdHandle(STD_OUTPUT_HANDLE), static_cast<WORD>(color & 0xFFFF));
}

bool UsesTextColor() { return true; }

}  // namespace internal
}  // namespace kel

#endif  // _WIN32
