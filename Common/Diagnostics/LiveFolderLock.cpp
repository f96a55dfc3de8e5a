// Archiving of earlier runs, which leaves out folders that a live process marks (the marks themselves are
// platform code).
#include "Common/Diagnostics/internal/LiveFolderLock.h"

#include <boost/filesystem.hpp>

namespace fs = boost::filesystem;

namespace kel {
namespace internal {
namespace {

// Moves the unmarked content of folder to target. True when folder is empty afterwards. Throws
// fs::filesystem_error on the first failure.
bool ArchiveFolder(const fs::path& folder, const fs::path& target) {
    bool emptied = true;
    for (fs::directory_iterator entry(folder), end; entry != end; ++entry) {
        const fs::path& path = entry->path();
        const fs::file_status status = entry->symlink_status();  // directory links are not followed
        if (fs::is_directory(status)) {
            if (IsFolderLive(path.string()) || !ArchiveFolder(path, target / path.filename())) {
                emptied = false;
                continue;
            }
            fs::remove(path);
        } else {
            if (fs::is_regular_file(status)) {
                const fs::path copy = target / path.filename();
                fs::create_directories(target);
                fs::remove(copy);
                fs::copy_file(path, copy);
            }
            fs::remove(path);
        }
    }
    return emptied;
}

}  // namespace

FolderMark CreateAndLockFolder(const std::string& folder) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        boost::system::error_code error;
        fs::create_directories(folder, error);
        const FolderMark mark = LockFolderShared(folder);
        if (mark < 0) continue;
        // An archiving run may have removed the folder between its creation and the mark: the mark must be on
        // the folder that has the path now.
        if (IsMarkOn(mark, folder)) return mark;
        UnlockFolder(mark);
    }
    return -1;
}

void ArchivePreviousRuns(const std::string& root) {
    try {
        for (const char* name : {"Logs", "ConsoleOutput"}) {
            const fs::path folder = fs::path(root) / name;
            if (!fs::exists(folder)) continue;
            if (IsFolderLive(folder.string())) continue;
            if (ArchiveFolder(folder, fs::path(root) / "old" / name)) fs::remove(folder);
        }
    } catch (const fs::filesystem_error&) {
        // Archiving is best effort: the new run starts anyway.
    }
}

}  // namespace internal
}  // namespace kel
