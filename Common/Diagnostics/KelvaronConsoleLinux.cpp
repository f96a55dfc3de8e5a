// Linux part of the console.
#ifndef _WIN32

#include "Common/Diagnostics/internal/ConsolePlatform.h"

#include <cstdio>
#include <vector>

namespace kel {
namespace internal {

ConsoleMessage::Color ScreenColor(unsigned int parsedColour) {
    return parsedColour == 0 ? 1 : static_cast<ConsoleMessage::Color>(parsedColour);
}

ConsoleMessage::Color OffsetQueueColor() { return 0; }

void ResetTerminalColor() {}

std::string FormatText(const char* format, va_list arguments) {
    if (format == nullptr) return "";
    va_list measuring;
    va_copy(measuring, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, measuring);
    va_end(measuring);
    if (length <= 0) return "";
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    std::vsnprintf(buffer.data(), buffer.size(), format, arguments);
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace internal
}  // namespace kel

#endif  // !_WIN32
