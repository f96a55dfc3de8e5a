// Path generator through its clock seam: date and time texts of chosen instants, dated folders, and one clock
// reading per generated name.
#include "Common/Diagnostics/PathGenerator.h"
#include "Common/Diagnostics/internal/PathGeneratorClock.h"

#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <cstdlib>
#include <fstream>

namespace {

namespace fs = boost::filesystem;
using kel::PathGenerator;

// Local time is UTC in these tests, so an instant is a plain count of seconds.
class PathGeneratorTest : public kel::test::TempDirTest {
protected:
    // The zone is forced over any TZ already set, and tzset makes the C library take it up;
    // otherwise the expected hours and days would shift with the machine's zone.
    void SetUp() override {
        TempDirTest::SetUp();
        setenv("TZ", "UTC", 1);
        tzset();
    }
    // The time source is held outside the fixture, so without this reset a later test in the same
    // process would still read the clock chosen here.
    void TearDown() override {
        kel::internal::SetTimeSourceForTesting(nullptr);
        TempDirTest::TearDown();
    }
    // The clock functions are passed as plain function pointers, so they and the value they read
    // must be static. The value survives from test to test, and each test that installs a clock
    // sets it first.
    static std::time_t instant;
    static std::time_t Fixed() { return instant; }
    // Gives the current value and then moves on, so the number of readings can be told from the
    // next result.
    static std::time_t Advancing() { return instant++; }
};
std::time_t PathGeneratorTest::instant = 0;

TEST_F(PathGeneratorTest, TextsOfChosenInstants) {
    struct Case {
        std::time_t instant;
        const char* year;
        const char* month;
        const char* day;
        const char* hour;
        const char* minutesSeconds;
    };
    // The cases cover zero padding, a two-digit month and both sides of a new year: 1704067199 and
    // 1704067200 are one second apart, yet every field differs.
    const Case cases[] = {
        {1709622489, "2024", "03", "05", "07", "0809"},  // 2024-03-05 07:08:09
        {1704067200, "2024", "01", "01", "00", "0000"},  // midnight
        {1704067199, "2023", "12", "31", "23", "5959"},  // 23:59:59, the second before midnight
        {1727740810, "2024", "10", "01", "00", "0010"},  // 2024-10-01 00:00:10
        {951782400, "2000", "02", "29", "00", "0000"},   // leap day at midnight
    };
    kel::internal::SetTimeSourceForTesting(&PathGeneratorTest::Fixed);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.instant);
        instant = c.instant;
        EXPECT_EQ(PathGenerator::GetYearAsString(), c.year);
        EXPECT_EQ(PathGenerator::GetMonthAsString(), c.month);
        EXPECT_EQ(PathGenerator::GetDayAsString(), c.day);
        EXPECT_EQ(PathGenerator::GetHourAsString(), c.hour);
        EXPECT_EQ(PathGenerator::GetMinutesSecondsAsString(), c.minutesSeconds);
        EXPECT_EQ(PathGenerator::GetDateAsString(), std::string(c.year) + c.month + c.day);
        EXPECT_EQ(PathGenerator::GetTimeAsString(), std::string(c.hour) + c.minutesSeconds);
        // The result is absolute even for a relative base, and it ends with a slash.
        EXPECT_EQ(PathGenerator::GetDateFolderStructure("base"), WorkDir() + "/base/" + c.year + "/" + c.month +
                                                                     "/" + c.day + "/" + c.hour + "/" +
                                                                     c.minutesSeconds + "/");
    }
}

TEST_F(PathGeneratorTest, DatedFolderIsCreatedOnceAndReturnedAgain) {
    instant = 1709622489;
    kel::internal::SetTimeSourceForTesting(&PathGeneratorTest::Fixed);
    const std::string expected = WorkDir() + "/KelvaronLogFiles/ConsoleOutput/2024/03/05/07/0809/";
    EXPECT_EQ(PathGenerator::GetDateFolderStructure("KelvaronLogFiles/ConsoleOutput"), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // The folder exists by now, which must not count as an error. The next call shows that an
    // absolute base is used without the working directory in front.
    EXPECT_EQ(PathGenerator::GetDateFolderStructure("KelvaronLogFiles/ConsoleOutput"), expected);
    EXPECT_EQ(PathGenerator::GetDateFolderStructure(WorkDir() + "/abs"), WorkDir() + "/abs/2024/03/05/07/0809/");
}

TEST_F(PathGeneratorTest, ADatedFolderNeverMixesTwoInstants) {
    // The clock moves one second per reading, across midnight and a new year.
    instant = 1704067199;
    kel::internal::SetTimeSourceForTesting(&PathGeneratorTest::Advancing);
    // One reading takes 1704067199 and leaves the clock at 1704067200, so the date read next is
    // 20240101 and the time after it, from 1704067201, is 000001. A second reading inside the
    // folder call would mix the years or push that time to 000002.
    EXPECT_EQ(PathGenerator::GetDateFolderStructure("base"), WorkDir() + "/base/2023/12/31/23/5959/");
    EXPECT_EQ(PathGenerator::GetDateAsString(), "20240101");
    EXPECT_EQ(PathGenerator::GetTimeAsString(), "000001");
}

TEST_F(PathGeneratorTest, FolderThatCannotBeCreatedThrows) {
    // A regular file stands where the base folder should be, so no folder can be made below it.
    // The temporary stream is closed at the end of the statement.
    std::ofstream("file") << "x";
    EXPECT_THROW(PathGenerator::GetDateFolderStructure("file"), fs::filesystem_error);
}

TEST_F(PathGeneratorTest, AbsolutePaths) {
    EXPECT_EQ(PathGenerator::GetAbsolutePath(""), "");
    EXPECT_EQ(PathGenerator::GetAbsolutePath("/some/absolute"), "/some/absolute");
    EXPECT_EQ(PathGenerator::GetAbsolutePath("a/b"), WorkDir() + "/a/b");
}

TEST_F(PathGeneratorTest, CountsRegularFilesOnly) {
    fs::create_directories("folder/sub");
    std::ofstream("folder/one") << "1";
    std::ofstream("folder/two.txt") << "2";
    std::ofstream("folder/sub/deeper") << "3";
    // Link targets resolve from the folder that holds the link, so "one" means folder/one.
    fs::create_symlink("one", "folder/link-to-file");
    fs::create_symlink("sub", "folder/link-to-folder");
    // The three are one, two.txt and link-to-file. The folder, the link to it and the file inside
    // sub are not counted.
    EXPECT_EQ(PathGenerator::GetNumberOfFilesInDir("folder"), 3);  // a link to a file counts as a file
    fs::create_directories("empty");
    EXPECT_EQ(PathGenerator::GetNumberOfFilesInDir("empty"), 0);
    // A missing path and a path to a file both throw, so a result of 0 always means an existing
    // folder without files.
    EXPECT_THROW(PathGenerator::GetNumberOfFilesInDir("missing"), fs::filesystem_error);
    EXPECT_THROW(PathGenerator::GetNumberOfFilesInDir("folder/one"), fs::filesystem_error);
}

}  // namespace
