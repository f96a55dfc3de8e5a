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
    void* stale = nullptr;
    {
        std::lock_guard<std::mutex> lock(Mutex);
        for (auto buffer = Idle.begin(); buffer != Idle.end(); ++buffer) {
            if (buffer->Bytes != bytes) continue;
            void* address = buffer->Address;
            Idle.erase(buffer);
            return address;
        }
        if (!Idle.empty()) {
            stale = Idle.front().Address;
            Idle.erase(Idle.begin());
        }
    }
    Free(stale);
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
