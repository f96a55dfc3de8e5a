// Windows marks of live folders: open handles on the folder whose sharing modes exclude each other. A mark has
// the folder open for reading and writing and shares no deletion; a claim for archiving has it open for reading
// only and shares no writing, so neither can be taken while the other is held, while listing the folder (which
// reads) and, under a claim, deleting it still work. Only reading, writing and deletion take part in sharing
// checks: a handle opened for attributes alone would hold nothing off.
#ifdef _WIN32

#include "Common/Diagnostics/internal/LiveFolderLock.h"

#include <windows.h>

namespace kel {
namespace internal {
namespace {

HANDLE OpenFolder(const std::string& folder, DWORD access, DWORD share) {
    return CreateFileA(folder.c_str(), access | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

FolderMark LockFolderShared(const std::string& folder) noexcept {
    const HANDLE handle =
        OpenFolder(folder, FILE_LIST_DIRECTORY | FILE_ADD_FILE, FILE_SHARE_READ | FILE_SHARE_WRITE);
    return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<FolderMark>(handle);
}

bool IsMarkOn(FolderMark mark, const std::string& folder) noexcept {
    const HANDLE named = OpenFolder(folder, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION heldInfo;
    BY_HANDLE_FILE_INFORMATION namedInfo;
    const bool same = GetFileInformationByHandle(reinterpret_cast<HANDLE>(mark), &heldInfo) &&
                      GetFileInformationByHandle(named, &namedInfo) &&
                      heldInfo.dwVolumeSerialNumber == namedInfo.dwVolumeSerialNumber &&
                      heldInfo.nFileIndexHigh == namedInfo.nFileIndexHigh &&
                      heldInfo.nFileIndexLow == namedInfo.nFileIndexLow;
    CloseHandle(named);
    return same;
}

void UnlockFolder(FolderMark mark) noexcept {
    if (mark >= 0) CloseHandle(reinterpret_cast<HANDLE>(mark));
}

FolderMark ClaimIdleFolder(const std::string& folder) noexcept {
    const HANDLE handle = OpenFolder(folder, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_DELETE);
    return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<FolderMark>(handle);
}

}  // namespace internal
}  // namespace kel

#endif  // _WIN32
