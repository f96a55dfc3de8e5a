// Helpers shared by the diagnostics tests.
#pragma once

#include "KelTestSupport.h"

#include "Common/Diagnostics/internal/PathGeneratorClock.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace kel {
namespace test {

// The diagnostics' clock fixed at 2024-01-01 12:00:07 UTC, and the console log it names.
inline std::time_t Noon() { return 1704110407; }
inline void UseNoonUtc() {
    setenv("TZ", "UTC", 1);
    tzset();
    kel::internal::SetTimeSourceForTesting(&Noon);
}
const std::string kNoonConsoleLog = "KelvaronLogFiles/ConsoleOutput/2024/01/01/12/0007/Log.txt";

// Names of the regular files directly in folder, sorted ("" entries none when the folder is missing).
inline std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    boost::system::error_code error;
    if (!boost::filesystem::is_directory(folder, error)) return names;
    for (boost::filesystem::directory_iterator entry(folder), end; entry != end; ++entry) {
        if (boost::filesystem::is_regular_file(entry->status())) names.push_back(entry->path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Every regular file below folder, as paths relative to it, sorted.
inline std::vector<std::string> TreeOf(const std::string& folder) {
    std::vector<std::string> paths;
    boost::system::error_code error;
    if (!boost::filesystem::is_directory(folder, error)) return paths;
    for (boost::filesystem::recursive_directory_iterator entry(folder), end; entry != end; ++entry) {
        if (boost::filesystem::is_regular_file(entry->status())) {
            paths.push_back(boost::filesystem::relative(entry->path(), folder).string());
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// A log line with its time prefix replaced by "[T]" and every duration by "D", so lines compare exactly.
inline std::string NormalizeLogLine(const std::string& line) {
    static const std::regex prefix(R"(^\[[ 0-9]{7}[0-9]\.[0-9]{6}\])");
    static const std::regex duration(R"(Duration: [0-9]+\.[0-9]{6}$)");
    static const std::regex elapsed(R"( \([0-9]+\.[0-9]{6}\)$)");
    std::string result = std::regex_replace(line, prefix, "[T]");
    result = std::regex_replace(result, duration, "Duration: D");
    return std::regex_replace(result, elapsed, " (D)");
}

inline std::vector<std::string> NormalizedLogLines(const std::string& path) {
    std::vector<std::string> lines = SplitLines(ReadFile(path));
    for (std::string& line : lines) line = NormalizeLogLine(line);
    return lines;
}

// Runs body in a forked child (so process-wide singletons start fresh there and die with it); the test fails
// when an expectation failed in the child or the child did not end normally. Returns the child's output.
inline std::string ExpectPassesInChild(const std::function<void()>& body,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const ChildResult result = RunInChild([&body] {
        body();
        return ::testing::Test::HasFailure() ? 1 : 0;
    }, timeout);
    EXPECT_FALSE(result.timedOut) << result.output;
    EXPECT_TRUE(result.exited) << "signal " << result.signal << "\n" << result.output;
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.output;
}

}  // namespace test
}  // namespace kel
