// Safe file access: a writer never writes the protected file itself. It asks for a path, writes there and
// commits; the commit replaces the file in one rename. Companion files in the file's folder (P is the folder,
// "/" and the file's stem, E its extension with the dot):
//
//   P-Intermediate E                     pending new content (write or append)
//   P-Backup E                           copy of the first content met; never refreshed
//   P[nnnnnn](YYYYMMDDHHMMSS) E          timed backup: the file as it was before a commit that changed it;
//                                        nnnnnn counts up from 000000 and stays at 999999
//   P-info.info                          full path of the newest timed backup, no line end
//   P-info.info-Intermediate             the next information file, renamed over it when whole
//   P-Repair E                           a backup being copied by a repair; renamed over the file when whole
//
// The folder may be shared with other accounts: backups, the append's copy and the two companions above are only
// ever created as new files (an entry planted under a companion's name is removed first where this account may,
// otherwise that step fails), so a link there is never followed and a FIFO never opened.
// A path without a folder lies in the working directory. A handler belongs to one thread; handlers of the
// same file, in one process or several, do not coordinate.
#pragma once

#include <string>
#include <vector>

namespace kel {

class SafeFileAccessHandler {
public:
    // Fills the paths; touches no file.
    SafeFileAccessHandler(const std::string& path, bool makeBackups);
    // Commits when the last GetPathFor operation asked for it. Such a write or append abandoned by an
    // exception that unwinds through the handler is not committed: its intermediate file is removed instead.
    // Never throws; a failed commit is reported as a warning.
    ~SafeFileAccessHandler();
    SafeFileAccessHandler(const SafeFileAccessHandler&) = delete;
    SafeFileAccessHandler& operator=(const SafeFileAccessHandler&) = delete;

    // The path to write the new content to (the intermediate file, cleared), or "" when a previous operation
    // is not committed (the refusal goes to the console) or a stale intermediate file could not be removed.
    // Throws boost::filesystem::filesystem_error when the file system fails.
    std::string GetPathForWrite(bool commitOnDestruction);
    // The intermediate file holding a copy of the consistent current content, to be extended; "" when refused
    // or when no consistent content exists. Throws boost::filesystem::filesystem_error.
    std::string GetPathForAppend(bool commitOnDestruction);
    // The file's own path after a consistency check (thorough: see CheckConsistency), or "" when refused or
    // the file cannot be made consistent. Throws boost::filesystem::filesystem_error.
    std::string GetPathForRead(bool commitOnDestruction, bool thorough);
    // Ends the pending operation. A read commits as true and changes nothing. A write or append renames the
    // intermediate file over the file (after a timed backup when backups are on); false when the intermediate
    // file is missing or the rename fails. When backups are on and the content is unchanged, the intermediate
    // file is dropped and the file left untouched (true). Throws boost::filesystem::filesystem_error from
    // the comparison.
    bool CommitChanges();

    // Copies the file to the backup file once: only with backups on, the file present and no backup file.
    // Throws boost::filesystem::filesystem_error.
    void MakeBackup() const;
    // Copies the file to the next timed backup and names it in the information file; false when the copy
    // fails (for instance onto an existing path). Throws boost::filesystem::filesystem_error from the listing.
    bool MakeTimedBackup() const;
    // Full paths of the timed backups, ascending by text; empty when the folder cannot be listed.
    std::vector<std::string> GetPathsOfAllBackups() const;
    // The newest timed backup (with nonEmpty, the newest whose size is not 0), or "" when there is none.
    std::string GetPathOfLastSavedBackup(bool nonEmpty) const;
    static std::string GetPathOfLastSavedBackup(const std::string& path, bool nonEmpty);

    // Makes the file usable if it can. Thorough: the first of the file, the intermediate file, the newest
    // non-empty timed backup and the backup file that exists with a size above 0 is the source (its type 0
    // to 3 is logged as "FileType: N"), and the file is restored from it; false when none is usable or the
    // restoring fails. Quick: the file exists, else it is restored from the intermediate file or the newest
    // timed backup; false when there is none. Throws boost::filesystem::filesystem_error.
    bool CheckConsistency(bool thorough) const;

private:
    enum class Pending { Nothing, Read, Write };

    bool RefuseWhenPending() const;
    // Sets intermediatePath and removes a stale intermediate file; false when that removed nothing.
    bool ClearIntermediateFile();
    void BeginPending(Pending kind, bool commitOnDestruction);
    std::string TimedBackupPath(const std::string& number) const;
    bool IsTimedBackup(const std::string& fullPath) const;
    // The number in the 8 characters "[nnnnnn]" that follow P in path, or -1.
    long long TimedBackupNumber(const std::string& path) const;
    long long NewestNumberFromInformationFile() const;
    std::string InformationFilePath() const;
    std::string IntermediateFilePath() const;
    std::string BackupFilePath() const;
    std::string RepairFilePath() const;
    // Replaces the file whole with a copy of backup; false when the copy or the rename fails.
    bool RestoreFrom(const std::string& backup) const;

    std::string filePath;
    std::string pathWithoutExtension;
    std::string extension;
    std::string folder;
    std::string intermediatePath;
    bool makeBackups;
    bool committed = true;
    bool commitOnDestruction = true;
    // Tells a pending read (whose commit changes nothing) from a pending write or append.
    Pending pending = Pending::Nothing;
    // Exceptions in flight when the pending operation began; more at destruction means unwinding.
    int uncaughtAtBegin = 0;
};

}  // namespace kel
