// Windows marks of live folders: an open handle on the folder that shares neither writing nor deletion.
#ifdef _WIN32

#include "Common/Diagnostics/internal/LiveFolderLock.h"

#include <windows.h>

namespace kel {
namespace internal {
namespace {

HANDLE OpenFolder(const std::string& folder, DWORD share) {
    return CreateFileA(folder.c_str(), FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

FolderMark LockFolderShared(const std::string& folder) noexcept {
    const HANDLE handle = OpenFolder(folder, FILE_SHARE_READ | FILE_SHARE_WRITE);
    return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<FolderMark>(handle);
}

bool IsMarkOn(FolderMark mark, const std::string& folder) noexcept {
    const HANDLE named = OpenFolder(folder, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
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
    // Opening for deletion fails with a sharing violation while a mark (which does not share deletion) is held,
    // and while this handle is open a new mark fails the same way. Deletion is shared, so the folder can go.
    const HANDLE handle =
        CreateFileA(folder.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    return handle == INVALID_HANDLE_VALUE ? -1 : reinterpret_cast<FolderMark>(handle);
}

}  // namespace internal
}  // namespace kel

#endif  // _WIN32
