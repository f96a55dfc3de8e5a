#include "Common/InterprocessTools/internal/SharedObjectFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {
namespace Interprocess {

// /dev/shm needs no set-up of ours.
std::string SharedObjectFolderProblem() noexcept { return std::string(); }

std::vector<std::string> OwnSharedObjectNames(const std::string& prefix) noexcept {
    std::vector<std::string> names;
    DIR* folder = ::opendir("/dev/shm");
    if (folder == nullptr) return names;
    try {
        while (const dirent* entry = ::readdir(folder)) {
            const std::string name = entry->d_name;
            if (name.compare(0, prefix.size(), prefix) != 0) continue;
            struct stat info {};
            // A link is never ours to follow; a file of another account is never ours to remove.
            if (::fstatat(::dirfd(folder), entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode) &&
                info.st_uid == ::geteuid())
                names.push_back(name);
        }
    } catch (...) {
        // Out of memory: the names found so far.
    }
    ::closedir(folder);
    return names;
}

}  // namespace Interprocess
}  // namespace kel
