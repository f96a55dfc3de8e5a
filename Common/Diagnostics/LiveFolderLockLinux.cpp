// Linux marks of live folders: a shared flock on the folder, held through an open descriptor.
#ifndef _WIN32

#include "Common/Diagnostics/internal/LiveFolderLock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {
namespace internal {

FolderMark LockFolderShared(const std::string& folder) noexcept {
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    if (flock(descriptor, LOCK_SH) != 0) {
        close(descriptor);
        return -1;
    }
    return descriptor;
}

bool IsMarkOn(FolderMark mark, const std::string& folder) noexcept {
    struct stat held {};
    struct stat named {};
    return fstat(static_cast<int>(mark), &held) == 0 && stat(folder.c_str(), &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

void UnlockFolder(FolderMark mark) noexcept {
    if (mark >= 0) close(static_cast<int>(mark));
}

FolderMark ClaimIdleFolder(const std::string& folder) noexcept {
    const int descriptor = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return -1;
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {  // EWOULDBLOCK: a live process marks it
        close(descriptor);
        return -1;
    }
    return descriptor;
}

}  // namespace internal
}  // namespace kel

#endif  // !_WIN32
