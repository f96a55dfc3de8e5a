// Fresh buffers of the map storage pool on Windows: large ones aligned to 2 MiB as on Linux, without huge-page
// advice. Windows backs memory with large pages only for a process holding the "lock pages in memory" privilege
// and only when asked at allocation (VirtualAlloc with MEM_LARGE_PAGES, memory that is never paged out), which
// an application using the library should not need.
#include "NewTavikAPI/internal/MapStoragePool.h"

#include <malloc.h>

#include <cstddef>
#include <new>

namespace kel {
namespace api {

// Every buffer comes from _aligned_malloc, small ones with the ordinary alignment, so that one _aligned_free
// releases any of them.
void* MapStoragePool::Allocate(std::size_t bytes)
{
    const std::size_t alignment = bytes < HugePageBytes ? alignof(std::max_align_t) : HugePageBytes;
    void* address = ::_aligned_malloc(bytes == 0 ? 1 : bytes, alignment);
    if (address == nullptr) throw std::bad_alloc();
    return address;
}

void MapStoragePool::Free(void* address) noexcept { ::_aligned_free(address); }

}  // namespace api
}  // namespace kel
