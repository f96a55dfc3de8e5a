// The folder in which Boost.Interprocess keeps named objects: whether this system lets it keep them at all, and
// which of them are ours. Whether it can keep them: On Windows Boost 1.74 keeps them as files
// in a folder named after the registry value BootId (HKLM\SYSTEM\CurrentControlSet\Control\Session
// Manager\Memory Management\PrefetchParameters), which Windows writes at every boot and a new Wine prefix lacks:
// without it every named object fails with "intermodule_singleton initialization failed", which names no cause.
// SharedObjectFolderLinux.cpp and SharedObjectFolderWindows.cpp answer for each platform.
#pragma once

#include <string>
#include <vector>

namespace kel {
namespace Interprocess {

// Empty when named objects can be made; otherwise what is missing and how to supply it, to be appended to the
// failure that it explains. Never throws.
std::string SharedObjectFolderProblem() noexcept;

// Names (as given to Boost) of the shared-memory objects and message queues in the folder that begin with prefix
// and belong to this process's user. Empty when the folder cannot be read. Never throws.
std::vector<std::string> OwnSharedObjectNames(const std::string& prefix) noexcept;

}  // namespace Interprocess
}  // namespace kel
