#include "NewTavikAPI/internal/MapStoragePool.h"

namespace kel {
namespace api {

std::shared_ptr<MapStoragePool> MapStoragePool::Create()
{
    return std::shared_ptr<MapStoragePool>(new MapStoragePool());
}

MapStoragePool::MapStoragePool() { Idle.reserve(IdleLimit); }

MapStoragePool::~MapStoragePool() { Close(); }

void* MapStoragePool::Take(std::size_t bytes)
{
    std::vector<Buffer> stale;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        for (auto buffer = Idle.begin(); buffer != Idle.end(); ++buffer) {
            if (buffer->Bytes != bytes) continue;
            void* address = buffer->Address;
            Idle.erase(buffer);
            return address;
        }
        // None of this size is idle, so the idle ones are all of other sizes. Freed outside the lock: buffers
        // come back from any thread meanwhile. Reserved before anything changes (a failure leaves the pool as it
        // was), and Idle keeps its own reserved capacity, so GiveBack still cannot throw.
        stale.reserve(Idle.size());
        stale.assign(Idle.begin(), Idle.end());
        Idle.clear();
    }
    for (const Buffer& buffer : stale) Free(buffer.Address);
    return Allocate(bytes);
}

void MapStoragePool::GiveBack(void* address, std::size_t bytes) noexcept
{
    {
        std::lock_guard<std::mutex> lock(Mutex);
        if (!Closed && Idle.size() < IdleLimit) {
            Idle.push_back(Buffer{address, bytes});  // within the reserved capacity: no allocation
            return;
        }
    }
    Free(address);
}

void MapStoragePool::Close() noexcept
{
    std::vector<Buffer> idle;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        Closed = true;
        idle.swap(Idle);
    }
    for (const Buffer& buffer : idle) Free(buffer.Address);
}

std::size_t MapStoragePool::IdleCount() const
{
    std::lock_guard<std::mutex> lock(Mutex);
    return Idle.size();
}

std::size_t MapStoragePool::IdleBytes() const
{
    std::lock_guard<std::mutex> lock(Mutex);
    std::size_t bytes = 0;
    for (const Buffer& buffer : Idle) bytes += buffer.Bytes;
    return bytes;
}

}  // namespace api
}  // namespace kel
