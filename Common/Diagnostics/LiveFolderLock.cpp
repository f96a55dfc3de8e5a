// Archiving of earlier runs, which leaves out folders that a live process marks (the marks themselves are
// platform code).
#include "Common/Diagnostics/internal/LiveFolderLock.h"

#include <boost/filesystem.hpp>

#include <chrono>
#include <thread>

namespace fs = boost::filesystem;

namespace kel {
namespace internal {
namespace {

// Moves the content of folder to target and removes folder, unless a live process marks it or one of its
// sub-folders. The folder stays claimed while it is archived, so no process can start writing into it meanwhile.
// True when folder was removed. Throws fs::filesystem_error on the first failure.
bool ArchiveFolder(const fs::path& folder, const fs::path& target) {
    const FolderMark claim = ClaimIdleFolder(folder.string());
    if (claim < 0) return false;
    struct Release {
        FolderMark mark;
        ~Release() { UnlockFolder(mark); }
    } release{claim};

    bool emptied = true;
    for (fs::directory_iterator entry(folder), end; entry != end; ++entry) {
        const fs::path& path = entry->path();
        const fs::file_status status = entry->symlink_status();  // directory links are not followed
        if (fs::is_directory(status)) {
            if (!ArchiveFolder(path, target / path.filename())) emptied = false;
            continue;
        }
        if (fs::is_regular_file(status)) {
            const fs::path copy = target / path.filename();
            fs::create_directories(target);
            fs::remove(copy);
            fs::copy_file(path, copy);
        }
        fs::remove(path);
    }
    if (emptied) fs::remove(folder);
    return emptied;
}

}  // namespace

FolderMark CreateAndLockFolder(const std::string& folder) noexcept try {
    for (int attempt = 0; attempt < 5; ++attempt) {
        boost::system::error_code error;
        fs::create_directories(folder, error);
        if (error) return -1;  // cannot be made (an unwritable working directory): trying again will not help
        const FolderMark mark = LockFolderShared(folder);
        if (mark < 0) {
            // Removed before it could be opened, or (Windows) claimed by an archiving run at this moment.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        // An archiving run may have removed the folder between its creation and the mark: the mark must be on
        // the folder that has the path now.
        if (IsMarkOn(mark, folder)) return mark;
        UnlockFolder(mark);
    }
    return -1;
} catch (...) {
    return -1;  // out of memory
}

void ArchivePreviousRuns(const std::string& root) noexcept {
    try {
        for (const char* name : {"Logs", "ConsoleOutput"}) {
            const fs::path folder = fs::path(root) / name;
            if (fs::exists(folder)) ArchiveFolder(folder, fs::path(root) / "old" / name);
        }
    } catch (...) {
        // Archiving is best effort: the new run starts anyway.
    }
}

}  // namespace internal
}  // namespace kel
