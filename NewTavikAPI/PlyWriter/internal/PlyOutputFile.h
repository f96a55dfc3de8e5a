// The file a PLY is written to, opened alike on every platform: write only, its bytes exactly those written
// (binary: "\n" stays one byte, also on Windows), and not inherited by child processes. Each platform has its
// source: PlyOutputFilePosix.cpp, PlyOutputFileWindows.cpp.
//
// A file is replaced whole or not at all: the bytes go to an intermediate file in the path's folder, which is
// renamed over the path only once it is complete. Two saves to one path thus leave one of them whole, and a save
// that fails (a full disk) leaves what was there. A path that names something other than a regular file (a
// device such as /dev/null) cannot be replaced and is written in place.
#pragma once

#include <cstddef>
#include <string>

namespace kel {
namespace ply {

struct OutputFile {
    int descriptor = -1;
    std::string path;          // the file that a complete output replaces
    std::string intermediate;  // where the bytes go; empty when they go to path itself
};

// Opens the output for path: an intermediate file created with the default permissions (those of the file it
// replaces when path exists). descriptor is -1, with errno set, when it cannot be made or when an existing
// file may not be written. Throws std::bad_alloc only.
OutputFile OpenOutputFile(const char* path);

// Writes up to count bytes of bytes. Returns how many were written, or -1 with errno set (EINTR: try again).
// Never throws.
long long WriteOutputFile(int file, const char* bytes, std::size_t count) noexcept;

// Closes the file. When complete and closed without error, renames the intermediate file over the path;
// otherwise removes it. True when the path now holds the complete output. Never throws.
bool CloseOutputFile(OutputFile& file, bool complete) noexcept;

// Creates file.intermediate in folder (empty, or ending in a separator) with create, which opens a new file and
// fails with errno EEXIST when the name is taken: names no other output of this process uses, and another
// process's differ by processId; a taken name (left by a killed process) is passed over. Sets file.descriptor,
// -1 with errno set (and no intermediate path) when no file could be made. Throws std::bad_alloc only.
void CreateIntermediateFile(OutputFile& file, const std::string& folder, unsigned long long processId,
                            int (*create)(const char* path));

}  // namespace ply
}  // namespace kel
