// File manager and directory copy: comparison across comparison blocks, extension matching, path pieces and the
// exact messages of CopyDir.
#include "Common/FileSystemBase/FileManager.h"

#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

namespace fs = boost::filesystem;
using kel::FileManager;
using kel::test::TempDirTest;

// The temporary stream dies at the end of the statement, so the content is flushed and the file
// closed before the caller's next line reads or compares it. Existing content is replaced, and a
// failed open goes unreported.
void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Captures what is written to std::cerr while it lives.
class CerrCapture {
public:
    // Swaps the stream's buffer and keeps the old one for the destructor. Captures may follow one
    // another or nest, but must end in reverse order, or a finished capture's buffer would be put
    // back.
    CerrCapture() : previous(std::cerr.rdbuf(captured.rdbuf())) {}
    ~CerrCapture() { std::cerr.rdbuf(previous); }
    std::string Text() const { return captured.str(); }

private:
    // Must stay declared before previous: members are initialised in declaration order, and the
    // initialiser of previous already uses this stream's buffer.
    std::ostringstream captured;
    std::streambuf* previous;
};

TEST_F(TempDirTest, IdenticalContentAcrossComparisonBlocks) {
    // 2.5 comparison blocks, so the difference sits in the last, partly filled block.
    std::string content(2500000, '\0');
    // The pattern repeats every 251 bytes, which does not divide a block of 1000000. Byte 0 is 0
    // while byte 1000000 is 16 * 31 % 251 = 245, so comparing the wrong blocks with each other
    // would show up as a difference.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    WriteFile("a.bin", content);
    WriteFile("same.bin", content);
    std::string lateDifference = content;
    lateDifference.back() ^= 1;
    WriteFile("late.bin", lateDifference);
    std::string blockEdgeDifference = content;
    // With zero-based offsets this is the first byte of the second block, where an off-by-one at
    // the block boundary would miss the change.
    blockEdgeDifference[1000000] ^= 1;
    WriteFile("edge.bin", blockEdgeDifference);
    // A pure prefix of a.bin: every byte it has matches, so only the length tells the two apart.
    WriteFile("shorter.bin", content.substr(0, content.size() - 1));
    WriteFile("empty1", "");
    WriteFile("empty2", "");

    EXPECT_TRUE(FileManager::HasIdenticalContent("a.bin", "same.bin"));
    EXPECT_TRUE(FileManager::HasIdenticalContent("a.bin", "a.bin"));
    EXPECT_FALSE(FileManager::HasIdenticalContent("a.bin", "late.bin"));
    EXPECT_FALSE(FileManager::HasIdenticalContent("a.bin", "edge.bin"));
    EXPECT_FALSE(FileManager::HasIdenticalContent("a.bin", "shorter.bin"));
    EXPECT_FALSE(FileManager::HasIdenticalContent("a.bin", "missing.bin"));
    EXPECT_FALSE(FileManager::HasIdenticalContent("missing.bin", "a.bin"));
    EXPECT_TRUE(FileManager::HasIdenticalContent("empty1", "empty2"));
    fs::create_directory("folder");
    // A folder is an error, whereas a missing file on either side merely counts as different.
    EXPECT_THROW(FileManager::HasIdenticalContent("folder", "a.bin"), fs::filesystem_error);
}

TEST_F(TempDirTest, ListDirectoryMatchesExtensionsWithOrWithoutDot) {
    // A folder with an extension in its name shows that the filter applies to folders as well as
    // files.
    fs::create_directories("list/sub.log");
    fs::create_directories("list/plain");
    for (const char* name : {"x.log", "x.log.1", "y.txt", "noext"}) WriteFile(std::string("list/") + name, "");
    struct Case {
        const char* extension;
        bool directoriesOnly;
        std::vector<std::string> expected;
    };
    // An empty extension and "*" both select everything. Only the part after the last dot counts,
    // so "x.log.1" matches "1" but not "log". Expected names are in sorted order, because the
    // results are sorted before comparison.
    const Case cases[] = {
        {"", false, {"noext", "plain", "sub.log", "x.log", "x.log.1", "y.txt"}},
        {"*", false, {"noext", "plain", "sub.log", "x.log", "x.log.1", "y.txt"}},
        {"log", false, {"sub.log", "x.log"}},
        {".log", false, {"sub.log", "x.log"}},
        {"1", false, {"x.log.1"}},
        {"txt", false, {"y.txt"}},
        {"", true, {"plain", "sub.log"}},
        {"log", true, {"sub.log"}},
        {"doc", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.extension) + (c.directoriesOnly ? " directories" : ""));
        // The entry present beforehand proves that results are appended and the caller's vector is
        // not cleared.
        std::vector<std::string> names{"kept"};
        ASSERT_TRUE(FileManager::ListDirectory("list", c.extension, names, c.directoriesOnly));
        ASSERT_FALSE(names.empty());
        EXPECT_EQ(names.front(), "kept");
        std::vector<std::string> found(names.begin() + 1, names.end());
        // Directory iteration has no guaranteed order.
        std::sort(found.begin(), found.end());
        EXPECT_EQ(found, c.expected);
    }
    std::vector<std::string> names{"kept"};
    EXPECT_FALSE(FileManager::ListDirectory("list/x.log", "", names, false));
    EXPECT_FALSE(FileManager::ListDirectory("missing", "", names, false));
    EXPECT_EQ(names, std::vector<std::string>{"kept"});
}

TEST(FileManagerTest, PathPieces) {
    struct Case {
        const char* path;
        const char* folder;
        const char* file;
    };
    // The last separator of either kind splits the path: "a/b\c.txt" is cut at index 3. Without a
    // separator both functions return the whole input, so the folder of "name.txt" is "name.txt"
    // and not an empty string.
    const Case cases[] = {
        {"a/b\\c.txt", "a/b", "c.txt"},
        {"a\\b/c.txt", "a\\b", "c.txt"},
        {"name.txt", "name.txt", "name.txt"},
        {"folder/", "folder", ""},
        {"/abs/file", "/abs", "file"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(FileManager::GetFolderPath(c.path), c.folder);
        EXPECT_EQ(FileManager::GetFileName(c.path), c.file);
    }
}

TEST_F(TempDirTest, ExistenceCreationRemovalAndTimes) {
    EXPECT_FALSE(FileManager::FileExists("x"));
    FileManager::createDirectory("x/y/z");
    FileManager::createDirectory("x/y/z");  // existing: no error
    EXPECT_TRUE(FileManager::FileExists("x/y/z"));
    WriteFile("x/file", "1");
    EXPECT_TRUE(FileManager::FileExists("x/file"));
    EXPECT_TRUE(FileManager::RemoveFile("x/file"));
    EXPECT_FALSE(FileManager::FileExists("x/file"));
    EXPECT_TRUE(FileManager::RemoveFile("x/file"));  // missing counts as removed
    // x still holds y/z here.
    EXPECT_FALSE(FileManager::RemoveFile("x"));      // a non-empty folder is not removed

    WriteFile("dated", "1");
    const std::string modified = FileManager::GetFileLastModified("dated");
    // The length is that of ctime text, 24 characters plus the newline. The assertion also guards
    // back(), which is undefined on an empty string.
    ASSERT_EQ(modified.size(), 25u);
    EXPECT_EQ(modified.back(), '\n');
    EXPECT_EQ(FileManager::GetFileLastModified("missing"), "");
}

TEST_F(TempDirTest, CopyDirCopiesATree) {
    fs::create_directories("source/a/b");
    WriteFile("source/top.txt", "top");
    WriteFile("source/a/b/deep.txt", "deep");
    CerrCapture errors;
    EXPECT_TRUE(FileManager::copyDirectory("source", "copy"));
    EXPECT_EQ(errors.Text(), "");
    EXPECT_EQ(kel::test::ReadFile("copy/top.txt"), "top");
    EXPECT_EQ(kel::test::ReadFile("copy/a/b/deep.txt"), "deep");
}

TEST_F(TempDirTest, CopyDirMessages) {
    fs::create_directories("source");
    WriteFile("source/file", "1");
    fs::create_directories("existing");
    WriteFile("plainfile", "");
    struct Case {
        const char* source;
        const char* destination;
        std::string message;
    };
    const Case cases[] = {
        {"missing", "target", "Source directory missing does not exist or is not a directory.\n"},
        {"plainfile", "target", "Source directory plainfile does not exist or is not a directory.\n"},
        {"source", "existing", "Destination directory existing already exists.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source);
        // A fresh capture for each case keeps earlier messages out of the exact comparison.
        CerrCapture errors;
        EXPECT_FALSE(kel::CopyDir(c.source, c.destination));
        EXPECT_EQ(errors.Text(), c.message);
    }
    // Refused calls leave nothing behind: no target is created and the existing folder is not
    // merged into.
    EXPECT_FALSE(fs::exists("target"));
    EXPECT_FALSE(fs::exists("existing/file"));

    // A destination whose parent is missing: the file-system error as one line.
    CerrCapture errors;
    EXPECT_FALSE(kel::CopyDir("source", "no/such/parent"));
    const std::string text = errors.Text();
    // The wording of a system error varies by platform, so only the path and the single line are
    // checked.
    EXPECT_NE(text.find("no/such/parent"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(TempDirTest, CopyDirReportsAFileItCannotCopyAndCopiesTheRest) {
    fs::create_directories("source");
    WriteFile("source/good1", "1");
    WriteFile("source/good2", "2");
    fs::create_symlink("nowhere", "source/dangling");  // cannot be read
    CerrCapture errors;
    // The result is true although one entry failed, so a caller learns of a partial copy only from
    // the error stream.
    EXPECT_TRUE(kel::CopyDir("source", "copy"));
    const std::string text = errors.Text();
    EXPECT_NE(text.find("dangling"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    EXPECT_EQ(kel::test::ReadFile("copy/good1"), "1");
    EXPECT_EQ(kel::test::ReadFile("copy/good2"), "2");
}

}  // namespace
