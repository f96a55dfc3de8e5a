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
    // Only 7 is remapped: a parsed 7 becomes 8, while 4, for example, stays 4.
    return parsedColour == 7 ? 8 : static_cast<ConsoleMessage::Color>(parsedColour);
}

ConsoleMessage::Color OffsetQueueColor() { return 7; }

void ResetTerminalColor() { WriteTextAttribute(7); }

std::string FormatText(const char* format, va_list arguments) {
    if (format == nullptr) return "";
    va_list measuring;
    // Measuring uses up the list it walks, so it runs on a copy and leaves arguments intact for
    // the second pass.
    va_copy(measuring, arguments);
    const int length = _vscprintf(format, measuring);
    va_end(measuring);
    if (length <= 0) return "";
    // One extra char holds the terminating null: a length of 3 needs a buffer of 4.
    std::vector<char> buffer(static_cast<std::size_t>(length) + 1, '\0');
    const int written = _vsnprintf_s(buffer.data(), buffer.size(), _TRUNCATE, format, arguments);
    return written > 0 ? std::string(buffer.data()) : std::string();
}

AppendFile OpenForAppending(const std::string& path) noexcept {
    // Append access alone: the system writes each WriteFile at the current end of the file.
    const HANDLE handle =
        CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<AppendFile>(handle);
}

bool AppendWhole(AppendFile file, const char* data, std::size_t size) noexcept {
    while (size > 0) {
        // WriteFile takes a 32-bit count, so larger sizes go out in pieces of at most 1 GiB; 2.5
        // GiB takes at least three calls.
        const DWORD chunk = size > 0x40000000u ? 0x40000000u : static_cast<DWORD>(size);
        DWORD written = 0;
        // A successful call that wrote nothing also counts as failure, or the loop might never
        // end. Pieces already written stay in the file.
        if (!WriteFile(reinterpret_cast<HANDLE>(file), data, chunk, &written, nullptr) || written == 0) return false;
        data += written;
        size -= written;
    }
    return true;
}

void CloseAppendFile(AppendFile file) noexcept {
    // -1 is what OpenForAppending returns on failure, so closing after a failed open does nothing.
    if (file != -1) CloseHandle(reinterpret_cast<HANDLE>(file));
}

}  // namespace internal
}  // namespace kel

#endif  // _WIN32
