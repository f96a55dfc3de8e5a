#include "NewTavikAPI/PlyWriter/internal/PlyOutputFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace kel {
namespace ply {

int OpenOutputFile(const char* path) noexcept
{
    int file = -1;
    do {
        file = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (file < 0 && errno == EINTR);
    return file;
}

long long WriteOutputFile(int file, const char* bytes, std::size_t count) noexcept
{
    return ::write(file, bytes, count);
}

bool CloseOutputFile(int file) noexcept { return ::close(file) == 0; }

}  // namespace ply
}  // namespace kel
