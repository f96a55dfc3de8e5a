// Linux part of the console.
#ifndef _WIN32

#include "Common/Diagnostics/internal/ConsolePlatform.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

AppendFile OpenForAppending(const std::string& path) noexcept {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

bool AppendWhole(AppendFile file, const char* data, std::size_t size) noexcept {
    // O_APPEND moves to the end and writes under the file's lock in one step, so one write() never mixes with
    // another process's.
    while (size > 0) {
        const ssize_t written = ::write(static_cast<int>(file), data, size);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

void CloseAppendFile(AppendFile file) noexcept {
    if (file >= 0) ::close(static_cast<int>(file));
}

}  // namespace internal
}  // namespace kel

#endif  // !_WIN32
