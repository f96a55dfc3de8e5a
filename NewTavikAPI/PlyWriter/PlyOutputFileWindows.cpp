#include "NewTavikAPI/PlyWriter/internal/PlyOutputFile.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>

namespace kel {
namespace ply {

namespace {

// _O_BINARY: the run time would otherwise write every "\n" as "\r\n" and the file would differ from the Linux
// build's. _O_NOINHERIT: as O_CLOEXEC, a program the application starts meanwhile does not keep the file open.
int OpenBinary(const char* path, int flags) noexcept
{
    return ::_open(path, flags | _O_WRONLY | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

int CreateNew(const char* path)
{
    return OpenBinary(path, _O_CREAT | _O_EXCL);
}

}  // namespace

OutputFile OpenOutputFile(const char* path)
{
    OutputFile file;
    file.path = path;
    struct _stat64 existing {};
    if (::_stat64(path, &existing) == 0 && (existing.st_mode & _S_IFREG) == 0) {
        file.descriptor = OpenBinary(path, _O_CREAT | _O_TRUNC);  // a device such as NUL: written in place
        return file;
    }
    // The folder ends at the last separator, or after a drive ("C:frame.ply").
    const std::size_t separator = file.path.find_last_of("/\\:");
    const std::string folder = separator == std::string::npos ? "" : file.path.substr(0, separator + 1);
    CreateIntermediateFile(file, folder, static_cast<unsigned long long>(::_getpid()), &CreateNew);
    return file;
}

long long WriteOutputFile(int file, const char* bytes, std::size_t count) noexcept
{
    // _write takes an unsigned int count; the caller loops over what is left.
    const auto chunk = static_cast<unsigned int>(std::min<std::size_t>(count, INT_MAX));
    return ::_write(file, bytes, chunk);
}

bool CloseOutputFile(OutputFile& file, bool complete) noexcept
{
    const bool closed = ::_close(file.descriptor) == 0;
    file.descriptor = -1;
    if (file.intermediate.empty()) return closed && complete;
    // Replaces an existing file in one step; a read-only file or one another program holds open is refused.
    if (closed && complete &&
        ::MoveFileExA(file.intermediate.c_str(), file.path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0)
        return true;
    ::_unlink(file.intermediate.c_str());
    return false;
}

}  // namespace ply
}  // namespace kel
