// Windows marks of live folders: a marked folder cannot be claimed for archiving (and so is left out of it),
// the mark is on the folder that has the path, and a released mark frees the folder.
#include "Common/Diagnostics/internal/LiveFolderLock.h"

#include "WindowsTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

namespace fs = std::filesystem;
using namespace kel::internal;

class LiveFolderLockWindowsTest : public kel::test::TempDirTest {};

TEST_F(LiveFolderLockWindowsTest, MarkedFolderCannotBeClaimedUntilReleased) {
    const FolderMark mark = CreateAndLockFolder("run/a/b");
    ASSERT_GE(mark, 0);
    EXPECT_TRUE(fs::is_directory("run/a/b"));
    EXPECT_TRUE(IsMarkOn(mark, "run/a/b"));
    fs::create_directories("other");
    EXPECT_FALSE(IsMarkOn(mark, "other"));
    EXPECT_EQ(ClaimIdleFolder("run/a/b"), -1);
    std::error_code error;
    EXPECT_FALSE(fs::remove("run/a/b", error));  // not deleted from under its writer
    const FolderMark second = LockFolderShared("run/a/b");  // marks share with each other
    EXPECT_GE(second, 0);
    UnlockFolder(second);
    UnlockFolder(mark);
    const FolderMark claim = ClaimIdleFolder("run/a/b");
    ASSERT_GE(claim, 0);
    EXPECT_EQ(LockFolderShared("run/a/b"), -1);  // a writer cannot mark a folder being archived
    EXPECT_EQ(std::distance(fs::directory_iterator("run/a/b"), fs::directory_iterator()), 0);  // still listable
    UnlockFolder(claim);
    const FolderMark again = LockFolderShared("run/a/b");
    EXPECT_GE(again, 0);
    UnlockFolder(again);
    EXPECT_EQ(LockFolderShared("missing"), -1);
    EXPECT_EQ(ClaimIdleFolder("missing"), -1);
}

TEST_F(LiveFolderLockWindowsTest, ArchivingLeavesTheMarkedFolderAndMovesTheRest) {
    fs::create_directories("root/Logs/old-run");
    std::ofstream("root/Logs/old-run/Log.txt") << "old";
    const FolderMark mark = CreateAndLockFolder("root/Logs/live-run");
    ASSERT_GE(mark, 0);
    std::ofstream("root/Logs/live-run/Log.txt") << "live";
    ArchivePreviousRuns("root");
    EXPECT_TRUE(fs::exists("root/old/Logs/old-run/Log.txt"));
    EXPECT_FALSE(fs::exists("root/Logs/old-run"));
    EXPECT_TRUE(fs::exists("root/Logs/live-run/Log.txt"));
    EXPECT_FALSE(fs::exists("root/old/Logs/live-run"));
    UnlockFolder(mark);
}

}  // namespace
