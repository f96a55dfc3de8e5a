// The file a PLY is written to, opened alike on every platform: write only, created or emptied, its bytes exactly
// those written (binary: "\n" stays one byte, also on Windows), and not inherited by child processes. Each
// platform has its source: PlyOutputFilePosix.cpp, PlyOutputFileWindows.cpp.
#pragma once

#include <cstddef>

namespace kel {
namespace ply {

// Opens path for writing (created with the default permissions, or truncated). Returns the descriptor, or -1 with
// errno set. Never throws.
int OpenOutputFile(const char* path) noexcept;

// Writes up to count bytes of bytes. Returns how many were written, or -1 with errno set (EINTR: try again).
// Never throws.
long long WriteOutputFile(int file, const char* bytes, std::size_t count) noexcept;

// Closes the file. Returns false when the last writes could not be completed. Never throws.
bool CloseOutputFile(int file) noexcept;

}  // namespace ply
}  // namespace kel
