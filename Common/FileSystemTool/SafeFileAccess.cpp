#include "Common/FileSystemTool/SafeFileAccess.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PathGenerator.h"
#include "Common/FileSystemBase/FileManager.h"
#include "Common/FileSystemTool/internal/CompanionFile.h"

#include <boost/filesystem.hpp>

#include <algorithm>
#include <exception>
#include <functional>
#include <ostream>

namespace kel {

namespace fs = boost::filesystem;

namespace {

const std::size_t kNumberFieldLength = 8;  // "[" + six digits + "]"
const long long kLargestNumber = 999999;

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder + name;
    return folder + "/" + name;
}

bool IsUsable(const std::string& path) { return FileManager::FileExists(path) && fs::file_size(path) != 0; }

// Copies to a new file only: Boost creates the target exclusively, so a link or FIFO planted under its name is
// neither followed nor opened.
bool CopyFileNoThrow(const std::string& from, const std::string& to) {
    boost::system::error_code error;
    fs::copy_file(from, to, fs::copy_options::none, error);
    return !error;
}

// Puts a new file in place of target whole: make creates it at companion, a name no check reads, and it is renamed
// over target (an entry planted at target is replaced, never written through). A file left at companion (by a
// killed repair) is removed first; one that cannot be removed (another account's) fails the replacement, as
// make then finds the name taken.
bool ReplaceThroughCompanion(const std::string& target, const std::string& companion,
                             const std::function<bool()>& make) {
    boost::system::error_code error;
    fs::remove(companion, error);
    if (!make()) return false;
    fs::rename(companion, target, error);
    if (!error) return true;
    fs::remove(companion, error);
    return false;
}

}  // namespace

SafeFileAccessHandler::SafeFileAccessHandler(const std::string& path, bool makeBackups)
    : filePath(path), makeBackups(makeBackups) {
    const fs::path asPath(path);
    // A bare file name lies in the working directory; joining an empty folder would name the root instead.
    folder = asPath.parent_path().string();
    if (folder.empty()) folder = ".";
    pathWithoutExtension = JoinPath(folder, asPath.stem().string());
    extension = asPath.extension().string();
}

SafeFileAccessHandler::~SafeFileAccessHandler() {
    try {
        if (commitOnDestruction && !committed && pending == Pending::Write &&
            std::uncaught_exceptions() > uncaughtAtBegin) {
            // The writer is being unwound: whatever it wrote may be half done, so it must neither be committed
            // nor be picked up later by a repair.
            FileManager::RemoveFile(intermediatePath);
            committed = true;
            pending = Pending::Nothing;
            return;
        }
        if (commitOnDestruction) CommitChanges();
    } catch (const std::exception& error) {
        try {
            ReportWarning(std::string("Committing ") + filePath + " on destruction failed: " + error.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

bool SafeFileAccessHandler::RefuseWhenPending() const {
    if (committed) return false;
    *DefaultKelvaronConsole::GetConsole() << "[rgbi1001]" << "You need to commit the changes first" << std::endl;
    return true;
}

bool SafeFileAccessHandler::ClearIntermediateFile() {
    intermediatePath = IntermediateFilePath();
    if (FileManager::FileExists(intermediatePath)) return fs::remove(intermediatePath);
    return true;
}

void SafeFileAccessHandler::BeginPending(Pending kind, bool commitOnDestructionWanted) {
    committed = false;
    pending = kind;
    commitOnDestruction = commitOnDestructionWanted;
    uncaughtAtBegin = std::uncaught_exceptions();
}

std::string SafeFileAccessHandler::GetPathForWrite(bool commitOnDestructionWanted) {
    if (RefuseWhenPending()) return "";
    MakeBackup();
    if (!ClearIntermediateFile()) return "";
    BeginPending(Pending::Write, commitOnDestructionWanted);
    return intermediatePath;
}

std::string SafeFileAccessHandler::GetPathForAppend(bool commitOnDestructionWanted) {
    if (RefuseWhenPending()) return "";
    if (!CheckConsistency(true)) return "";
    MakeBackup();
    if (!ClearIntermediateFile()) return "";
    // The stale intermediate file is gone: a new one is made, and anything planted there meanwhile is an error.
    fs::copy_file(filePath, intermediatePath, fs::copy_options::none);
    BeginPending(Pending::Write, commitOnDestructionWanted);
    return intermediatePath;
}

std::string SafeFileAccessHandler::GetPathForRead(bool commitOnDestructionWanted, bool thorough) {
    if (RefuseWhenPending()) return "";
    if (!CheckConsistency(thorough)) return "";
    MakeBackup();
    BeginPending(Pending::Read, commitOnDestructionWanted);
    return filePath;
}

bool SafeFileAccessHandler::CommitChanges() {
    if (committed) return true;
    const Pending finished = pending;
    committed = true;
    pending = Pending::Nothing;
    // A read has nothing to commit; the intermediate path of an earlier write must not be renamed over the file.
    if (finished == Pending::Read || intermediatePath.empty()) return true;
    if (!FileManager::FileExists(intermediatePath)) return false;
    if (makeBackups && FileManager::FileExists(filePath)) {
        if (FileManager::HasIdenticalContent(filePath, intermediatePath)) {
            fs::remove(intermediatePath);
            return true;
        }
        MakeTimedBackup();
    }
    boost::system::error_code error;
    fs::rename(intermediatePath, filePath, error);
    return !error;
}

void SafeFileAccessHandler::MakeBackup() const {
    if (!makeBackups || !FileManager::FileExists(filePath)) return;
    const std::string backupPath = BackupFilePath();
    if (FileManager::FileExists(backupPath)) return;
    fs::copy_file(filePath, backupPath, fs::copy_options::none);
}

long long SafeFileAccessHandler::TimedBackupNumber(const std::string& path) const {
    if (path.size() < pathWithoutExtension.size() + kNumberFieldLength) return -1;
    if (path.compare(0, pathWithoutExtension.size(), pathWithoutExtension) != 0) return -1;
    const std::string field = path.substr(pathWithoutExtension.size(), kNumberFieldLength);
    if (field.front() != '[' || field.back() != ']') return -1;
    const std::string digits = field.substr(1, kNumberFieldLength - 2);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return -1;
    return std::stoll(digits);
}

long long SafeFileAccessHandler::NewestNumberFromInformationFile() const {
    // Whatever goes wrong here only means that the folder scan decides: the information file is a hint.
    boost::system::error_code error;
    std::string newest;
    if (!companion::ReadFirstLine(InformationFilePath(), newest)) return -1;
    if (newest.empty() || !fs::exists(newest, error)) return -1;
    return TimedBackupNumber(newest);
}

bool SafeFileAccessHandler::MakeTimedBackup() const {
    long long newest = NewestNumberFromInformationFile();
    if (newest < 0) {
        const std::vector<std::string> backups = GetPathsOfAllBackups();
        for (auto it = backups.rbegin(); it != backups.rend() && newest < 0; ++it) newest = TimedBackupNumber(*it);
    }
    const long long next = std::min(newest + 1, kLargestNumber);
    std::string number = std::to_string(next);
    number.insert(0, 6 - number.size(), '0');

    const std::string backupPath = TimedBackupPath(number);
    if (!CopyFileNoThrow(filePath, backupPath)) return false;
    // The information file is only a hint: when it cannot be replaced, the next number comes from the scan.
    const std::string information = InformationFilePath();
    const std::string written = information + "-Intermediate";
    ReplaceThroughCompanion(information, written, [&] { return companion::CreateNew(written, backupPath); });
    return true;
}

std::string SafeFileAccessHandler::TimedBackupPath(const std::string& number) const {
    // One reading of the clock: a backup made around midnight must not pair one day's date with another's time.
    const std::tm now = PathGenerator::GetLocalTime();
    return pathWithoutExtension + "[" + number + "](" + PathGenerator::GetDateAsString(now) +
           PathGenerator::GetTimeAsString(now) + ")" + extension;
}

bool SafeFileAccessHandler::IsTimedBackup(const std::string& fullPath) const {
    const std::size_t length = pathWithoutExtension.size();
    if (fullPath.size() <= length || fullPath.compare(0, length, pathWithoutExtension) != 0) return false;
    return fullPath[length] == '[' || fullPath[length] == '(';
}

std::vector<std::string> SafeFileAccessHandler::GetPathsOfAllBackups() const {
    std::vector<std::string> names;
    std::vector<std::string> backups;
    if (!FileManager::ListDirectory(folder, extension, names, false)) return backups;
    for (const std::string& name : names) {
        std::string fullPath = JoinPath(folder, name);
        if (IsTimedBackup(fullPath)) backups.push_back(std::move(fullPath));
    }
    std::sort(backups.begin(), backups.end());
    return backups;
}

std::string SafeFileAccessHandler::GetPathOfLastSavedBackup(bool nonEmpty) const {
    const std::vector<std::string> backups = GetPathsOfAllBackups();
    if (backups.empty()) return "";
    if (!nonEmpty) return backups.back();
    for (auto it = backups.rbegin(); it != backups.rend(); ++it) {
        if (fs::file_size(*it) != 0) return *it;
    }
    return "";
}

std::string SafeFileAccessHandler::GetPathOfLastSavedBackup(const std::string& path, bool nonEmpty) {
    const SafeFileAccessHandler handler(path, true);
    return handler.GetPathOfLastSavedBackup(nonEmpty);
}

bool SafeFileAccessHandler::CheckConsistency(bool thorough) const {
    // The scope keeps the fixed location under which existing log readers know this check.
    TraceScopeAt("", "Common/FileSystemTool/FileManager", "CheckConsistency", 170);
    const std::string intermediate = IntermediateFilePath();

    if (!thorough) {
        if (FileManager::FileExists(filePath)) return true;
        if (FileManager::FileExists(intermediate)) {
            fs::rename(intermediate, filePath);
            return true;
        }
        const std::string newest = GetPathOfLastSavedBackup(false);
        if (newest.empty() || !FileManager::FileExists(newest)) return false;
        return RestoreFrom(newest);
    }

    int type = 0;
    std::string source = filePath;
    if (!IsUsable(filePath)) {
        type = 1;
        source = intermediate;
        if (!IsUsable(intermediate)) {
            type = 2;
            source = GetPathOfLastSavedBackup(true);
            if (source.empty() || !IsUsable(source)) {
                type = 3;
                source = BackupFilePath();
            }
        }
    }
    KelLogger.LogMessage("FileType: " + std::to_string(type));
    if (!IsUsable(source)) return false;
    if (type == 0) return true;

    if (type == 1) {
        boost::system::error_code error;
        fs::rename(source, filePath, error);
        return !error;
    }
    return RestoreFrom(source);
}

bool SafeFileAccessHandler::RestoreFrom(const std::string& backup) const {
    // Copied in place, a repair cut short would leave a torn file that the next check takes as good; the copy
    // goes to a companion that no check reads and replaces the file in one rename, as a commit does.
    const std::string repairPath = RepairFilePath();
    return ReplaceThroughCompanion(filePath, repairPath, [&] { return CopyFileNoThrow(backup, repairPath); });
}

std::string SafeFileAccessHandler::InformationFilePath() const { return pathWithoutExtension + "-info.info"; }

std::string SafeFileAccessHandler::IntermediateFilePath() const {
    return pathWithoutExtension + "-Intermediate" + extension;
}

std::string SafeFileAccessHandler::RepairFilePath() const { return pathWithoutExtension + "-Repair" + extension; }

std::string SafeFileAccessHandler::BackupFilePath() const { return pathWithoutExtension + "-Backup" + extension; }

}  // namespace kel
