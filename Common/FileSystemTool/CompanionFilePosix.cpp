#include "Common/FileSystemTool/internal/CompanionFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace kel {
namespace companion {

namespace {

// More than any path: a longer first line is no path of ours, and a planted file is not read to its end.
constexpr std::size_t LongestLine = 64 * 1024;

int OpenRetrying(const char* path, int flags, mode_t mode = 0) noexcept
{
    int file = -1;
    do {
        file = ::open(path, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    } while (file < 0 && errno == EINTR);
    return file;
}

bool WriteAll(int file, const std::string& content) noexcept
{
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t count = ::write(file, content.data() + written, content.size() - written);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return false;
        written += static_cast<std::size_t>(count);
    }
    return true;
}

}  // namespace

bool CreateNew(const std::string& path, const std::string& content) noexcept
{
    // O_EXCL also refuses a link of that name, dangling or not.
    const int file = OpenRetrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (file < 0) return false;
    const bool written = WriteAll(file, content);
    const bool closed = ::close(file) == 0;
    if (written && closed) return true;
    ::unlink(path.c_str());
    return false;
}

bool ReadFirstLine(const std::string& path, std::string& line) noexcept
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int file = OpenRetrying(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (file < 0) return false;
    struct stat info {};
    bool read = ::fstat(file, &info) == 0 && S_ISREG(info.st_mode);
    std::string text;
    try {
        char chunk[256];
        while (read && text.size() < LongestLine && text.find('\n') == std::string::npos) {
            const ssize_t count = ::read(file, chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) read = false;
            if (count <= 0) break;
            text.append(chunk, static_cast<std::size_t>(count));
        }
        if (read) line = text.substr(0, text.find('\n'));
    } catch (...) {
        read = false;
    }
    ::close(file);
    return read;
}

}  // namespace companion
}  // namespace kel
