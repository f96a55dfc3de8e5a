// Platform part of the console (one source file per platform).
#pragma once

#include "Common/Diagnostics/DelayedConsole.h"

#include <cstdarg>
#include <string>

namespace kel {
namespace internal {

// Colour handed to the delayed console for a parsed tag colour (Linux: 0 becomes 1; Windows: 7 becomes 8).
ConsoleMessage::Color ScreenColor(unsigned int parsedColour);
// Colour of a thread's queue set by SetOffset (Linux 0, Windows 7).
ConsoleMessage::Color OffsetQueueColor();
// Resets the terminal colour (Windows); nothing on Linux.
void ResetTerminalColor();
// printf-style formatting of format with arguments; "" for a null format or an empty result.
std::string FormatText(const char* format, va_list arguments);

}  // namespace internal
}  // namespace kel
