#include "NewTavikAPI/PlyWriter/internal/PlyOutputFile.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

namespace kel {
namespace ply {

// _O_BINARY: the run time would otherwise write every "\n" as "\r\n" and the file would differ from the Linux
// build's. _O_NOINHERIT: as O_CLOEXEC, a program the application starts meanwhile does not keep the file open.
int OpenOutputFile(const char* path) noexcept
{
    return ::_open(path, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

long long WriteOutputFile(int file, const char* bytes, std::size_t count) noexcept
{
    // _write takes an unsigned int count; the caller loops over what is left.
    const auto chunk = static_cast<unsigned int>(std::min<std::size_t>(count, INT_MAX));
    return ::_write(file, bytes, chunk);
}

bool CloseOutputFile(int file) noexcept { return ::_close(file) == 0; }

}  // namespace ply
}  // namespace kel
