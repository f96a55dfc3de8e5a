// Live-folder marks of the diagnostic file tree. A folder that a live process still writes into (the folder of a
// running log run, the folder of an open console log) carries a shared advisory lock (flock) held by that
// process for as long as it writes there. Archiving of earlier runs takes nothing that is so marked, whichever
// process holds the mark, and the mark disappears by itself when its process ends.
#pragma once

#include <cstdint>
#include <string>

namespace kel {
namespace internal {

// A held mark (a descriptor on Linux, a handle on Windows); -1 holds nothing.
using FolderMark = std::intptr_t;

// Takes the shared mark on folder; returns what holds it, or -1 when the folder cannot be opened.
// Never throws.
FolderMark LockFolderShared(const std::string& folder) noexcept;
// Creates folder (with its parents) when missing and takes the shared mark on it, making sure the mark is on
// the folder that now has that path (an archiving run may remove a folder before it is marked). -1 when the
// folder cannot be created or opened. Never throws.
FolderMark CreateAndLockFolder(const std::string& folder) noexcept;
// Whether mark is held on the folder that has the path folder now. Never throws.
bool IsMarkOn(FolderMark mark, const std::string& folder) noexcept;
// Releases a mark taken by LockFolderShared or ClaimIdleFolder (-1 is ignored). Never throws.
void UnlockFolder(FolderMark mark) noexcept;
// Takes folder for archiving: an exclusive mark, held until UnlockFolder, that succeeds only when no live process
// (this one included) marks the folder. While it is held a process that marks the folder waits, and then finds
// the folder gone and makes it again (CreateAndLockFolder), so a folder is never archived from under its writer.
// -1 when the folder is live or cannot be opened. Never throws.
FolderMark ClaimIdleFolder(const std::string& folder) noexcept;

// Moves what earlier runs left in root/"Logs" and root/"ConsoleOutput" to root/"old"/<name>/<relative path>
// (replacing files of the same path there), leaving out every marked folder. Stops at the first file-system
// error. Never throws.
void ArchivePreviousRuns(const std::string& root) noexcept;

}  // namespace internal
}  // namespace kel
