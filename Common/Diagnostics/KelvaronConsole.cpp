#include "Common/Diagnostics/KelvaronConsole.h"

#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/PathGenerator.h"
#include "Common/Diagnostics/internal/ConsolePlatform.h"
#include "Common/Diagnostics/internal/LiveFolderLock.h"
#include "Common/Diagnostics/internal/ThreadKey.h"
#include "Common/FileSystemBase/FileManager.h"

#include <boost/thread/locks.hpp>
#include <boost/thread/thread_only.hpp>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>

namespace kel {
namespace {

const char* const kConsoleLogBase = "KelvaronLogFiles/ConsoleOutput";
// Hidden writes gather up to this many bytes before their whole lines are written.
constexpr std::size_t kPendingLogLimit = 8192;
// A line that grows beyond this without its end goes out in pieces rather than growing without bound.
constexpr std::size_t kLongestHeldLine = 64u * 1024 * 1024;

std::string TwoDigits(int value) {
    return (value < 10 ? "0" : "") + std::to_string(value);
}

// Runs step; an exception (only memory exhaustion can raise one here) loses the text instead of reaching the
// caller.
template <class Step>
void Contained(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

// A number as a default-formatted stream writes it.
template <class Number>
std::string StreamText(Number value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

}  // namespace

void DefaultWrite(const std::string& text) { std::cout << text; }
void DefaultWriteLine(const std::string& text) { std::cout << text << std::endl; }
void DefaultUndloLine() { std::cout << "\r"; }

KelvaronConsole::KelvaronConsole() {
    // One reading of the clock names the folder of this run's console log. A folder that cannot be made (an
    // unwritable working directory) leaves the console on screen only; each write tries the log again.
    const std::tm now = PathGenerator::GetLocalTime();
    try {
        logFolder = PathGenerator::GetDateFolderPath(kConsoleLogBase, now) + "/";
    } catch (const std::exception&) {
        logFolder = std::string(kConsoleLogBase) + "/" + PathGenerator::GetYearAsString(now) + "/" +
                    PathGenerator::GetMonthAsString(now) + "/" + PathGenerator::GetDayAsString(now) + "/" +
                    PathGenerator::GetHourAsString(now) + "/" + PathGenerator::GetMinutesSecondsAsString(now) + "/";
    }
    logFolderLock = internal::CreateAndLockFolder(logFolder);
    logFilePath = logFolder + "Log.txt";
    setCallbackFunctions(nullptr, nullptr, nullptr);
    DefaultColor();
}

KelvaronConsole::~KelvaronConsole() {
    // Writes what waits for its line end and closes the log; opens nothing.
    if (logFile != -1) {
        WritePendingLog(true);
        internal::CloseAppendFile(logFile);
    }
    internal::UnlockFolder(logFolderLock);
}

bool KelvaronConsole::LogFileMaintain() noexcept {
    boost::lock_guard<boost::mutex> lock(logMutex);
    return LogFileMaintainLocked();
}

bool KelvaronConsole::LogFileMaintainLocked() {
    if (logFileOpen) return true;
    try {
        if (logFolderLock < 0 || !FileManager::FileExists(logFolder)) {
            internal::UnlockFolder(logFolderLock);
            logFolderLock = internal::CreateAndLockFolder(logFolder);
            if (logFolderLock < 0) return false;
        }
        logFile = internal::OpenForAppending(logFilePath);
        logFileOpen = logFile != -1;
    } catch (const std::exception&) {
        logFileOpen = false;
    }
    return logFileOpen;
}

void KelvaronConsole::AppendToLog(const std::string& text, bool flush) {
    boost::lock_guard<boost::mutex> lock(logMutex);
    if (!LogFileMaintainLocked() || logFile == -1) return;
    pendingLog += text;
    if (flush || pendingLog.size() >= kPendingLogLimit) WritePendingLog(false);
}

void KelvaronConsole::WritePendingLog(bool everything) {
    // Whole lines only, each in one write with those before it, so that a line never meets another process's
    // text in the middle, however long it is. Only a line longer than kLongestHeldLine goes out in pieces.
    std::size_t size = pendingLog.size();
    if (!everything && size < kLongestHeldLine) {
        const std::size_t lastLineEnd = pendingLog.rfind('\n');
        size = lastLineEnd == std::string::npos ? 0 : lastLineEnd + 1;
    }
    if (size == 0) return;
    internal::AppendWhole(logFile, pendingLog.data(), size);  // a failed write loses these lines, nothing else
    pendingLog.erase(0, size);
}

void KelvaronConsole::WriteLogRestAtExit() noexcept {
    std::unique_lock<boost::mutex> lock(logMutex, std::try_to_lock);
    if (lock.owns_lock() && logFile != -1) WritePendingLog(true);
}

void KelvaronConsole::Show(std::string text) {
    unsigned int colour = 7;
    ParseText(text, colour);
    if (!isReady()) return;
    const bool continues = text.empty() || text.back() != '\n';
    DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole()->push(
        ConsoleMessage(internal::ScreenColor(colour), 1, internal::CallingThreadKey(), std::move(text), continues));
}

void KelvaronConsole::Write(std::string text, bool hide) noexcept {
    try {
        AppendToLog(text, !hide);
        if (!hide) Show(std::move(text));
    } catch (...) {
        // Out of memory: the text is lost.
    }
}

void KelvaronConsole::Write(int value, bool hide) noexcept { Contained([&] { Write(std::to_string(value), hide); }); }

void KelvaronConsole::Write(float value, bool hide) noexcept { Contained([&] { Write(StreamText(value), hide); }); }

void KelvaronConsole::Write(double value, bool hide) noexcept { Contained([&] { Write(StreamText(value), hide); }); }

void KelvaronConsole::WriteLine(std::string text, bool hide) noexcept {
    Contained([&] { Write(text + "\n", hide); });
}

void KelvaronConsole::WriteLine(int value, bool hide) noexcept {
    Contained([&] { WriteLine(std::to_string(value), hide); });
}

void KelvaronConsole::WriteLine(float value, bool hide) noexcept {
    Contained([&] { WriteLine(StreamText(value), hide); });
}

void KelvaronConsole::WriteLine(double value, bool hide) noexcept {
    Contained([&] { WriteLine(StreamText(value), hide); });
}

void KelvaronConsole::WriteLine() noexcept { Contained([&] { WriteLine("", false); }); }
void KelvaronConsole::WriteLineHide() noexcept { Contained([&] { WriteLine("", true); }); }

void KelvaronConsole::LogWrite(bool, bool hide) noexcept { Contained([&] { Write(GetTime(), hide); }); }

void KelvaronConsole::LogWriteLine(const std::string& text, bool, bool hide) noexcept {
    Contained([&] {
        // One append keeps the stamp and its line together in the log even while other threads write.
        const std::string stamp = GetTime();
        AppendToLog(stamp + text + "\n", !hide);
        if (hide) return;
        Show(stamp);
        Show(text + "\n");
    });
}

KelvaronConsole& KelvaronConsole::operator<<(std::ostream& (*manipulator)(std::ostream&)) noexcept {
    Contained([&] {
        std::ostringstream stream;
        manipulator(stream);
        Write(stream.str(), false);
    });
    return *this;
}

void KelvaronConsole::FlushLogFile(bool close) noexcept {
    Contained([&] {
        boost::lock_guard<boost::mutex> lock(logMutex);
        if (!LogFileMaintainLocked() || logFile == -1) return;
        WritePendingLog(close);
        if (!close) return;
        internal::CloseAppendFile(logFile);
        logFile = -1;  // logFileOpen stays set: the log is closed for good
    });
}

std::string KelvaronConsole::GetTime() {
    const std::tm now = PathGenerator::GetLocalTime();
    return "[" + TwoDigits(now.tm_hour) + ":" + TwoDigits(now.tm_min) + ":" + TwoDigits(now.tm_sec) + "] ";
}

void KelvaronConsole::ParseText(std::string& text, unsigned int& colour) {
    auto position = text.find("[log]");
    if (position != std::string::npos) {
        if (position != 0) {
            text.replace(position, 5, GetTime());
        } else {
            LogWrite(false, false);
            text.erase(0, 5);
        }
    }
    position = text.find("[col");
    if (position != std::string::npos) {
        const char tabs = position + 4 < text.size() ? text[position + 4] : '0';
        text.erase(position, 6);
        if (tabs > '0') text.insert(0, static_cast<std::size_t>(tabs - '0'), '\t');
    }
    colour = 7;
    ParseAndSetColor(text, colour);
}

bool KelvaronConsole::ParseAndSetColor(std::string& text, unsigned int& colour) {
    colour = 7;
    const auto position = text.find("[rgbi");
    if (position == std::string::npos) return false;
    if (text.size() < position + 5 + 4) return false;
    const char* bits = text.c_str() + position + 5;
    colour = 4u * (bits[0] != '0') + 2u * (bits[1] != '0') + 1u * (bits[2] != '0') + 8u * (bits[3] != '0');
    text.erase(position, 10);
    return true;
}

void KelvaronConsole::addPrefixBeforeEndlineApartEnd(std::string& text, const std::string& prefix) {
    if (text.empty()) return;
    std::string result = prefix;
    for (std::size_t index = 0; index < text.size(); ++index) {
        result += text[index];
        if (text[index] == '\n' && index + 1 < text.size()) result += prefix;
    }
    text = std::move(result);
}

std::string KelvaronConsole::Format(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::string text = internal::FormatText(format, arguments);
    va_end(arguments);
    return text;
}

void KelvaronConsole::HideConsole() noexcept {
    Contained([] { DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole()->HideConsole(); });
}
void KelvaronConsole::ShowConsole() noexcept {
    Contained([] { DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole()->ShowConsole(); });
}

void KelvaronConsole::ForceShowThreadConsole(long long threadId) noexcept {
    Contained([&] {
        if (threadId == 0) threadId = internal::CallingThreadKey();
        DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole()->ForceShowThreadConsole(threadId);
    });
}

void KelvaronConsole::SetOffset(const std::string& prefix) noexcept {
    Contained([&] {
        boost::lock_guard<boost::mutex> lock(offsetMutex);
        DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole()->setThreadParams(
            internal::CallingThreadKey(), prefix, internal::OffsetQueueColor());
    });
}

void KelvaronConsole::setCallbackFunctions(void (*write)(const std::string&),
                                           void (*writeLine)(const std::string&), void (*undoLine)()) {
    writeCallback = write != nullptr ? write : &DefaultWrite;
    writeLineCallback = writeLine != nullptr ? writeLine : &DefaultWriteLine;
    undoLineCallback = undoLine != nullptr ? undoLine : &DefaultUndloLine;
}

bool KelvaronConsole::isReady() {
    return writeCallback != nullptr && writeLineCallback != nullptr && undoLineCallback != nullptr;
}

void KelvaronConsole::UndoLine() {
    if (isReady()) undoLineCallback();
}

void KelvaronConsole::DefaultColor() { internal::ResetTerminalColor(); }

// ----------------------------------------------------------------------------------------------- process-wide

namespace {
std::once_flag consoleOnce;
KelvaronConsole* consoleInstance = nullptr;
}  // namespace

void DefaultKelvaronConsole::InitKelvaronConsole() {
    // Exactly one console, also under concurrent first calls; a construction that throws lets the next caller
    // try again instead of leaving it waiting.
    std::call_once(consoleOnce, [] {
        consoleInstance = new KelvaronConsole();
        std::atexit([] { consoleInstance->WriteLogRestAtExit(); });  // the console itself is never destroyed
    });
}

KelvaronConsole* DefaultKelvaronConsole::GetConsole() {
    InitKelvaronConsole();
    return consoleInstance;
}

// ----------------------------------------------------------------------------------------------- ScopedTimer

ScopedTimer::ScopedTimer(const std::string& name) : name(name) {
    timer.Start();
}

ScopedTimer::~ScopedTimer() {
    timer.Stop();
    try {
        char milliseconds[64];
        std::snprintf(milliseconds, sizeof(milliseconds), "%f", timer.GetDuration());
        const std::string text = name + " took " + milliseconds + " ms";
        *DefaultKelvaronConsole::GetConsole() << "[rgbi0101]" << text << std::endl;
    } catch (...) {
        // A timer must not end its scope with an exception.
    }
}

}  // namespace kel
