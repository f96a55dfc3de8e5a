// Windows has no FIFOs in the file system, and making a link needs a privilege an ordinary account lacks: an
// exclusive create is all that is needed.
#include "Common/FileSystemTool/internal/CompanionFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <fstream>

namespace kel {
namespace companion {

bool CreateNew(const std::string& path, const std::string& content) noexcept
{
    const int file = ::_open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                             _S_IREAD | _S_IWRITE);
    if (file < 0) return false;
    bool written = true;
    std::size_t done = 0;
    while (written && done < content.size()) {
        const int count = ::_write(file, content.data() + done, static_cast<unsigned>(content.size() - done));
        written = count > 0;
        if (written) done += static_cast<std::size_t>(count);
    }
    const bool closed = ::_close(file) == 0;
    if (written && closed) return true;
    ::_unlink(path.c_str());
    return false;
}

bool ReadFirstLine(const std::string& path, std::string& line) noexcept
{
    try {
        std::ifstream file(path, std::ios::binary);
        std::string first;
        if (!file || !std::getline(file, first)) return false;
        if (!first.empty() && first.back() == '\r') first.pop_back();
        line = first;
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace companion
}  // namespace kel
