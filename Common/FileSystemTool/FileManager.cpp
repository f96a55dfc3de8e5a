/*
 * Asks about files and changes the directory tree through Boost.Filesystem, keeping no state
 * between calls. Failures leave in two ways: Boost calls given an error_code turn them into a
 * return value, while those without one throw filesystem_error. The path helpers work on the text
 * alone and never touch the disk. Tree copying ends in the free function CopyDir, which calls
 * itself for each subdirectory.
 */
#include "Common/FileSystemTool/FileManager.h"

#include <boost/filesystem.hpp>

#include <ctime>
#include <fstream>
#include <iostream>
#include <memory>

namespace fs = boost::filesystem;

namespace kel {
namespace {

const std::size_t kComparisonBlock = 1000000;

// Both separators count on every platform: in "a/b\c.txt" the result is 3, giving folder "a/b" and
// file name "c.txt".
std::string::size_type LastSeparator(const std::string& path) {
    return path.find_last_of("/\\");
}

}  // namespace

bool FileManager::FileExists(const std::string& path) {
    return fs::exists(path);
}

std::string FileManager::GetFolderPath(const std::string& path) {
    const auto separator = LastSeparator(path);
    return separator == std::string::npos ? path : path.substr(0, separator);
}

std::string FileManager::GetFileName(const std::string& path) {
    const auto separator = LastSeparator(path);
    return separator == std::string::npos ? path : path.substr(separator + 1);
}

void FileManager::createDirectory(const std::string& path) {
    fs::create_directories(path);
}

bool FileManager::HasIdenticalContent(const std::string& first, const std::string& second) {
    if (!FileExists(first) || !FileExists(second)) return false;
    if (fs::file_size(first) != fs::file_size(second)) return false;
    std::ifstream firstStream(first, std::ios::binary);
    std::ifstream secondStream(second, std::ios::binary);
    if (!firstStream.is_open() || !secondStream.is_open()) return false;
    std::unique_ptr<char[]> firstBuffer(new char[kComparisonBlock]);
    std::unique_ptr<char[]> secondBuffer(new char[kComparisonBlock]);
    // A file of 2,500,000 bytes takes three rounds, the short last read ending the loop. After
    // exactly 1,000,000 bytes the streams are still good, so a further round reads nothing and
    // leaves by the zero count.
    while (firstStream.good() || secondStream.good()) {
        firstStream.read(firstBuffer.get(), kComparisonBlock);
        secondStream.read(secondBuffer.get(), kComparisonBlock);
        const std::streamsize firstCount = firstStream.gcount();
        if (firstCount != secondStream.gcount()) return false;  // a file changed size while being read
        if (!std::equal(firstBuffer.get(), firstBuffer.get() + firstCount, secondBuffer.get())) return false;
        if (firstCount == 0) break;
    }
    return true;
}

bool FileManager::RemoveFile(const std::string& path) noexcept {
    boost::system::error_code error;
    fs::remove(path, error);
    // Removing a missing path sets no error, so the result rests on error and not on what remove
    // returns.
    return !error;
}

std::string FileManager::GetFileLastModified(const std::string& path) {
    boost::system::error_code error;
    if (!fs::exists(path, error)) return "";
    const std::time_t written = fs::last_write_time(path, error);
    // Also covers a file that vanished after the existence check.
    if (error) return "";
    char text[64] = {};
    ctime_r(&written, text);
    return text;
}

bool FileManager::ListDirectory(std::string folder, std::string extension, std::vector<std::string>& names,
                                bool directoriesOnly) {
    if (!fs::is_directory(folder)) return false;
    const bool anyExtension = extension.empty() || extension == "*";
    for (fs::directory_iterator entry(folder), end; entry != end; ++entry) {
        if (directoriesOnly && !fs::is_directory(entry->status())) continue;
        const fs::path name = entry->path().filename();
        if (!anyExtension) {
            const std::string entryExtension = name.extension().string();
            // Boost gives the extension with its dot: "run.log" yields ".log", which both "log"
            // and ".log" match.
            if (entryExtension != extension && entryExtension != "." + extension) continue;
        }
        names.push_back(name.string());
    }
    return true;
}

bool FileManager::copyDirectory(const std::string& source, const std::string& destination) {
    return CopyDir(source, destination);
}

bool CopyDir(const fs::path& source, const fs::path& destination) {
    try {
        if (!fs::exists(source) || !fs::is_directory(source)) {
            std::cerr << "Source directory " << source.string() << " does not exist or is not a directory."
                      << std::endl;
            return false;
        }
        if (fs::exists(destination)) {
            std::cerr << "Destination directory " << destination.string() << " already exists." << std::endl;
            return false;
        }
        // Makes one level only, so the parent must exist; creating each directory before its
        // entries ensures this for nested calls.
        if (!fs::create_directory(destination)) {
            std::cerr << "Unable to create destination directory" << destination.string() << std::endl;
            return false;
        }
    } catch (const fs::filesystem_error& error) {
        std::cerr << error.what() << std::endl;
        return false;
    }
    // Outside any try of this call: a listing error in the top directory reaches the caller, but
    // one in a nested call is caught by the level above, which reports it and continues with its
    // next entry.
    for (fs::directory_iterator entry(source), end; entry != end; ++entry) {
        const fs::path target = destination / entry->path().filename();
        try {
            // status() follows symbolic links, so a link to a directory is copied as a real
            // directory tree.
            if (fs::is_directory(entry->status())) {
                if (!CopyDir(entry->path(), target)) return false;
            } else {
                fs::copy_file(entry->path(), target, fs::copy_options::none);
            }
        } catch (const fs::filesystem_error& error) {
            std::cerr << error.what() << std::endl;
        }
    }
    return true;
}

}  // namespace kel
