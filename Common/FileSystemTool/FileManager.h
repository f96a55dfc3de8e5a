// File operations used by the diagnostics: existence, path pieces, folder creation, content comparison, listing
// and copying of directory trees, over Boost.Filesystem.
#pragma once

#include <boost/filesystem/path.hpp>

#include <string>
#include <vector>

namespace kel {

// All operations are static and thread-safe. Boost.Filesystem's filesystem_error reaches the caller unless an
// operation says otherwise.
class FileManager {
public:
    // True when path names anything that exists. Throws on errors other than a missing path.
    static bool FileExists(const std::string& path);
    // Text before the last "/" or "\\" (the later of the two); a text without separator comes back whole.
    static std::string GetFolderPath(const std::string& path);
    // Text after the last "/" or "\\"; a text without separator comes back whole.
    static std::string GetFileName(const std::string& path);
    // Creates the directory and its missing parents; an existing directory is no error. Throws on failure.
    static void createDirectory(const std::string& path);
    // True when both files exist and have the same bytes (two empty files are identical); false when either is
    // missing, the sizes differ or either cannot be opened. Throws when the size cannot be read (a directory).
    static bool HasIdenticalContent(const std::string& first, const std::string& second);
    // Removes the file; true unless the removal reported an error (a missing path counts as removed). Never throws.
    static bool RemoveFile(const std::string& path) noexcept;
    // Last write time as ctime() text in local time (with its newline); "" when missing or unreadable.
    static std::string GetFileLastModified(const std::string& path);
    // Appends the names (without folder) of the entries directly in folder to names, in directory order: only
    // directories when directoriesOnly, and only those whose extension is extension (with or without its dot)
    // unless extension is "" or "*". False, names unchanged, when folder is not a directory.
    static bool ListDirectory(std::string folder, std::string extension, std::vector<std::string>& names,
                              bool directoriesOnly);
    // CopyDir(source, destination).
    static bool copyDirectory(const std::string& source, const std::string& destination);
};

// Copies the directory tree source to the new directory destination. Problems are written as one line each to
// the standard error stream: a missing source, an existing destination or a destination that cannot be made
// give false with nothing copied; a sub-tree that fails ends the copy with false; a single file that cannot be
// copied is reported and skipped (the result can still be true). Errors of walking source itself are thrown.
bool CopyDir(const boost::filesystem::path& source, const boost::filesystem::path& destination);

}  // namespace kel
