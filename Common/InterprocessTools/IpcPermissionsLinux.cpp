// Linux: permissions are POSIX modes, set again on the descriptor after creation because the file-creation mask
// narrows the mode given to shm_open and sem_open.
#include "Common/InterprocessTools/IpcPermissions.h"

#include <boost/interprocess/shared_memory_object.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace kel {
namespace Interprocess {

namespace {

std::string WithoutLeadingSlash(const std::string& name)
{
    // Drops one slash at most: "/a" and "a" both give "a", while "//a" gives "/a".
    return (!name.empty() && name[0] == '/') ? name.substr(1) : name;
}

bool ApplyIpcModeToDescriptor(int fd)
{
    // fchmod ignores the file-creation mask: with mask 022, a segment asked for as 0666 starts as
    // 0644 and becomes 0666 here.
    return fd >= 0 && ::fchmod(fd, IpcObjectMode()) == 0;
}

}  // namespace

boost::interprocess::permissions IpcObjectPermissions()
{
    return boost::interprocess::permissions(static_cast<int>(IpcObjectMode()));
}

bool ApplyIpcModeToObject(const boost::interprocess::shared_memory_object& object)
{
    return ApplyIpcModeToDescriptor(object.get_mapping_handle().handle);
}

bool ApplyIpcMode(const std::string& shmName)
{
    const std::string name = "/" + WithoutLeadingSlash(shmName);
    // Read-only is enough, since fchmod asks for ownership or privilege, not for write access
    // through the descriptor.
    const int fd = ::shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    const bool applied = ApplyIpcModeToDescriptor(fd);
    ::close(fd);
    return applied;
}

bool ApplyIpcModeToSemaphore(const std::string& semaphoreName)
{
    // "/jobInitMutex" becomes "sem.jobInitMutex", and ApplyIpcMode puts the slash back in front.
    return ApplyIpcMode("sem." + WithoutLeadingSlash(semaphoreName));
}

std::string ForeignAccountOf(const std::string& path)
{
    try {
        struct stat entry {};
        if (path.empty() || ::lstat(path.c_str(), &entry) != 0 || entry.st_uid == ::geteuid()) return "";
        std::vector<char> text(16384);
        passwd record {};
        passwd* found = nullptr;
        // The record's strings lie in text, so the return copies the name before the buffer goes.
        // A failed lookup, also one whose record needs more than 16384 bytes, falls through to the
        // number.
        if (::getpwuid_r(entry.st_uid, &record, text.data(), text.size(), &found) == 0 && found != nullptr)
            return found->pw_name;
        return std::to_string(entry.st_uid);
    } catch (...) {
        return "";
    }
}

std::string SharedMemoryEntry(const std::string& shmName)
{
    try {
        return "/dev/shm/" + WithoutLeadingSlash(shmName);
    } catch (...) {
        // Building the path can run out of memory; ForeignAccountOf answers the empty path with ""
        // and looks nothing up.
        return "";
    }
}

std::string SemaphoreEntry(const std::string& semaphoreName)
{
    try {
        return "/dev/shm/sem." + WithoutLeadingSlash(semaphoreName);
    } catch (...) {
        return "";
    }
}

}  // namespace Interprocess
}  // namespace kel
