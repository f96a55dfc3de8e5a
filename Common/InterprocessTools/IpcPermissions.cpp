#include "Common/InterprocessTools/IpcPermissions.h"

#include "Common/Diagnostics/KelvaronReports.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kel {
namespace Interprocess {

namespace {

constexpr mode_t OwnerOnlyMode = 0600;
constexpr const char* ModeVariable = "KELVARON_IPC_MODE";

std::string WithoutLeadingSlash(const std::string& name)
{
    return (!name.empty() && name[0] == '/') ? name.substr(1) : name;
}

}  // namespace

mode_t IpcObjectMode()
{
    const char* text = std::getenv(ModeVariable);
    if (text == nullptr || *text == '\0') {
        return OwnerOnlyMode;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(text, &end, 8);
    const bool onlyOctalDigits = std::string(text).find_first_not_of("01234567") == std::string::npos;
    if (!onlyOctalDigits || errno != 0 || *end != '\0' || value > 0777) {
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
            ReportWarning(std::string("KELVARON_IPC_MODE is not an octal mode from 0 to 0777 (\"") + text +
                          "\"); shared objects are created owner-only (0600)");
        }
        return OwnerOnlyMode;
    }
    // The creating process itself must keep reading and writing what it made.
    return static_cast<mode_t>(value) | OwnerOnlyMode;
}

boost::interprocess::permissions IpcObjectPermissions()
{
    return boost::interprocess::permissions(static_cast<int>(IpcObjectMode()));
}

bool ApplyIpcModeToDescriptor(int fd)
{
    return fd >= 0 && ::fchmod(fd, IpcObjectMode()) == 0;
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
