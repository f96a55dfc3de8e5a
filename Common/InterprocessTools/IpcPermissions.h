// Access mode of the named interprocess objects this library creates (shared-memory segments, message queues,
// named semaphores). Owner-only (0600) by default; the environment variable KELVARON_IPC_MODE (octal, for
// example 0660 or 0666) widens it for installations where the control application runs under another account.
// The mode is applied explicitly after creation, so the process's file-creation mask does not narrow it.
#pragma once

#include <boost/interprocess/permissions.hpp>

#include <string>
#include <sys/types.h>

namespace kel {
namespace Interprocess {

// The mode for new objects: KELVARON_IPC_MODE when it is an octal number from 0 to 0777, always with owner
// read and write added; otherwise 0600 (a set but invalid value makes one warning report per process). Read on
// every call. Never throws.
mode_t IpcObjectMode();

// IpcObjectMode() as the permissions argument of a Boost.Interprocess create call. Never throws.
boost::interprocess::permissions IpcObjectPermissions();

// Sets IpcObjectMode() on the open descriptor of an object this process just created. False when fchmod
// fails. Never throws.
bool ApplyIpcModeToDescriptor(int fd);

// Sets IpcObjectMode() on the named POSIX shared-memory object ("/name" or "name"; a named semaphore is the
// object "sem." + its name without the leading slash). False when it cannot be opened or changed. Never throws.
bool ApplyIpcMode(const std::string& shmName);

// The same for a POSIX named semaphore given by its own name ("/name" or "name"). Never throws.
bool ApplyIpcModeToSemaphore(const std::string& semaphoreName);

}  // namespace Interprocess
}  // namespace kel
