/*
 * Turns one clock reading into fixed-width texts and joins them into dated folder paths.
 * GetLocalTime is the single place the clock is read; the overloads without a std::tm call it and
 * pass the result on to the formatting ones. The folder methods build on the same formatters, and
 * only GetDateFolderStructure creates anything on disk. The one piece of shared state is the
 * replaceable time source.
 */
#include "Common/Diagnostics/PathGenerator.h"

#include "Common/Diagnostics/PlatformHelpers.h"
#include "Common/Diagnostics/internal/PathGeneratorClock.h"

#include <boost/filesystem.hpp>

#include <atomic>
#include <sstream>

namespace kel {
namespace {

// Null selects the system clock. Atomic because a thread may read it while another replaces it.
std::atomic<std::time_t (*)()> timeSource{nullptr};

std::string TwoDigits(int value) {
    std::string text = std::to_string(value);
    return value < 10 ? "0" + text : text;
}

}  // namespace

namespace internal {

// The source stays in force for all threads until it is replaced; passing null brings the system
// clock back.
void SetTimeSourceForTesting(std::time_t (*source)()) {
    timeSource.store(source);
}

}  // namespace internal

std::tm PathGenerator::GetLocalTime() {
    // Loaded once, so the null test and the call see the same pointer even if the source is
    // swapped in between.
    const auto source = timeSource.load();
    const std::time_t now = source != nullptr ? source() : std::time(nullptr);
    std::tm local{};
    localtime_s(&local, &now);
    return local;
}

// tm_year counts from 1900 and tm_mon from 0: 124 and 2 give "2024" and "03".
std::string PathGenerator::GetYearAsString(const std::tm& time) { return std::to_string(time.tm_year + 1900); }
std::string PathGenerator::GetMonthAsString(const std::tm& time) { return TwoDigits(time.tm_mon + 1); }
std::string PathGenerator::GetDayAsString(const std::tm& time) { return TwoDigits(time.tm_mday); }
std::string PathGenerator::GetHourAsString(const std::tm& time) { return TwoDigits(time.tm_hour); }
std::string PathGenerator::GetMinutesSecondsAsString(const std::tm& time) {
    return TwoDigits(time.tm_min) + TwoDigits(time.tm_sec);
}
std::string PathGenerator::GetDateAsString(const std::tm& time) {
    return GetYearAsString(time) + GetMonthAsString(time) + GetDayAsString(time);
}
std::string PathGenerator::GetTimeAsString(const std::tm& time) {
    return GetHourAsString(time) + GetMinutesSecondsAsString(time);
}

// Each of these reads the clock anew, so texts from two calls can straddle a second or even
// midnight; parts that must match need one shared std::tm.
std::string PathGenerator::GetYearAsString() { return GetYearAsString(GetLocalTime()); }
std::string PathGenerator::GetMonthAsString() { return GetMonthAsString(GetLocalTime()); }
std::string PathGenerator::GetDayAsString() { return GetDayAsString(GetLocalTime()); }
std::string PathGenerator::GetHourAsString() { return GetHourAsString(GetLocalTime()); }
std::string PathGenerator::GetMinutesSecondsAsString() { return GetMinutesSecondsAsString(GetLocalTime()); }
std::string PathGenerator::GetDateAsString() { return GetDateAsString(GetLocalTime()); }
std::string PathGenerator::GetTimeAsString() { return GetTimeAsString(GetLocalTime()); }

std::string PathGenerator::GetAbsolutePath(const std::string& path) noexcept {
    try {
        if (path.empty()) return path;
        return boost::filesystem::system_complete(path).string();
    } catch (...) {
        return path;  // the working directory is gone or unreadable
    }
}

// For base "/x" at 2024-03-05 14:07:09 this gives "/x/2024/03/05/14/0709", without a trailing
// slash.
std::string PathGenerator::GetDateFolderPath(const std::string& base, const std::tm& time) {
    std::ostringstream folder;
    folder << GetAbsolutePath(base) << "/" << GetYearAsString(time) << "/" << GetMonthAsString(time) << "/"
           << GetDayAsString(time) << "/" << GetHourAsString(time) << "/" << GetMinutesSecondsAsString(time);
    return folder.str();
}

// Two calls with the same base within one second return the same folder, since an existing one is
// accepted.
std::string PathGenerator::GetDateFolderStructure(const std::string& base, const std::tm& time) {
    const std::string folder = GetDateFolderPath(base, time);
    boost::filesystem::create_directories(folder);
    return folder + "/";
}

std::string PathGenerator::GetDateFolderStructure(const std::string& base) {
    return GetDateFolderStructure(base, GetLocalTime());
}

int PathGenerator::GetNumberOfFilesInDir(const std::string& folder) {
    int count = 0;
    for (boost::filesystem::directory_iterator entry(folder), end; entry != end; ++entry) {
        // A dangling link has the status "not found", so it is skipped and does not throw.
        if (boost::filesystem::is_regular_file(entry->status())) ++count;
    }
    return count;
}

}  // namespace kel
