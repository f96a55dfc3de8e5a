#include "Common/InterprocessTools/internal/ShmObjectIdentity.h"

#include <boost/interprocess/shared_memory_object.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace kel {
namespace Interprocess {

namespace {

ShmObjectIdentity FromStat(const struct stat& info)
{
    return ShmObjectIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// What /dev/shm/<entry> is now; unknown when it does not exist.
ShmObjectIdentity OfEntry(const std::string& entry) noexcept
{
    try {
        struct stat info {};
        if (::stat(("/dev/shm/" + entry).c_str(), &info) != 0) {
            return ShmObjectIdentity{};
        }
        return FromStat(info);
    } catch (...) {
        return ShmObjectIdentity{};
    }
}

std::string WithoutLeadingSlash(const std::string& name)
{
    return name.substr(!name.empty() && name[0] == '/' ? 1 : 0);
}

// The whole map list of process pid ("" when it cannot be read).
std::string MapListOf(const char* pid)
{
    const std::string path = std::string("/proc/") + pid + "/maps";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string text;
    char chunk[16384];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof(chunk));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return text;
}

// Whether a map list has a line for object: "start-end perms offset major:minor inode path", numbers of the
// device in hexadecimal.
bool MapsObject(const std::string& maps, const ShmObjectIdentity& object)
{
    const std::string inode = " " + std::to_string(object.Inode) + " ";
    for (std::size_t at = maps.find(inode); at != std::string::npos; at = maps.find(inode, at + 1)) {
        const std::size_t newline = maps.rfind('\n', at);
        const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
        const std::string line = maps.substr(begin, at + inode.size() - begin);
        unsigned int major = 0;
        unsigned int minor = 0;
        unsigned long long number = 0;
        if (std::sscanf(line.c_str(), "%*x-%*x %*s %*x %x:%x %llu", &major, &minor, &number) == 3 &&
            number == object.Inode && makedev(major, minor) == object.Device) {
            return true;
        }
    }
    return false;
}

// The processes found mapping an object lately, the latest first: a client meets the same server again and again
// (a control application serves the factory channel and every device channel), so its map list is read first and
// the scan of every process is left for a server not met before.
class RecentlyFound {
public:
    long long FirstMapping(const ShmObjectIdentity& object)
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto pid = pids_.begin(); pid != pids_.end(); ++pid) {
            if (MapsObject(MapListOf(std::to_string(*pid).c_str()), object)) {
                std::rotate(pids_.begin(), pid, pid + 1);
                return pids_.front();
            }
        }
        return 0;
    }
    void Add(long long pid)
    {
        std::lock_guard<std::mutex> hold(lock_);
        pids_.erase(std::remove(pids_.begin(), pids_.end(), pid), pids_.end());
        pids_.insert(pids_.begin(), pid);
        if (pids_.size() > Kept) pids_.pop_back();
    }

private:
    static constexpr std::size_t Kept = 4;
    std::mutex lock_;
    std::vector<long long> pids_;
};

RecentlyFound& RecentServers()
{
    static RecentlyFound* const found = new RecentlyFound();  // never destroyed: used up to the process's end
    return *found;
}

}  // namespace

long long ProcessMappingObject(const ShmObjectIdentity& object) noexcept
{
    if (!object.Known()) {
        return 0;
    }
    long long found = 0;
    try {
        found = RecentServers().FirstMapping(object);
        if (found != 0) {
            return found;
        }
    } catch (...) {
        found = 0;
    }
    DIR* processes = ::opendir("/proc");
    if (processes == nullptr) {
        return 0;
    }
    try {
        const long long self = ::getpid();
        while (const dirent* entry = ::readdir(processes)) {
            char* end = nullptr;
            const long long pid = std::strtoll(entry->d_name, &end, 10);
            if (pid <= 0 || *end != '\0' || pid == self) {
                continue;
            }
            if (MapsObject(MapListOf(entry->d_name), object)) {
                found = pid;
                break;
            }
        }
        if (found != 0) {
            RecentServers().Add(found);
        }
    } catch (...) {
        found = 0;
    }
    ::closedir(processes);
    return found;
}

ShmObjectIdentity ShmObjectIdentity::Of(const boost::interprocess::shared_memory_object& object) noexcept
{
    struct stat info {};
    if (::fstat(object.get_mapping_handle().handle, &info) != 0) {
        return ShmObjectIdentity{};
    }
    return FromStat(info);
}

ShmObjectIdentity ShmObjectIdentity::OfSharedMemory(const std::string& name) noexcept
{
    try {
        return OfEntry(WithoutLeadingSlash(name));
    } catch (...) {
        return ShmObjectIdentity{};
    }
}

ShmObjectIdentity ShmObjectIdentity::OfNamedMutex(const std::string& name) noexcept
{
    try {
        return OfEntry("sem." + WithoutLeadingSlash(name));
    } catch (...) {
        return ShmObjectIdentity{};
    }
}

}  // namespace Interprocess
}  // namespace kel
