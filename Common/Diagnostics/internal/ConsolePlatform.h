// Platform part of the console (one source file per platform).
#pragma once

#include "Common/Diagnostics/DelayedConsole.h"

#include <cstdarg>
#include <cstddef>
#include <cstdint>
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

// The console log, open for appending (a descriptor on Linux, a handle on Windows); -1 holds nothing. Every
// write lands at the end of the file as one piece, whoever else appends to it: two processes that start in the
// same second share one console log and keep each other's lines.
using AppendFile = std::intptr_t;
// Opens path for appending, creating it when missing and never truncating it; -1 when it cannot. Never throws.
AppendFile OpenForAppending(const std::string& path) noexcept;
// Appends size bytes with one write (more only when the system writes less than asked). False on failure.
// Never throws.
bool AppendWhole(AppendFile file, const char* data, std::size_t size) noexcept;
// Closes a file of OpenForAppending (-1 is ignored). Never throws.
void CloseAppendFile(AppendFile file) noexcept;

}  // namespace internal
}  // namespace kel
