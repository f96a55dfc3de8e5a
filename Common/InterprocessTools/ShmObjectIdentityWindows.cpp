#include "Common/InterprocessTools/internal/ShmObjectIdentity.h"

#include <boost/interprocess/detail/shared_dir_helpers.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <windows.h>

namespace kel {
namespace Interprocess {

namespace {

ShmObjectIdentity OfHandle(HANDLE file) noexcept
{
    BY_HANDLE_FILE_INFORMATION info{};
    if (file == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file, &info)) {
        return ShmObjectIdentity{};
    }
    return ShmObjectIdentity{info.dwVolumeSerialNumber,
                             (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

ShmObjectIdentity ShmObjectIdentity::Of(const boost::interprocess::shared_memory_object& object) noexcept
{
    return OfHandle(object.get_mapping_handle().handle);
}

ShmObjectIdentity ShmObjectIdentity::OfSharedMemory(const std::string& name) noexcept
{
    try {
        // The path Boost itself builds for the name (its shared folder, then the name as given).
        std::string path;
        boost::interprocess::ipcdetail::shared_filepath(name.c_str(), path);
        // Attributes only, sharing everything: the owner's handles and a removal in progress are not disturbed.
        const HANDLE file = CreateFileA(path.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const ShmObjectIdentity identity = OfHandle(file);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
        }
        return identity;
    } catch (...) {
        return ShmObjectIdentity{};
    }
}

ShmObjectIdentity ShmObjectIdentity::OfNamedMutex(const std::string& name) noexcept
{
    // Boost 1.74 on Windows emulates a named mutex with a shared-memory object of the same name.
    return OfSharedMemory(name);
}

// Which process maps a file is not asked on Windows: the peer's liveness is left to the calls' limits.
long long ProcessMappingObject(const ShmObjectIdentity&) noexcept
{
    return 0;
}

}  // namespace Interprocess
}  // namespace kel
