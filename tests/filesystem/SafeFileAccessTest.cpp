// Safe file access: commits, backups and their numbering, recovery, and a writer killed in the middle of a
// write by another process.
#include "Common/FileSystemTool/SafeFileAccess.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/Diagnostics/internal/PathGeneratorClock.h"
#include "KelTestSupport.h"

#include <boost/filesystem.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using kel::SafeFileAccessHandler;
using kel::test::ReadFile;

namespace {

void WriteFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool Exists(const std::string& path) { return fs::exists(path); }

// Concatenated text of every file below folder (recursively); "" when it does not exist.
std::string TextBelow(const std::string& folder) {
    std::string text;
    if (!fs::is_directory(folder)) return text;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
        if (fs::is_regular_file(it->path())) text += ReadFile(it->path().string());
    }
    return text;
}

// The protected file data/config.xml and its companions, relative to the test's working directory.
class SafeFileAccessTest : public kel::test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        fs::create_directory("data");
    }

    static std::string File() { return "data/config.xml"; }
    static std::string Intermediate() { return "data/config-Intermediate.xml"; }
    static std::string Backup() { return "data/config-Backup.xml"; }
    static std::string Information() { return "data/config-info.info"; }
    static std::string Timed(const std::string& number, const std::string& stamp = "20240305070809") {
        return "data/config[" + number + "](" + stamp + ").xml";
    }

    // Writes content through a handler and commits it.
    static bool WriteAndCommit(const std::string& content, bool makeBackups = true) {
        SafeFileAccessHandler handler(File(), makeBackups);
        const std::string path = handler.GetPathForWrite(false);
        if (path.empty()) return false;
        WriteFile(path, content);
        return handler.CommitChanges();
    }

    // Timed backups of the file, as the handler lists them.
    static std::vector<std::string> TimedBackups() { return SafeFileAccessHandler(File(), true).GetPathsOfAllBackups(); }
};

TEST_F(SafeFileAccessTest, CommitOfChangedContentKeepsEarlierContentInBackups) {
    WriteFile(File(), "first");
    ASSERT_TRUE(WriteAndCommit("second"));

    EXPECT_EQ(ReadFile(File()), "second");
    EXPECT_FALSE(Exists(Intermediate()));
    EXPECT_EQ(ReadFile(Backup()), "first");
    const std::vector<std::string> timed = TimedBackups();
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_EQ(timed[0].substr(0, std::string("data/config[000000](").size()), "data/config[000000](");
    EXPECT_EQ(timed[0].size(), std::string("data/config[000000](YYYYMMDDHHMMSS).xml").size());
    EXPECT_EQ(ReadFile(timed[0]), "first");
    EXPECT_EQ(ReadFile(Information()), timed[0]);

    // The backup file is made once and never refreshed; the next commit adds timed backup 000001.
    ASSERT_TRUE(WriteAndCommit("third"));
    EXPECT_EQ(ReadFile(Backup()), "first");
    const std::vector<std::string> after = TimedBackups();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[1].find("[000001]("), std::string::npos);
    EXPECT_EQ(ReadFile(after[1]), "second");
    EXPECT_EQ(ReadFile(Information()), after[1]);
}

TEST_F(SafeFileAccessTest, IdenticalContentMakesNoTimedBackupAndDropsTheIntermediateFile) {
    WriteFile(File(), "same");
    ASSERT_TRUE(WriteAndCommit("same"));
    EXPECT_EQ(ReadFile(File()), "same");
    EXPECT_FALSE(Exists(Intermediate()));
    EXPECT_TRUE(TimedBackups().empty());
    EXPECT_FALSE(Exists(Information()));
}

TEST_F(SafeFileAccessTest, WithoutBackupsNoCompanionIsWritten) {
    WriteFile(File(), "same");
    ASSERT_TRUE(WriteAndCommit("same", false));  // renamed without comparing
    ASSERT_TRUE(WriteAndCommit("other", false));
    EXPECT_EQ(ReadFile(File()), "other");
    std::vector<std::string> entries;
    for (fs::directory_iterator it("data"), end; it != end; ++it) entries.push_back(it->path().filename().string());
    EXPECT_EQ(entries, std::vector<std::string>{"config.xml"});
}

TEST_F(SafeFileAccessTest, SecondOperationBeforeCommitIsRefusedOnTheConsole) {
    WriteFile(File(), "content");
    SafeFileAccessHandler handler(File(), true);
    const std::string path = handler.GetPathForWrite(false);
    ASSERT_EQ(path, Intermediate());
    EXPECT_EQ(handler.GetPathForRead(false, true), "");
    EXPECT_EQ(handler.GetPathForAppend(false), "");
    EXPECT_EQ(handler.GetPathForWrite(false), "");

    kel::DefaultKelvaronConsole::GetConsole()->FlushLogFile(false);
    const std::string consoleLog = TextBelow("KelvaronLogFiles/ConsoleOutput");
    const std::string refusal = "[rgbi1001]You need to commit the changes first\n";
    std::size_t count = 0;
    for (std::size_t at = consoleLog.find(refusal); at != std::string::npos; at = consoleLog.find(refusal, at + 1)) {
        ++count;
    }
    EXPECT_EQ(count, 3u);

    // The pending write is still the one that commits.
    WriteFile(path, "new");
    EXPECT_TRUE(handler.CommitChanges());
    EXPECT_EQ(ReadFile(File()), "new");
}

TEST_F(SafeFileAccessTest, CommitAfterTheIntermediateFileVanishedFailsAndEndsThePendingWrite) {
    WriteFile(File(), "content");
    SafeFileAccessHandler handler(File(), true);
    ASSERT_FALSE(handler.GetPathForWrite(false).empty());
    EXPECT_FALSE(handler.CommitChanges());
    EXPECT_TRUE(handler.CommitChanges());  // nothing pending any more
    EXPECT_EQ(handler.GetPathForRead(false, true), File());
    EXPECT_EQ(ReadFile(File()), "content");
}

TEST_F(SafeFileAccessTest, ReadCommitsTrueAndChangesNothingAlsoAfterAWrite) {
    WriteFile(File(), "content");
    SafeFileAccessHandler handler(File(), true);
    ASSERT_EQ(handler.GetPathForRead(false, true), File());
    EXPECT_TRUE(handler.CommitChanges());

    const std::string path = handler.GetPathForWrite(false);
    ASSERT_FALSE(path.empty());
    WriteFile(path, "written");
    ASSERT_TRUE(handler.CommitChanges());

    // A stray intermediate file (for instance from another writer) must not be renamed by a read's commit.
    WriteFile(Intermediate(), "someone else's pending content");
    const std::size_t timedBefore = TimedBackups().size();
    ASSERT_EQ(handler.GetPathForRead(false, true), File());
    EXPECT_TRUE(handler.CommitChanges());
    EXPECT_EQ(ReadFile(File()), "written");
    EXPECT_EQ(ReadFile(Intermediate()), "someone else's pending content");
    EXPECT_EQ(TimedBackups().size(), timedBefore);
}

TEST_F(SafeFileAccessTest, AppendStartsFromTheConsistentContent) {
    {
        SafeFileAccessHandler handler(File(), true);
        EXPECT_EQ(handler.GetPathForAppend(false), "");  // no file and no companions
        EXPECT_EQ(handler.GetPathForWrite(false), Intermediate());  // the refusal above left nothing pending
        EXPECT_FALSE(handler.CommitChanges());  // nothing was written
    }
    WriteFile(File(), "start");
    SafeFileAccessHandler handler(File(), true);
    const std::string path = handler.GetPathForAppend(false);
    ASSERT_EQ(path, Intermediate());
    EXPECT_EQ(ReadFile(path), "start");
    std::ofstream(path, std::ios::app) << "+more";
    ASSERT_TRUE(handler.CommitChanges());
    EXPECT_EQ(ReadFile(File()), "start+more");
}

TEST_F(SafeFileAccessTest, BareFileNameLiesInTheWorkingDirectory) {
    WriteFile("plain.txt", "one");
    {
        SafeFileAccessHandler handler("plain.txt", true);
        const std::string path = handler.GetPathForWrite(false);
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(fs::absolute(path).lexically_normal().parent_path(), fs::current_path());
        WriteFile(path, "two");
        ASSERT_TRUE(handler.CommitChanges());
    }
    EXPECT_EQ(ReadFile("plain.txt"), "two");
    EXPECT_EQ(ReadFile("plain-Backup.txt"), "one");
    const std::string newest = SafeFileAccessHandler::GetPathOfLastSavedBackup("plain.txt", true);
    ASSERT_FALSE(newest.empty());
    EXPECT_EQ(fs::absolute(newest).lexically_normal().parent_path(), fs::current_path());
    EXPECT_EQ(ReadFile(newest), "one");
}

TEST_F(SafeFileAccessTest, DestructionCommitsUnlessAnExceptionUnwindsTheWriter) {
    WriteFile(File(), "committed");
    {
        SafeFileAccessHandler handler(File(), true);
        WriteFile(handler.GetPathForWrite(true), "by destructor");
    }
    EXPECT_EQ(ReadFile(File()), "by destructor");

    try {
        SafeFileAccessHandler handler(File(), true);
        WriteFile(handler.GetPathForWrite(true), "half wri");
        throw std::runtime_error("writer failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ReadFile(File()), "by destructor");
    EXPECT_FALSE(Exists(Intermediate()));  // a later repair cannot pick the half-written content up

    // A handler that began its write while another exception was already in flight still commits.
    struct CommitsWhileUnwinding {
        ~CommitsWhileUnwinding() {
            SafeFileAccessHandler handler(File(), true);
            WriteFile(handler.GetPathForWrite(true), "from a destructor");
        }
    };
    try {
        CommitsWhileUnwinding guard;
        throw std::runtime_error("outer");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(ReadFile(File()), "from a destructor");
}

struct RecoveryCase {
    const char* name;
    std::optional<std::string> file;
    std::optional<std::string> intermediate;
    std::vector<std::pair<std::string, std::string>> timed;  // number, content
    std::optional<std::string> backup;
    int type;
    bool restored;
    std::string content;  // of the file afterwards, when restored
};

TEST_F(SafeFileAccessTest, ThoroughCheckRestoresFromTheFirstUsableSourceAndLogsItsType) {
    const std::vector<RecoveryCase> cases = {
        {"file usable", std::string("file"), std::string("inter"), {{"000001", "timed"}}, std::string("backup"), 0,
         true, "file"},
        {"file missing", std::nullopt, std::string("inter"), {{"000001", "timed"}}, std::string("backup"), 1, true,
         "inter"},
        {"file and intermediate empty", std::string(""), std::string(""),
         {{"000001", "older"}, {"000002", "newest"}, {"000003", ""}}, std::string("backup"), 2, true, "newest"},
        {"only timed backups empty", std::nullopt, std::nullopt, {{"000004", ""}}, std::string("backup"), 3, true,
         "backup"},
        {"nothing usable", std::string(""), std::string(""), {{"000001", ""}}, std::string(""), 3, false, ""},
        {"nothing at all", std::nullopt, std::nullopt, {}, std::nullopt, 3, false, ""},
    };
    kel::KelvaronLogger::SetLevel(10);
    for (const RecoveryCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("data");
        fs::remove_all("KelvaronLogFiles/Logs");
        fs::remove_all("KelvaronLogFiles/old");
        fs::create_directory("data");
        if (c.file) WriteFile(File(), *c.file);
        if (c.intermediate) WriteFile(Intermediate(), *c.intermediate);
        for (const auto& timed : c.timed) WriteFile(Timed(timed.first), timed.second);
        if (c.backup) WriteFile(Backup(), *c.backup);

        std::string path;
        {
            SafeFileAccessHandler handler(File(), false);
            path = handler.GetPathForRead(false, true);
        }
        EXPECT_EQ(path, c.restored ? File() : "");
        if (c.restored) {
            EXPECT_EQ(ReadFile(File()), c.content);
        }
        if (c.type == 1) {
            EXPECT_FALSE(Exists(Intermediate()));
        }

        const std::string log = TextBelow("KelvaronLogFiles");
        const std::string line = "FileType: " + std::to_string(c.type) + " (";
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(log.find("FileType: "), log.rfind("FileType: ")) << log;
    }
    kel::KelvaronLogger::SetLevel(0);
}

TEST_F(SafeFileAccessTest, QuickCheckTakesTheIntermediateFileThenTheNewestTimedBackup) {
    WriteFile(Intermediate(), "inter");
    WriteFile(Timed("000001"), "timed");
    SafeFileAccessHandler handler(File(), false);
    EXPECT_TRUE(handler.CheckConsistency(false));
    EXPECT_EQ(ReadFile(File()), "inter");
    EXPECT_FALSE(Exists(Intermediate()));

    fs::remove(File());
    EXPECT_TRUE(handler.CheckConsistency(false));
    EXPECT_EQ(ReadFile(File()), "timed");

    fs::remove(File());
    fs::remove(Timed("000001"));
    EXPECT_FALSE(handler.CheckConsistency(false));
}

TEST_F(SafeFileAccessTest, TimedBackupNumberComesFromTheInformationFileThenFromTheFolder) {
    WriteFile(File(), "content");
    WriteFile(Timed("000100"), "a");
    WriteFile(Timed("000041"), "b");
    WriteFile("data/config(no number).xml", "c");  // counts as a timed backup but gives no number
    WriteFile("data/config[000500].txt", "d");     // other extension: not a backup of this file
    WriteFile(Information(), Timed("000041"));

    SafeFileAccessHandler handler(File(), true);
    ASSERT_TRUE(handler.MakeTimedBackup());
    std::vector<std::string> timed = handler.GetPathsOfAllBackups();
    ASSERT_EQ(timed.size(), 4u);
    EXPECT_EQ(timed[0], "data/config(no number).xml");  // "(" sorts before "["
    EXPECT_NE(timed[2].find("[000042]("), std::string::npos);
    EXPECT_EQ(ReadFile(Information()), timed[2]);

    // The information file names a vanished backup: the folder scan decides (newest number 100).
    fs::remove(timed[2]);
    ASSERT_TRUE(handler.MakeTimedBackup());
    timed = handler.GetPathsOfAllBackups();
    EXPECT_NE(timed.back().find("[000101]("), std::string::npos);

    // Only backups without a number: numbering starts again at 000000.
    for (const std::string& path : timed) {
        if (path.find('[') != std::string::npos) fs::remove(path);
    }
    fs::remove(Information());
    ASSERT_TRUE(handler.MakeTimedBackup());
    timed = handler.GetPathsOfAllBackups();
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_NE(timed.back().find("[000000]("), std::string::npos);

    // An information file naming a path that cannot even be looked at (a name too long): the scan decides.
    WriteFile(Information(), "data/" + std::string(300, 'x'));
    ASSERT_TRUE(handler.MakeTimedBackup());
    EXPECT_NE(handler.GetPathsOfAllBackups().back().find("[000001]("), std::string::npos);
}

TEST_F(SafeFileAccessTest, TimedBackupNameTakesDateAndTimeFromOneClockReading) {
    // The clock moves one second per reading, from the last second of a year into the next.
    static std::time_t next;
    next = 1704067199;  // 2023-12-31 23:59:59 UTC
    setenv("TZ", "UTC", 1);
    tzset();
    kel::internal::SetTimeSourceForTesting([] { return next++; });
    WriteFile(File(), "content");
    SafeFileAccessHandler handler(File(), true);
    const bool made = handler.MakeTimedBackup();
    kel::internal::SetTimeSourceForTesting(nullptr);
    ASSERT_TRUE(made);
    EXPECT_EQ(handler.GetPathsOfAllBackups(), std::vector<std::string>{Timed("000000", "20231231235959")});
}

TEST_F(SafeFileAccessTest, TimedBackupNumberStopsAt999999) {
    WriteFile(File(), "content");
    WriteFile(Timed("999999", "20000101000000"), "old");
    WriteFile(Information(), Timed("999999", "20000101000000"));
    SafeFileAccessHandler handler(File(), true);
    ASSERT_TRUE(handler.MakeTimedBackup());
    const std::vector<std::string> timed = handler.GetPathsOfAllBackups();
    ASSERT_EQ(timed.size(), 2u);
    EXPECT_NE(timed[1].find("[999999]("), std::string::npos);
    EXPECT_NE(timed[1], timed[0]);  // the time stamp keeps them apart
    EXPECT_EQ(ReadFile(timed[1]), "content");
}

// ---- A folder shared with other accounts: entries planted under a companion's name --------------------------

// What another account may leave under a companion's name before the handler makes it.
enum class Planted { LinkToAnotherFile, Fifo };

struct PlantedCase {
    const char* companion;  // the path planted, relative to the working directory
    Planted planted;
    // Runs the step that makes the companion; returns whether it succeeded.
    bool (*step)();
};

bool RepairFromTheTimedBackup() {
    WriteFile("data/config[000001](20240305070809).xml", "good");
    return SafeFileAccessHandler("data/config.xml", false).CheckConsistency(true);
}

bool CommitWithATimedBackup() {
    WriteFile("data/config.xml", "before");
    SafeFileAccessHandler handler("data/config.xml", true);
    const std::string path = handler.GetPathForWrite(false);
    WriteFile(path, "after");
    return handler.CommitChanges();
}

// A planted link is neither followed (the other file keeps its bytes) nor does a planted FIFO block the step
// for good (each case runs in a child bounded in time); the step still does its work.
TEST_F(SafeFileAccessTest, EntryPlantedUnderACompanionNameIsNeitherWrittenThroughNorWaitedOn) {
    const PlantedCase cases[] = {
        {"data/config-Repair.xml", Planted::LinkToAnotherFile, &RepairFromTheTimedBackup},
        {"data/config-Repair.xml", Planted::Fifo, &RepairFromTheTimedBackup},
        {"data/config-info.info", Planted::LinkToAnotherFile, &CommitWithATimedBackup},
        {"data/config-info.info", Planted::Fifo, &CommitWithATimedBackup},
    };
    for (const PlantedCase& c : cases) {
        const bool fifo = c.planted == Planted::Fifo;
        SCOPED_TRACE(std::string(c.companion) + (fifo ? " FIFO" : " link"));
        fs::remove_all("data");
        fs::create_directory("data");
        WriteFile("another-accounts-file", "theirs");
        if (fifo) {
            ASSERT_EQ(mkfifo(c.companion, 0666), 0);
        } else {
            fs::create_symlink(fs::absolute("another-accounts-file"), c.companion);
        }
        const kel::test::ChildResult child = kel::test::RunInChild([&] { return c.step() ? 0 : 1; }, 10s);
        EXPECT_FALSE(child.timedOut) << "the step waited on the planted entry";
        EXPECT_EQ(child.exitCode, 0) << child.output;
        EXPECT_EQ(ReadFile("another-accounts-file"), "theirs");
        EXPECT_EQ(ReadFile(File()), std::string(c.step == &RepairFromTheTimedBackup ? "good" : "after"));
    }
    // The information file that replaced the planted one names the new timed backup.
    const std::vector<std::string> timed = TimedBackups();
    ASSERT_EQ(timed.size(), 1u);
    EXPECT_EQ(ReadFile(Information()), timed[0]);
}

// Another account's file under the repair companion's name, in a sticky folder such as /tmp: it cannot be
// removed, so the repair fails instead of writing into it, and leaves it as it was.
TEST_F(SafeFileAccessTest, RepairFailsWhereAnotherAccountHoldsItsCompanionName) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as a second account";
    constexpr uid_t Other = 65534;  // nobody
    fs::permissions(".", fs::perms::owner_all | fs::perms::group_exe | fs::perms::others_exe);
    fs::permissions("data", fs::perms::all_all | fs::perms::sticky_bit);
    const kel::test::ChildResult planted = kel::test::RunInChild([] {
        if (setgid(Other) != 0 || setuid(Other) != 0) return 2;
        std::ofstream("data/config-Repair.xml") << "theirs";
        return chmod("data/config-Repair.xml", 0600) == 0 ? 0 : 3;
    });
    ASSERT_EQ(planted.exitCode, 0) << planted.output;
    const kel::test::ChildResult repair = kel::test::RunInChild([] {
        // Another ordinary account: root could remove anything.
        if (setgid(1000) != 0 || setuid(1000) != 0) return 2;
        return RepairFromTheTimedBackup() ? 0 : 1;
    }, 10s);
    EXPECT_EQ(repair.exitCode, 1) << repair.output;
    EXPECT_EQ(ReadFile("data/config-Repair.xml"), "theirs");
    EXPECT_FALSE(Exists(File()));
}

// Commits "committed", then begins a second write and is killed while writing it.
KEL_TEST_ROLE(safe_file_writer) {
    const std::string path = args.at(0);
    {
        SafeFileAccessHandler handler(path, true);
        const std::string target = handler.GetPathForWrite(false);
        WriteFile(target, "committed");
        if (!handler.CommitChanges()) return 2;
    }
    SafeFileAccessHandler handler(path, true);
    const std::string target = handler.GetPathForWrite(true);
    std::ofstream out(target, std::ios::binary);
    const std::string chunk(64 * 1024, 'x');
    out << chunk << std::flush;
    std::cout << "mid-write" << std::endl;
    // Keeps writing until killed (bounded, should the kill not come).
    for (int i = 0; i < 1024; ++i) out << chunk << std::flush;
    for (;;) pause();
}

TEST_F(SafeFileAccessTest, WriterKilledInTheMiddleOfAWriteLeavesTheCommittedFileRecoverable) {
    {
        kel::test::PeerProcess writer("safe_file_writer", {File()});
        ASSERT_TRUE(writer.WaitForOutput("mid-write"));
        const kel::test::ChildResult result = writer.Kill();
        ASSERT_TRUE(result.signaled);
        EXPECT_EQ(result.signal, SIGKILL);
    }
    EXPECT_EQ(ReadFile(File()), "committed");
    EXPECT_TRUE(Exists(Intermediate()));  // the half-written content, never committed

    SafeFileAccessHandler handler(File(), true);
    ASSERT_EQ(handler.GetPathForRead(false, true), File());
    EXPECT_EQ(ReadFile(File()), "committed");
    EXPECT_TRUE(handler.CommitChanges());

    // The next writer clears the stale intermediate file and commits normally.
    const std::string path = handler.GetPathForWrite(false);
    ASSERT_EQ(path, Intermediate());
    EXPECT_FALSE(Exists(Intermediate()));
    WriteFile(path, "next");
    ASSERT_TRUE(handler.CommitChanges());
    EXPECT_EQ(ReadFile(File()), "next");
    EXPECT_EQ(ReadFile(handler.GetPathOfLastSavedBackup(true)), "committed");
}

// Runs one consistency check (args: path, "thorough" or "quick"); the test kills it at a random moment.
KEL_TEST_ROLE(safe_file_repairer) {
    SafeFileAccessHandler handler(args.at(0), false);
    return handler.CheckConsistency(args.at(1) == "thorough") ? 0 : 1;
}

// The size of the largest file in folder other than except that is shorter than limit (0 when none).
std::uintmax_t LargestPartialFile(const std::string& folder, const std::string& except, std::uintmax_t limit) {
    std::uintmax_t largest = 0;
    boost::system::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        if (it->path().string() == except) continue;
        const std::uintmax_t size = fs::file_size(it->path(), error);
        if (!error && size < limit) largest = std::max(largest, size);
    }
    return largest;
}

// Whether the file at path holds exactly content (read in one go: the content is large).
bool FileHolds(const std::string& path, const std::string& content) {
    std::ifstream in(path, std::ios::binary);
    std::string read(content.size() + 1, '\0');
    in.read(&read[0], static_cast<std::streamsize>(read.size()));
    read.resize(static_cast<std::size_t>(in.gcount()));
    return read == content;
}

TEST_F(SafeFileAccessTest, RepairKilledAtAnyMomentLeavesTheNextCheckTheGoodContent) {
    // Large enough that the copy takes a few milliseconds, so that kills land inside it.
    std::string good(8 * 1024 * 1024, '\0');
    for (std::size_t i = 0; i < good.size(); ++i) good[i] = static_cast<char>('a' + i % 23);
    const unsigned seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::uintmax_t> offsets(1, good.size() - 1);

    for (const char* mode : {"thorough", "quick"}) {
        SCOPED_TRACE(mode);
        int killedBeforeItsEnd = 0;
        int torn = 0;
        for (int round = 0; round < 20; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            fs::remove_all("data");
            fs::create_directory("data");
            const std::string backup = Timed("000001");
            WriteFile(backup, good);

            // Killed as soon as the copy being made has reached a random offset (or after the check, if the
            // copy was too quick to be seen).
            const std::uintmax_t offset = offsets(random);
            {
                kel::test::PeerProcess repairer("safe_file_repairer", {File(), mode});
                const bool seen = kel::test::WaitUntil(
                    [&] {
                        return LargestPartialFile("data", backup, good.size()) >= offset ||
                               !repairer.Wait(std::chrono::milliseconds(0)).timedOut;
                    },
                    std::chrono::seconds(10), std::chrono::milliseconds(0));
                ASSERT_TRUE(seen);
                if (repairer.Kill().signaled) ++killedBeforeItsEnd;
            }

            SafeFileAccessHandler handler(File(), false);
            EXPECT_TRUE(handler.CheckConsistency(std::string(mode) == "thorough"));
            if (!FileHolds(File(), good)) ++torn;
        }
        EXPECT_EQ(torn, 0) << "rounds whose next check gave a torn file";
        EXPECT_GT(killedBeforeItsEnd, 0);
    }
}

}  // namespace
