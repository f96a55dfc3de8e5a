// The log run behind the scope loggers: its dated folder tree, the log file and scope stack of each thread, and
// the global level. Applications use KelvaronLogger; these classes are its machinery.
#pragma once

#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/Diagnostics/PlatformHelpers.h"

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace kel {

// The log file and scope stack of one thread (or, with key 0, the process's shared error log). Created by the
// first registration of a thread that has none, destroyed when its stack empties: its file then moves from
// "RunningThreads" to "CompletedThreads". Used only by its own thread, except the shared error log, which the
// server serialises.
class KelvaronLoggerThreadHandler {
public:
    // Opens the log file when first is active and the run has a log tree ("[BEGINLOG]" line); otherwise (a root
    // logger) pushes first without writing anything. Throws only std::bad_alloc; a file that cannot be opened
    // loses its lines.
    KelvaronLoggerThreadHandler(long long threadKey, KelvaronLoggerServer* server, KelvaronLogger& first);
    // Writes "[ENDLOG]", closes the file and moves it to "CompletedThreads" unless a file of that name is
    // there already. Never throws.
    ~KelvaronLoggerThreadHandler();
    KelvaronLoggerThreadHandler(const KelvaronLoggerThreadHandler&) = delete;
    KelvaronLoggerThreadHandler& operator=(const KelvaronLoggerThreadHandler&) = delete;

    // Pushes logger (at most 15 deep) and writes its "[BEGIN]" line; a message-only logger writes message into
    // the current scope instead. True when pushed or written.
    bool AddToStack(KelvaronLogger& logger, const std::string& message);
    // Pops the innermost scope and writes its "[END]" line; an emptied handler is removed from the server and
    // destroyed, so nothing may touch it afterwards.
    void RemoveFromStack();
    // Writes message (further lines indented below the scope) and the milliseconds since the innermost scope
    // began, when the handler is active.
    void LogMessage(const std::string& message);
    // Line prefix: "[" + seconds since the run began (fixed, 6 decimals, width 15) + "]" + 2*(depth+k) blanks.
    std::string GetHeadLine(int k);
    // Milliseconds since the handler was created.
    double GetTime();

    long long GetThreadKey() const { return threadKey; }
    const std::string& GetFileName() const { return fileName; }

private:
    friend class KelvaronLoggerServer;
    friend class KelvaronLogger;

    void WriteLine(const std::string& line);
    // Pops logger (normally the innermost scope) and writes its "[END]" line; a logger that is not on the stack
    // changes nothing. True when the stack is empty now.
    bool PopScope(KelvaronLogger& logger);

    std::ofstream file;
    std::vector<KelvaronLogger*> stack;
    KelvaronLoggerServer* server;
    long long threadKey;
    CDuration clock;
    bool active;
    std::string functionName;
    std::string fileName;
    double startOffset = 0.0;
};

// One log run: "KelvaronLogFiles/Logs/<YYYYMMDD>/<HHMMSS>/{RunningThreads,CompletedThreads}". Started by the first
// logger that needs it when none is alive (earlier runs are archived to "KelvaronLogFiles/old" first), ended with
// the last logger that holds it. Folders that a live process still writes (a live run, an open console log) are
// never archived.
class KelvaronLoggerServer {
public:
    // The live log run, or a new one; none only when memory runs out. A new run whose folders cannot be made
    // has no log tree (IsWritable false): its loggers work but write no file, and the first such run of the
    // process puts one warning on the console.
    static std::shared_ptr<KelvaronLoggerServer> Get() noexcept;
    // The live log run, or none; never starts one.
    static std::shared_ptr<KelvaronLoggerServer> GetIfAlive() noexcept;

    // Archives earlier runs and makes this run's folders; a failure leaves the run without a log tree.
    KelvaronLoggerServer();
    ~KelvaronLoggerServer();
    KelvaronLoggerServer(const KelvaronLoggerServer&) = delete;
    KelvaronLoggerServer& operator=(const KelvaronLoggerServer&) = delete;

    // Pushes logger onto the calling thread's handler (creating it unless the logger is message-only). True when
    // pushed or its message written.
    bool Register(KelvaronLogger& logger, const std::string& message);
    // The same on the shared error log, with " SenderThread: " + the calling thread's key after message.
    bool RegisterERROR(KelvaronLogger& logger, const std::string& message);

    // Reads the global level from path ("KelvaronLogFiles/LogConfig.txt" when empty) and returns true. A missing
    // or unreadable file is written with "0" (its folder is not created), the level stays, and false is returned.
    // A file whose content is not a number sets level 0.
    static bool LoadConfig(const std::string& path) noexcept;

    // Whether the run's folders exist, so its loggers write files. The folder paths are empty otherwise.
    bool IsWritable() const { return writable; }
    const std::string& GetRunFolder() const { return runFolder; }
    const std::string& GetRunningFolder() const { return runningFolder; }
    const std::string& GetCompletedFolder() const { return completedFolder; }

    // The global level; 0 means logging off.
    static std::atomic<int> Level;

private:
    friend class KelvaronLoggerThreadHandler;
    friend class KelvaronLogger;

    // Puts one warning on the console, the first time in the process that a run has no log tree.
    static void WarnLogTreeUnwritable(const std::string& reason) noexcept;
    // Removes the handler from the table (destroying it). Called by a handler whose stack emptied.
    void RemoveHandler(long long threadKey);
    // Ends the scope of logger on its handler (a thread's own, or the shared error log under its lock).
    void EndScope(KelvaronLogger& logger);

    static std::weak_ptr<KelvaronLoggerServer> SingletonInstance;
    static boost::mutex SingletonInstanceMutex;

    std::string runFolder;
    std::string runningFolder;
    std::string completedFolder;
    boost::mutex mutex;          // over handlers
    boost::mutex errorLogMutex;  // over the shared error log's stack and file; taken before mutex
    CDuration clock;
    std::unordered_map<long long, std::unique_ptr<KelvaronLoggerThreadHandler>> handlers;
    std::intptr_t runFolderLock = -1;  // mark on runFolder that keeps archiving away from this live run
    bool writable = false;             // the run's folders were made
    std::string failure;               // why they could not be
};

}  // namespace kel
