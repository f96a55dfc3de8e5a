// Windows part of the console.
#ifdef _WIN32

#include "Common/Diagnostics/internal/ConsolePlatform.h"
#include "Common/Diagnostics/internal/ConsoleTextAttributeWindows.h"

#include <windows.h>

#include <cstdio>
#include <vector>

namespace kel {
namespace internal {

// Colour 8 leaves the text attribute as the sentence's earlier tag set it.
ConsoleMessage::Color ScreenColor(unsigned int parsedColour) {
    return parsedColour == 7 ? 8 : static_cast<ConsoleMessage::Color>(parsedColour);
}

ConsoleMessage::Color OffsetQueueColor() { return 7; }

void ResetTerminalColor() { WriteTextAttribute(7); }

std::string FormatText(const char* format, va_list arguments) {
    if (format == nullptr) return "";
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = _vscprintf(format, measuring);
    va_end(measuring);
    if (length <= 0) return "";
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    const int written = _vsnprintf_s(buffer.data(), buffer.size(), _TRUNCATE, format, arguments);
    return written > 0 ? std::string(buffer.data()) : std::string();
}

}  // namespace internal
}  // namespace kel

#endif  // _WIN32
