#include "NewTavikAPI/PlyWriter/internal/PlyOutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace kel {
namespace ply {

namespace {

int OpenRetrying(const char* path, int flags) noexcept
{
    int file = -1;
    do {
        file = ::open(path, flags | O_WRONLY | O_CLOEXEC, 0666);
    } while (file < 0 && errno == EINTR);
    return file;
}

int CreateNew(const char* path)
{
    return OpenRetrying(path, O_CREAT | O_EXCL);
}

}  // namespace

OutputFile OpenOutputFile(const char* path)
{
    OutputFile file;
    file.path = path;
    struct stat existing {};
    const bool exists = ::stat(path, &existing) == 0;
    if (exists && !S_ISREG(existing.st_mode)) {
        // A device or a pipe cannot be replaced: written in place.
        file.descriptor = OpenRetrying(path, O_CREAT | O_TRUNC);
        return file;
    }
    if (exists) {
        // A file that may not be written is left as it is, as writing it in place would have left it.
        if (::access(path, W_OK) != 0) return file;
        // Through a symbolic link the link's target is replaced, not the link.
        if (char* resolved = ::realpath(path, nullptr)) {
            file.path = resolved;
            std::free(resolved);
        }
    }
    const std::size_t separator = file.path.rfind('/');
    const std::string folder = separator == std::string::npos ? "" : file.path.substr(0, separator + 1);
    CreateIntermediateFile(file, folder, static_cast<unsigned long long>(::getpid()), &CreateNew);
    // The replacement keeps the replaced file's permissions.
    if (exists && file.descriptor >= 0) (void)::fchmod(file.descriptor, existing.st_mode & 07777);
    return file;
}

long long WriteOutputFile(int file, const char* bytes, std::size_t count) noexcept
{
    return ::write(file, bytes, count);
}

bool CloseOutputFile(OutputFile& file, bool complete) noexcept
{
    const bool closed = ::close(file.descriptor) == 0;
    file.descriptor = -1;
    if (file.intermediate.empty()) return closed && complete;
    if (closed && complete && std::rename(file.intermediate.c_str(), file.path.c_str()) == 0) return true;
    ::unlink(file.intermediate.c_str());
    return false;
}

}  // namespace ply
}  // namespace kel
