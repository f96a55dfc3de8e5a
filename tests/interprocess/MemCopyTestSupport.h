// Shared by the remote memory tests and the peer roles: the control block's byte offsets written out on their
// own (so a layout fault in the library cannot cancel itself out), raw access to a segment, and signals.
#pragma once

#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace memcopytest {

namespace offsets {
constexpr std::size_t Presence = 0;
constexpr std::size_t SpareMutex = 8;
constexpr std::size_t ActionMutex = 48;
constexpr std::size_t SideCondition0 = 88;
constexpr std::size_t SideCondition1 = 136;
constexpr std::size_t RequesterMutex = 184;
constexpr std::size_t AnswerReady = 224;
constexpr std::size_t PresenceReply = 272;
constexpr std::size_t Action = 320;
constexpr std::size_t Reserved = 324;
constexpr std::size_t RequesterSide = 328;
constexpr std::size_t CopyToDestination = 336;
constexpr std::size_t CopyFromSource = 344;
constexpr std::size_t AllocatedAddress = 352;
constexpr std::size_t AddressToFree = 360;
constexpr std::size_t Tag = 368;
constexpr std::size_t Length = 376;
constexpr std::size_t Result = 384;
constexpr std::size_t Buffer = 392;
// Inside a condition (glibc): the word whose low two bits are its internal lock.
constexpr std::size_t ConditionLockWord = 32;
}  // namespace offsets

// A read-write mapping of an existing segment, by name (without the leading slash).
class RawSegment {
public:
    explicit RawSegment(const std::string& name)
        : object(boost::interprocess::open_only, ("/" + name).c_str(), boost::interprocess::read_write),
          region(object, boost::interprocess::read_write)
    {
    }
    unsigned char* Base() const { return static_cast<unsigned char*>(region.get_address()); }
    std::size_t Size() const { return region.get_size(); }
    template <typename T>
    T Read(std::size_t offset) const
    {
        T value;
        std::memcpy(&value, Base() + offset, sizeof value);
        return value;
    }
    template <typename T>
    void Write(std::size_t offset, T value) const
    {
        std::memcpy(Base() + offset, &value, sizeof value);
    }
    template <typename T>
    T* At(std::size_t offset) const
    {
        return reinterpret_cast<T*>(Base() + offset);
    }

private:
    boost::interprocess::shared_memory_object object;
    boost::interprocess::mapped_region region;
};

// Blocks SIGTERM and SIGUSR1 in the calling thread (and every thread it starts later), so a role can wait for
// them with WaitForSignal.
void BlockRoleSignals();
// Waits at most `seconds` for the signal; false when it did not come.
bool WaitForSignal(int signal, int seconds);

}  // namespace memcopytest

namespace kel {
namespace Interprocess {
class MemCopy;
}
}  // namespace kel

namespace memcopytest {
// One checked round trip through the peer: allocate a block of a size derived from seed, copy a pattern in,
// copy it back, compare, free. Empty on success, else what went wrong.
std::string RoundTrip(const kel::Interprocess::MemCopy& memory, unsigned seed);
}  // namespace memcopytest

namespace memcopytest {
// Calls the peer from `threads` threads until Stop: pings, and copies to and from a block allocated in the peer,
// each with a limit of limitMs, whatever their outcome. Stop says how many calls were made and how long the
// slowest one took ("calls N slowest M ms").
class CallsUntilStopped {
public:
    CallsUntilStopped(const kel::Interprocess::MemCopy& memory, int threads, long long limitMs);
    ~CallsUntilStopped() { Stop(); }
    CallsUntilStopped(const CallsUntilStopped&) = delete;
    CallsUntilStopped& operator=(const CallsUntilStopped&) = delete;
    std::string Stop();

private:
    std::atomic<bool> stop{false};
    std::mutex slowestMutex;
    long long slowest = 0;
    unsigned long long calls = 0;
    std::vector<std::thread> workers;
};
}  // namespace memcopytest
