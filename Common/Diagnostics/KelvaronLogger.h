// Scope logger: traces what each thread does as a tree of nested, timed scopes in one text file per thread,
// below "KelvaronLogFiles/Logs/<date>/<time>/". Governed by one global level (0 = off), read from
// "KelvaronLogFiles/LogConfig.txt". With logging off a logger costs its construction and nothing else.
//
// Calling order: construct with a level; if isActive(), AddFileName, AddFunctionName, AddFileLine, then
// Register(message, false); optionally LogMessage during the scope; the destructor ends the scope.
#pragma once

#include <memory>
#include <string>

namespace kel {

class KelvaronLoggerServer;
class KelvaronLoggerThreadHandler;

class KelvaronLogger {
public:
    // A logger of level 0 is a thread's root logger: with logging on it registers at once and gives the thread
    // a handler that writes nothing. A logger of another level is active when level <= the global level.
    // No logger operation throws: a log tree that cannot be written leaves the loggers writing no file (one
    // warning on the console says so), and memory exhaustion only loses log lines.
    explicit KelvaronLogger(int level) noexcept;
    // Ends the scope (writes its "[END]" line) when it was registered.
    ~KelvaronLogger();
    KelvaronLogger(const KelvaronLogger&) = delete;
    KelvaronLogger& operator=(const KelvaronLogger&) = delete;

    bool isActive() const { return active; }
    // Keeps the last component of path (file name with extension).
    void AddFileName(const std::string& path);
    void AddFunctionName(const std::string& name);
    void AddFileLine(int line);

    // Opens this logger's scope in the calling thread's log ("[BEGIN]" line, with ": " + message when message is
    // not empty). With messageOnly, writes message as a message line of the thread's current scope instead (only
    // when a log run is alive, the thread has an open scope and, if this logger has a function name, that scope
    // is of the same function); the logger then stays unregistered. Does nothing for an inactive or already
    // registered logger.
    void Register(const std::string& message, bool messageOnly) noexcept;
    // Opens this logger's scope in the process's shared error log, with " SenderThread: " + the calling thread's
    // key appended to message.
    void RegisterERROR(const std::string& message) noexcept;
    // Writes message and the milliseconds since the scope began into this logger's scope, if registered.
    void LogMessage(const std::string& message) noexcept;

    // True when level is not 0 and the global level is at least level.
    static bool isEnabled(int level) noexcept;
    // Sets the global level (0 switches logging off). Loggers keep the activity fixed at their construction.
    static void SetLevel(int level) noexcept;
    // The global level.
    static int GetLevel() noexcept;
    // KelvaronLoggerServer::LoadConfig(path).
    static bool LoadConfig(const std::string& path) noexcept;

private:
    friend class KelvaronLoggerServer;
    friend class KelvaronLoggerThreadHandler;

    std::shared_ptr<KelvaronLoggerServer> server;
    KelvaronLoggerThreadHandler* handler = nullptr;
    int level;
    bool active = false;
    bool registered = false;
    double startTime = 0.0;
    std::string fileName;
    std::string functionName;
    int line = -1;
    bool messageOnly = false;
};

}  // namespace kel
