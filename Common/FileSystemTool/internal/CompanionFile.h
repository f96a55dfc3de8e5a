// The small files safe file access keeps beside the protected file, in a folder other accounts may write to:
// a name someone planted there (a link to another file, a FIFO) is never written through, and never opened in a
// way that could wait for good. Each platform has its source: CompanionFilePosix.cpp, CompanionFileWindows.cpp.
#pragma once

#include <string>

namespace kel {
namespace companion {

// Creates path as a new file holding content: only where nothing of that name exists (a link there is not
// followed). False when the name is taken or the file cannot be written whole; a file this call made is then
// removed again. Never throws.
bool CreateNew(const std::string& path, const std::string& content) noexcept;

// The first line of the regular file at path (without its line end). False when path names nothing, a link or
// something other than a regular file, or cannot be read. Never waits on a FIFO. Never throws.
bool ReadFirstLine(const std::string& path, std::string& line) noexcept;

}  // namespace companion
}  // namespace kel
