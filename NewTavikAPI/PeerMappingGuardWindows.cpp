// The guard on Windows does nothing: no page of a view can vanish there. Boost.Interprocess keeps a shared memory
// object on Windows as a file in its shared folder and maps it as a section; Windows refuses to shrink a file
// while any process has a view of it (SetEndOfFile fails with ERROR_USER_MAPPED_FILE, which Boost reports as an
// interprocess_exception from truncate), removing the object leaves the views intact, and growing it leaves the
// view at the size it was mapped with. So the peer cannot take a page away from under our view, and what is read
// through it is always backed.
#include "NewTavikAPI/internal/PeerMappingGuard.h"

#include <windows.h>

namespace kel {
namespace api {

namespace {

std::size_t PageSize() noexcept
{
    static const std::size_t size = [] {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        return info.dwPageSize > 0 ? static_cast<std::size_t>(info.dwPageSize) : std::size_t(4096);
    }();
    return size;
}

}  // namespace

void PeerMapping::Assign(void* begin, std::size_t size) noexcept
{
    const std::size_t pageSize = PageSize();
    Begin = static_cast<unsigned char*>(begin);
    Size = (size + pageSize - 1) & ~(pageSize - 1);
    Lost.store(false);
}

PeerMappingGuard::PeerMappingGuard(PeerMapping& mapping) noexcept : Mapping(mapping) {}

PeerMappingGuard::~PeerMappingGuard() = default;

bool PeerMappingGuardInstalled() noexcept { return true; }

}  // namespace api
}  // namespace kel
