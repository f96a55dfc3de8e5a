#include "Common/Diagnostics/KelvaronLogger.h"

#include "Common/Diagnostics/KelvaronLoggerServer.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PathGenerator.h"
#include "Common/Diagnostics/internal/LiveFolderLock.h"
#include "Common/Diagnostics/internal/ThreadKey.h"
#include "Common/FileSystemTool/FileManager.h"

#include <boost/filesystem.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread_only.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace fs = boost::filesystem;

namespace kel {
namespace {

const std::size_t kMaxScopeDepth = 15;
const char* const kDefaultConfigPath = "KelvaronLogFiles/LogConfig.txt";

// Number of the last thread log file opened by this process; never reset, also not by a new log run.
std::atomic<int> handlerCounter{-1};

std::string Milliseconds(double milliseconds) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", milliseconds);
    return text;
}

std::string FileNameSafe(std::string name) {
    for (char& c : name) {
        if (c == ':') c = '#';
        else if (c == '<') c = '(';
        else if (c == '>') c = ')';
    }
    return name;
}

}  // namespace

// ---------------------------------------------------------------------------------------------- KelvaronLogger

KelvaronLogger::KelvaronLogger(int level) noexcept : level(level) {
    if (level != 0) {
        // The log run is fetched when the logger registers: a message-only registration must use a live run and
        // never start one.
        active = level <= KelvaronLoggerServer::Level.load(std::memory_order_relaxed);
        return;
    }
    if (KelvaronLoggerServer::Level.load(std::memory_order_relaxed) != 0) {
        server = KelvaronLoggerServer::Get();
        if (server) Register("", false);
    }
}

KelvaronLogger::~KelvaronLogger() {
    if (registered && handler != nullptr && server) server->EndScope(*this);
    server.reset();
}

void KelvaronLogger::AddFileName(const std::string& path) { fileName = FileManager::GetFileName(path); }
void KelvaronLogger::AddFunctionName(const std::string& name) { functionName = name; }
void KelvaronLogger::AddFileLine(int fileLine) { line = fileLine; }

void KelvaronLogger::Register(const std::string& message, bool isMessageOnly) noexcept {
    messageOnly = isMessageOnly;
    if (registered || (!active && !server)) return;
    try {
        if (messageOnly) {
            const std::shared_ptr<KelvaronLoggerServer> live = server ? server : KelvaronLoggerServer::GetIfAlive();
            if (live) live->Register(*this, message);
            return;
        }
        if (!server) server = KelvaronLoggerServer::Get();
        if (server) registered = server->Register(*this, message);
    } catch (...) {
        // Out of memory: the scope is not logged.
    }
}

void KelvaronLogger::RegisterERROR(const std::string& message) noexcept {
    if (registered || !active) return;
    try {
        if (!server) server = KelvaronLoggerServer::Get();
        if (server) registered = server->RegisterERROR(*this, message);
    } catch (...) {
        // Out of memory: the scope is not logged.
    }
}

void KelvaronLogger::LogMessage(const std::string& message) noexcept {
    if (!registered || handler == nullptr) return;
    try {
        if (handler->GetThreadKey() == 0) {
            boost::lock_guard<boost::mutex> lock(server->errorLogMutex);
            handler->LogMessage(message);
        } else {
            handler->LogMessage(message);
        }
    } catch (...) {
        // Out of memory: the message is lost.
    }
}

bool KelvaronLogger::isEnabled(int level) noexcept {
    return level != 0 && KelvaronLoggerServer::Level.load(std::memory_order_relaxed) >= level;
}

void KelvaronLogger::SetLevel(int level) noexcept { KelvaronLoggerServer::Level.store(level); }
int KelvaronLogger::GetLevel() noexcept { return KelvaronLoggerServer::Level.load(); }
bool KelvaronLogger::LoadConfig(const std::string& path) noexcept { return KelvaronLoggerServer::LoadConfig(path); }

// --------------------------------------------------------------------------------- KelvaronLoggerThreadHandler

KelvaronLoggerThreadHandler::KelvaronLoggerThreadHandler(long long key, KelvaronLoggerServer* owner,
                                                         KelvaronLogger& first)
    : server(owner), threadKey(key), active(first.active), functionName(FileNameSafe(first.functionName)) {
    clock.Start();
    owner->clock.Stop();
    startOffset = owner->clock.GetDuration();
    if (active) {
        const int number = ++handlerCounter;
        const std::tm now = PathGenerator::GetLocalTime();  // one reading for the whole name
        fileName = std::string(threadKey == 0 ? "0 - ERROR - " : "") + "[" + PathGenerator::GetHourAsString(now) +
                   PathGenerator::GetMinutesSecondsAsString(now) + "-" + std::to_string(number) + "]" +
                   functionName + "(" + std::to_string(threadKey) + ").txt";
        if (server->IsWritable()) file.open(server->runningFolder + "/" + fileName, std::ios::out | std::ios::trunc);
        WriteLine(GetHeadLine(0) + "[BEGINLOG]");
    } else {
        first.handler = this;
        first.startTime = GetTime();
        stack.push_back(&first);
    }
}

KelvaronLoggerThreadHandler::~KelvaronLoggerThreadHandler() {
    if (!active || !file.is_open()) return;
    try {
        WriteLine(GetHeadLine(0) + "[ENDLOG]");
        file.close();
        const std::string running = server->runningFolder + "/" + fileName;
        const std::string completed = server->completedFolder + "/" + fileName;
        boost::system::error_code error;
        if (fs::exists(running, error) && !fs::exists(completed, error)) fs::rename(running, completed, error);
    } catch (...) {
        // A log that cannot be finished or moved stays where it is.
    }
}

void KelvaronLoggerThreadHandler::WriteLine(const std::string& text) {
    if (!file.is_open()) return;
    file << text << '\n';
    file.flush();
}

bool KelvaronLoggerThreadHandler::AddToStack(KelvaronLogger& logger, const std::string& message) {
    if (logger.messageOnly) {
        if (stack.empty()) return false;
        if (!logger.functionName.empty() && logger.functionName != stack.back()->functionName) return false;
        LogMessage(message);
        return true;
    }
    if (stack.size() >= kMaxScopeDepth) return false;
    if (!logger.active) return logger.handler == this;
    stack.reserve(kMaxScopeDepth);  // pushing below cannot fail once the stack is registered
    logger.handler = this;
    logger.startTime = GetTime();
    stack.push_back(&logger);
    try {
        std::string text = GetHeadLine(0) + "[BEGIN]" + logger.fileName + " : " + logger.functionName + "(" +
                           std::to_string(logger.line) + ")";
        if (!message.empty()) text += ": " + message;
        WriteLine(text);
    } catch (...) {
        // Out of memory: the line is lost, the scope is kept so that its end pops it.
    }
    return true;
}

bool KelvaronLoggerThreadHandler::PopScope(KelvaronLogger& logger) {
    // Scopes end in the reverse order of their registration; the shared error log may see another order,
    // so this ends exactly the scope of logger.
    const auto found = std::find(stack.rbegin(), stack.rend(), &logger);
    if (found == stack.rend()) return stack.empty();
    const auto position = std::prev(found.base());
    KelvaronLogger* ending = *position;
    if (active) {
        try {
            WriteLine(GetHeadLine(0) + "[END]" + ending->fileName + " : " + ending->functionName + "(" +
                      std::to_string(ending->line) + ") Duration: " + Milliseconds(GetTime() - ending->startTime));
        } catch (...) {
            // Out of memory: the line is lost, the scope still ends.
        }
    }
    stack.erase(position);
    ending->handler = nullptr;
    ending->registered = false;
    return stack.empty();
}

void KelvaronLoggerThreadHandler::RemoveFromStack() {
    if (threadKey == 0) {
        boost::lock_guard<boost::mutex> errorLock(server->errorLogMutex);
        if (!stack.empty() && PopScope(*stack.back())) server->RemoveHandler(threadKey);
        return;
    }
    if (!stack.empty() && PopScope(*stack.back())) server->RemoveHandler(threadKey);
}

void KelvaronLoggerThreadHandler::LogMessage(const std::string& message) {
    if (!active || stack.empty()) return;
    const KelvaronLogger* top = stack.back();
    std::string text = message;
    for (std::size_t position = text.find('\n'); position != std::string::npos;
         position = text.find('\n', position)) {
        const std::string prefix = GetHeadLine(2);
        text.insert(position + 1, prefix);
        position += 1 + prefix.size();
    }
    WriteLine(GetHeadLine(1) + text + " (" + Milliseconds(GetTime() - top->startTime) + ")");
}

std::string KelvaronLoggerThreadHandler::GetHeadLine(int k) {
    const double seconds = (startOffset + GetTime()) / 1000.0;
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "[%15.6f]", seconds);
    const long long blanks = 2 * (static_cast<long long>(stack.size()) + k);
    return std::string(stamp) + std::string(blanks > 0 ? static_cast<std::size_t>(blanks) : 0, ' ');
}

double KelvaronLoggerThreadHandler::GetTime() {
    clock.Stop();
    return clock.GetDuration();
}

// ---------------------------------------------------------------------------------------- KelvaronLoggerServer

std::atomic<int> KelvaronLoggerServer::Level{0};
std::weak_ptr<KelvaronLoggerServer> KelvaronLoggerServer::SingletonInstance;
boost::mutex KelvaronLoggerServer::SingletonInstanceMutex;

std::shared_ptr<KelvaronLoggerServer> KelvaronLoggerServer::Get() noexcept {
    std::shared_ptr<KelvaronLoggerServer> live;
    try {
        boost::lock_guard<boost::mutex> lock(SingletonInstanceMutex);
        live = SingletonInstance.lock();
        if (live) return live;
        live = std::make_shared<KelvaronLoggerServer>();
        SingletonInstance = live;
    } catch (...) {
        return nullptr;  // out of memory: nothing is logged
    }
    // Outside the mutex: the warning's own logger comes back here and finds this run.
    if (!live->IsWritable()) WarnLogTreeUnwritable(live->failure);
    return live;
}

std::shared_ptr<KelvaronLoggerServer> KelvaronLoggerServer::GetIfAlive() noexcept {
    try {
        boost::lock_guard<boost::mutex> lock(SingletonInstanceMutex);
        return SingletonInstance.lock();
    } catch (...) {
        return nullptr;
    }
}

void KelvaronLoggerServer::WarnLogTreeUnwritable(const std::string& reason) noexcept {
    static std::atomic<bool> warned{false};
    if (warned.exchange(true)) return;
    ReportWarning("The log files cannot be written below KelvaronLogFiles (" + reason +
                  "); diagnostics go to the console only.");
}

KelvaronLoggerServer::KelvaronLoggerServer() : handlers(10) {
    clock.Start();
    try {
        internal::ArchivePreviousRuns(PathGenerator::GetAbsolutePath("KelvaronLogFiles"));

        const std::tm now = PathGenerator::GetLocalTime();  // one reading for the run's date and time
        runFolder = PathGenerator::GetAbsolutePath("KelvaronLogFiles/Logs/" + PathGenerator::GetDateAsString(now) +
                                                   "/" + PathGenerator::GetHourAsString(now) +
                                                   PathGenerator::GetMinutesSecondsAsString(now));
        if (!FileManager::FileExists(runFolder)) FileManager::createDirectory(runFolder);
        // Mark the run as live before its sub-folders exist, so that no other process archives it from here on.
        runFolderLock = internal::CreateAndLockFolder(runFolder);
        runningFolder = runFolder + "/RunningThreads";
        completedFolder = runFolder + "/CompletedThreads";
        if (!FileManager::FileExists(runningFolder)) FileManager::createDirectory(runningFolder);
        if (!FileManager::FileExists(completedFolder)) FileManager::createDirectory(completedFolder);
        writable = true;
    } catch (const std::exception& error) {
        failure = error.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (!writable) {
        // A run without a log tree: its loggers keep their scopes and write no file.
        internal::UnlockFolder(runFolderLock);
        runFolderLock = -1;
        runFolder.clear();
        runningFolder.clear();
        completedFolder.clear();
    }
}

KelvaronLoggerServer::~KelvaronLoggerServer() {
    handlers.clear();
    internal::UnlockFolder(runFolderLock);
}

bool KelvaronLoggerServer::Register(KelvaronLogger& logger, const std::string& message) {
    const long long key = internal::CallingThreadKey();
    KelvaronLoggerThreadHandler* handler = nullptr;
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        auto found = handlers.find(key);
        if (found == handlers.end()) {
            if (logger.messageOnly) return false;
            found = handlers.emplace(key, std::make_unique<KelvaronLoggerThreadHandler>(key, this, logger)).first;
        }
        handler = found->second.get();
    }
    // Only this thread uses its own handler, and only this thread can remove it.
    return handler->AddToStack(logger, message);
}

bool KelvaronLoggerServer::RegisterERROR(KelvaronLogger& logger, const std::string& message) {
    const std::string text = message + " SenderThread: " + std::to_string(internal::CallingThreadKey());
    // The shared error log is used by every reporting thread: finding it, using it and removing it all happen
    // under its own lock, so it cannot be removed between being found and being used.
    boost::lock_guard<boost::mutex> errorLock(errorLogMutex);
    KelvaronLoggerThreadHandler* handler = nullptr;
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        auto found = handlers.find(0);
        if (found == handlers.end()) {
            if (logger.messageOnly) return false;
            found = handlers.emplace(0, std::make_unique<KelvaronLoggerThreadHandler>(0, this, logger)).first;
        }
        handler = found->second.get();
    }
    return handler->AddToStack(logger, text);
}

void KelvaronLoggerServer::EndScope(KelvaronLogger& logger) {
    KelvaronLoggerThreadHandler* handler = logger.handler;
    const long long key = handler->GetThreadKey();
    if (key == 0) {
        boost::lock_guard<boost::mutex> errorLock(errorLogMutex);
        if (handler->PopScope(logger)) RemoveHandler(key);
    } else if (handler->PopScope(logger)) {
        RemoveHandler(key);
    }
}

void KelvaronLoggerServer::RemoveHandler(long long threadKey) {
    std::unique_ptr<KelvaronLoggerThreadHandler> ending;
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        auto found = handlers.find(threadKey);
        if (found == handlers.end()) return;
        ending = std::move(found->second);
        handlers.erase(found);
    }
    // Closing and moving the file needs no lock: nothing can reach this handler any more.
}

bool KelvaronLoggerServer::LoadConfig(const std::string& path) noexcept {
    try {
        const std::string file = PathGenerator::GetAbsolutePath(path.empty() ? kDefaultConfigPath : path);
        boost::system::error_code error;
        if (fs::exists(file, error) && !fs::is_directory(file, error)) {
            std::ifstream in(file);
            if (in.is_open()) {
                int level = 0;
                if (!(in >> level)) level = 0;
                KelvaronLogger::SetLevel(level);
                return true;
            }
        }
        std::ofstream out(file, std::ios::out | std::ios::trunc);
        if (out.is_open()) out << "0\n";
    } catch (...) {
        // The level stays as it was.
    }
    return false;
}

}  // namespace kel
