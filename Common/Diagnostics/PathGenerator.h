// Date and time texts for naming diagnostic files and folders, absolute paths, and dated run folders.
#pragma once

#include <ctime>
#include <string>

namespace kel {

// Static helpers over the current local time. Every text is made from one reading of the clock; the overloads
// taking a std::tm format a reading the caller already made, so a folder and a file name built together can
// share one instant. Thread-safe; the time texts never fail.
class PathGenerator {
public:
    // The current local time, read once.
    static std::tm GetLocalTime();

    // Year without leading zeros ("2024").
    static std::string GetYearAsString();
    static std::string GetYearAsString(const std::tm& time);
    // Month 01..12.
    static std::string GetMonthAsString();
    static std::string GetMonthAsString(const std::tm& time);
    // Day of the month 01..31.
    static std::string GetDayAsString();
    static std::string GetDayAsString(const std::tm& time);
    // Hour 00..23.
    static std::string GetHourAsString();
    static std::string GetHourAsString(const std::tm& time);
    // Minutes and seconds run together, "MMSS".
    static std::string GetMinutesSecondsAsString();
    static std::string GetMinutesSecondsAsString(const std::tm& time);
    // "YYYYMMDD".
    static std::string GetDateAsString();
    static std::string GetDateAsString(const std::tm& time);
    // "HHMMSS".
    static std::string GetTimeAsString();
    static std::string GetTimeAsString(const std::tm& time);

    // path completed against the working directory (relative paths are appended to it, absolute ones and ""
    // come back unchanged). A working directory that cannot be read leaves path as it is.
    static std::string GetAbsolutePath(const std::string& path) noexcept;

    // Creates (with its parents; an existing one is fine) and returns absolute(base)/YYYY/MM/DD/HH/MMSS/ for the
    // current local time. Throws boost::filesystem::filesystem_error when the folder cannot be created.
    static std::string GetDateFolderStructure(const std::string& base);
    // The same for a given instant.
    static std::string GetDateFolderStructure(const std::string& base, const std::tm& time);
    // The path GetDateFolderStructure would create for that instant, without touching the file system.
    static std::string GetDateFolderPath(const std::string& base, const std::tm& time);

    // Number of regular files (links followed) directly in folder. Throws boost::filesystem::filesystem_error
    // when the folder cannot be read.
    static int GetNumberOfFilesInDir(const std::string& folder);
};

}  // namespace kel
