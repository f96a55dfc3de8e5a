// Which object a name of a Boost.Interprocess object names: a name is removed only while it still names the
// object this process knows, never one a later owner of the name has made in its place.
// Linux: device and inode of /dev/shm/<name> (a named mutex is the POSIX semaphore /dev/shm/sem.<name>).
// Windows: volume serial number and file index of the file Boost keeps for the name in its shared folder (Boost
// 1.74 emulates shared memory, message queues and named mutexes with such files).
// ShmObjectIdentityLinux.cpp and ShmObjectIdentityWindows.cpp answer for each platform.
#pragma once

#include <boost/interprocess/shared_memory_object.hpp>

#include <cstdint>
#include <string>

namespace kel {
namespace Interprocess {

struct ShmObjectIdentity {
    std::uint64_t Device = 0;  // Windows: volume serial number
    std::uint64_t Inode = 0;   // Windows: file index
    bool Known() const { return Inode != 0; }
    bool operator==(const ShmObjectIdentity& other) const { return Device == other.Device && Inode == other.Inode; }

    // The object behind an open shared-memory object; unknown when it cannot be read. Never throws.
    static ShmObjectIdentity Of(const boost::interprocess::shared_memory_object& object) noexcept;
    // What the name of a shared-memory object ("/name" or "name", as given to Boost) names now; unknown when it
    // names nothing. Never throws.
    static ShmObjectIdentity OfSharedMemory(const std::string& name) noexcept;
    // The same for the name of a Boost named mutex. Never throws.
    static ShmObjectIdentity OfNamedMutex(const std::string& name) noexcept;
};

// A process other than this one that has object mapped, or 0 when none can be seen (none does, or those that do
// are hidden from this process: another account's, a system without /proc, Windows). The processes found lately are
// looked at first (one map list each); otherwise every visible process's map list is read, tens of milliseconds on a
// busy machine, so a caller does it once per peer it meets, never per call. Never throws.
long long ProcessMappingObject(const ShmObjectIdentity& object) noexcept;

}  // namespace Interprocess
}  // namespace kel
