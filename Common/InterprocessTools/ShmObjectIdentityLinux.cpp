#include "Common/InterprocessTools/internal/ShmObjectIdentity.h"

#include <boost/interprocess/shared_memory_object.hpp>

#include <sys/stat.h>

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

}  // namespace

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
