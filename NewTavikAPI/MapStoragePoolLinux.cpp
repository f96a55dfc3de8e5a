// Fresh buffers of the map storage pool on Linux: large ones aligned to 2 MiB and advised for transparent huge
// pages.
#include "NewTavikAPI/internal/MapStoragePool.h"

#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace kel {
namespace api {

void* MapStoragePool::Allocate(std::size_t bytes)
{
    void* address = nullptr;
    if (bytes < HugePageBytes) {
        address = std::malloc(bytes == 0 ? 1 : bytes);
        if (address == nullptr) throw std::bad_alloc();
        return address;
    }
    if (posix_memalign(&address, HugePageBytes, bytes) != 0) throw std::bad_alloc();
    // Only the whole huge pages the buffer covers: advising its partial last page too would back up to 2 MiB
    // that no map byte uses. An advice the kernel refuses only costs speed.
    (void)madvise(address, bytes / HugePageBytes * HugePageBytes, MADV_HUGEPAGE);
    return address;
}

void MapStoragePool::Free(void* address) noexcept { std::free(address); }

}  // namespace api
}  // namespace kel
