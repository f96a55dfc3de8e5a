// Linux: permissions are POSIX modes, set again on the descriptor after creation because the file-creation mask
// narrows the mode given to shm_open and sem_open.
#include "Common/InterprocessTools/IpcPermissions.h"

#include <boost/interprocess/shared_memory_object.hpp>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {
namespace Interprocess {

namespace {

std::string WithoutLeadingSlash(const std::string& name)
{
    return (!name.empty() && name[0] == '/') ? name.substr(1) : name;
}

bool ApplyIpcModeToDescriptor(int fd)
{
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
    return ApplyIpcMode("sem." + WithoutLeadingSlash(semaphoreName));
}

}  // namespace Interprocess
}  // namespace kel
