// Access mode of the named interprocess objects this library creates (shared-memory segments, message queues,
// named semaphores). Owner-only (0600) by default; the environment variable KELVARON_IPC_MODE (octal, for
// example 0660 or 0666) widens it for installations where the control application runs under another account.
// Linux: the mode is applied explicitly after creation, so the process's file-creation mask does not narrow it.
// Windows: Boost.Interprocess keeps every named object as a file in its shared folder, and the permissions are
// given to the file when it is created (see IpcObjectPermissions).
#pragma once

#include <boost/interprocess/permissions.hpp>

#include <string>
#include <sys/types.h>

namespace boost {
namespace interprocess {
class shared_memory_object;
}  // namespace interprocess
}  // namespace boost

namespace kel {
namespace Interprocess {

// The mode for new objects: KELVARON_IPC_MODE when it is an octal number from 0 to 0777, always with owner
// read and write added; otherwise 0600 (a set but invalid value makes one warning report per process). Read on
// every call. Never throws.
mode_t IpcObjectMode();

// IpcObjectMode() as the permissions argument of a Boost.Interprocess create call. Linux: the mode itself.
// Windows has no group or other bits: a mode that grants the group or others nothing gives a security
// descriptor whose only entry grants the process's user full access (protected, so the shared folder passes on
// none of its own entries); a mode that grants them anything gives Boost's unrestricted permissions (a null
// DACL: every account of the machine may open, read and write the object). Never throws.
boost::interprocess::permissions IpcObjectPermissions();

// Sets IpcObjectMode() on the shared-memory object this process just created (Linux: on its descriptor).
// Windows: nothing is left to do, the permissions given at creation hold as given; true. False when the mode
// could not be set. Never throws.
bool ApplyIpcModeToObject(const boost::interprocess::shared_memory_object& object);

// Sets IpcObjectMode() on the named POSIX shared-memory object ("/name" or "name"; a named semaphore is the
// object "sem." + its name without the leading slash). False when it cannot be opened or changed. Windows: true,
// as above. Never throws.
bool ApplyIpcMode(const std::string& shmName);

// The same for a Boost named mutex or semaphore given by its own name ("/name" or "name"; on Linux a POSIX
// named semaphore). Windows: true, as above. Never throws.
bool ApplyIpcModeToSemaphore(const std::string& semaphoreName);

// The account that owns the entry at path (a link not followed) when that is not this process's effective user:
// its name, or its number when it has no name; "" when the entry is this process's own or names nothing. For
// messages about a name this process could not use. Windows: "" (the objects' files there tell no account
// apart). Never throws.
std::string ForeignAccountOf(const std::string& path);
// " (the name is held by account NAME)" when ForeignAccountOf(path) names one, otherwise "". Never throws.
std::string NameHolderNote(const std::string& path);
// The entry in the file system of a shared-memory object's name ("/name" or "name"), and of a Boost named mutex
// or semaphore's name, as NameHolderNote takes it. Windows: "". Neither throws.
std::string SharedMemoryEntry(const std::string& shmName);
std::string SemaphoreEntry(const std::string& semaphoreName);

}  // namespace Interprocess
}  // namespace kel
