// Storage for the maps of the frames one device delivers. A full-resolution frame is about 115 MB; taking that
// fresh from the system for every frame costs a page fault per 4 KiB page, several times the copy itself. The
// pool keeps the buffers of frames the application has let go and hands them to the next frames of that size;
// large fresh buffers are aligned to 2 MiB and, on Linux, asked for transparent huge pages where the kernel offers
// them (MapStoragePoolLinux.cpp, MapStoragePoolWindows.cpp).
//
// A buffer belongs to exactly one map at a time: the map's deleter gives it back, so a frame the application
// still holds is never touched. At most IdleLimit buffers wait in the pool; Close (the device disconnects)
// frees them, and buffers given back after that are freed at once.
#pragma once

#include "NewTavikAPI/TavikDataTypes.h"

#include <cstddef>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

namespace kel {
namespace api {

class MapStoragePool : public std::enable_shared_from_this<MapStoragePool> {
public:
    // Buffers kept at most: four frames' five maps. An application that converts on another thread holds several
    // frames at once (one being fetched, one being converted, those handed over between them); with room for one
    // frame only, the others' buffers were freed and taken fresh again, a page fault per page of every frame. The
    // pool never holds more than the application held at once.
    static constexpr std::size_t IdleLimit = 20;
    // Fresh buffers of at least this many bytes are aligned to it (and, on Linux, advised to use huge pages).
    static constexpr std::size_t HugePageBytes = std::size_t(2) << 20;

    // Through Create only: the deleters keep the pool alive with a shared_ptr.
    static std::shared_ptr<MapStoragePool> Create();
    ~MapStoragePool();
    MapStoragePool(const MapStoragePool&) = delete;
    MapStoragePool& operator=(const MapStoragePool&) = delete;

    // Sizes matrix to Size_ (rows Height, columns Width) on a buffer from the pool, contents unset, whose deleter
    // gives it back. False, matrix unchanged, when a side is negative or the byte count overflows. Throws std::bad_alloc when memory runs out
    // (matrix unchanged).
    template <typename T>
    bool ProvideStorage(Mat2D<T>& matrix, const TavikSize& Size_);

    // Frees the idle buffers; from now on given-back buffers are freed. Never throws.
    void Close() noexcept;
    // Buffers and bytes waiting in the pool.
    std::size_t IdleCount() const;
    std::size_t IdleBytes() const;

private:
    struct Buffer {
        void* Address;
        std::size_t Bytes;
    };

    MapStoragePool();
    // An idle buffer of exactly bytes, else a fresh one; every idle buffer of another size goes then, so sizes no
    // longer asked for (another capturing mode) do not stay. Throws std::bad_alloc.
    void* Take(std::size_t bytes);
    void GiveBack(void* address, std::size_t bytes) noexcept;
    static void* Allocate(std::size_t bytes);
    static void Free(void* address) noexcept;

    mutable std::mutex Mutex;  // guards Idle and Closed: buffers come back from any thread
    std::vector<Buffer> Idle;  // oldest first; capacity IdleLimit, reserved up front so GiveBack cannot throw
    bool Closed = false;
};

template <typename T>
bool MapStoragePool::ProvideStorage(Mat2D<T>& matrix, const TavikSize& Size_)
{
    static_assert(std::is_trivially_copyable<T>::value && std::is_trivially_destructible<T>::value,
                  "elements are made by copying their bytes in");
    if (Size_.Width < 0 || Size_.Height < 0) return false;
    const std::size_t count = static_cast<std::size_t>(Size_.Width) * static_cast<std::size_t>(Size_.Height);
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) return false;
    const std::size_t bytes = count * sizeof(T);
    std::shared_ptr<MapStoragePool> self = shared_from_this();
    // Made before the buffer is taken: a failure here leaves nothing to give back.
    typename Mat2D<T>::Deleter giveBack = [self, bytes](T* elements) {
        if (elements != nullptr) self->GiveBack(elements, bytes);
    };
    T* elements = static_cast<T*>(Take(bytes));
    // Borrowed first, then owned through giveBack: Assign knows no other ownership, and neither step throws for
    // a valid size.
    matrix.Assign(Size_, elements, Mat2D<T>::NoCopyNoOwnership);
    matrix.Data.get_deleter() = std::move(giveBack);
    return true;
}

}  // namespace api
}  // namespace kel
