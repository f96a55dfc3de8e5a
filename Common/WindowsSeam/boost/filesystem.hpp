// Windows seam: Boost.Filesystem is std::filesystem, apart from the few calls whose Boost form differs.
#pragma once
#include <boost/system/error_code.hpp>

#include <chrono>
#include <ctime>
#include <filesystem>

namespace boost {
namespace filesystem {

using namespace std::filesystem;

inline path system_complete(const path& value) { return std::filesystem::absolute(value); }

// Boost gives the time of the last change as a time_t; (time_t)-1 when it cannot be read.
inline std::time_t last_write_time(const path& file, system::error_code& error) {
    const file_time_type written = std::filesystem::last_write_time(file, error);
    if (error) return static_cast<std::time_t>(-1);
    const auto system = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        written - file_time_type::clock::now() + std::chrono::system_clock::now());
    return std::chrono::system_clock::to_time_t(system);
}
inline std::time_t last_write_time(const path& file) {
    system::error_code error;
    const std::time_t written = boost::filesystem::last_write_time(file, error);
    if (error) throw filesystem_error("last_write_time", file, error);
    return written;
}

}  // namespace filesystem
}  // namespace boost
