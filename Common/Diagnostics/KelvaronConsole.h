// The process-wide text console. Every text given to it is appended, tags and all, to the run's console log
// "KelvaronLogFiles/ConsoleOutput/YYYY/MM/DD/HH/MMSS/Log.txt"; unless hidden it is cleaned of its inline tags and
// handed to the delayed console, which decides when and whether it reaches the terminal.
//
// The console log is opened for appending and written in whole lines, each batch of lines with one write: a
// second process that starts in the same second, in the same working directory, shares the file, and neither
// loses the other's lines nor cuts them apart. A piece of text without a line end waits in memory for the rest
// of its line (or for the log's closing, or the process's normal end).
//
// Inline tags: "[log]" a time stamp, "[col" + digit + "]" that many leading tabs, "[rgbi" + four characters + "]"
// the colour (each character switches red, green, blue, intensity off with "0" and on with anything else).
#pragma once

#include "Common/Diagnostics/PlatformHelpers.h"

#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <ostream>
#include <sstream>
#include <string>

namespace kel {

// Default screen callbacks: write to standard output; the write-line form adds a newline and flushes; the
// undo-line form writes "\r".
void DefaultWrite(const std::string& text);
void DefaultWriteLine(const std::string& text);
void DefaultUndloLine();

// Reached only through DefaultKelvaronConsole::GetConsole(). No writing operation throws (they are noexcept):
// when the console log cannot be written (for example an unwritable working directory) text still reaches the
// screen, and memory exhaustion only loses text.
class KelvaronConsole {
public:
    KelvaronConsole();
    // Closes the console log. The process-wide console is never destroyed.
    ~KelvaronConsole();
    KelvaronConsole(const KelvaronConsole&) = delete;
    KelvaronConsole& operator=(const KelvaronConsole&) = delete;

    // Appends text to the console log; unless hide, flushes its whole lines and hands the cleaned text to the
    // delayed console as one message (closing its sentence when the text ends with "\n").
    void Write(std::string text, bool hide) noexcept;
    void Write(int value, bool hide) noexcept;
    void Write(float value, bool hide) noexcept;
    void Write(double value, bool hide) noexcept;
    // Write(text + "\n", hide).
    void WriteLine(std::string text, bool hide) noexcept;
    void WriteLine(int value, bool hide) noexcept;
    void WriteLine(float value, bool hide) noexcept;
    void WriteLine(double value, bool hide) noexcept;
    void WriteLine() noexcept;
    void WriteLineHide() noexcept;
    // Write(GetTime(), hide).
    void LogWrite(bool unused, bool hide) noexcept;
    // The time stamp, then text and a line end: "[HH:MM:SS] text\n" in the console log, one sentence on screen.
    void LogWriteLine(const std::string& text, bool unused, bool hide) noexcept;

    template <class T>
    KelvaronConsole& operator<<(const T& value) noexcept {
        try {
            std::ostringstream stream;
            stream << value;
            Write(stream.str(), false);
        } catch (...) {
            // Out of memory: the text is lost.
        }
        return *this;
    }
    KelvaronConsole& operator<<(std::ostream& (*manipulator)(std::ostream&)) noexcept;

    // Writes the console log's whole lines; with close, writes the rest too and closes it for good (later appends
    // are dropped, the screen still gets the text).
    void FlushLogFile(bool close) noexcept;

    // "[HH:MM:SS] " of the current local time.
    std::string GetTime();
    // Removes the first "[log]", "[col?]" and "[rgbi????]" tags from text (see above) and yields the colour.
    void ParseText(std::string& text, unsigned int& colour);
    // Removes the first colour tag and yields its colour; false (colour 7, text unchanged) when there is none.
    bool ParseAndSetColor(std::string& text, unsigned int& colour);
    // prefix before the text and after every "\n" that is not the last character.
    void addPrefixBeforeEndlineApartEnd(std::string& text, const std::string& prefix);
    std::string ToString(const std::string& text) { return text; }
    // Fills the first "#" of format with value, then the next "#" with the next argument, and so on.
    template <class T, class... Args>
    std::string ToString(const std::string& format, const T& value, Args... args) {
        const auto position = format.find('#');
        if (position == std::string::npos) return format;
        std::ostringstream stream;
        stream << value;
        std::string result = format;
        result.replace(position, 1, stream.str());
        return ToString(result, args...);
    }
    // printf-style formatting; "" for a null format.
    std::string Format(const char* format, ...);

    void HideConsole() noexcept;
    void ShowConsole() noexcept;
    // Messages of this thread print while hidden; 0 means the calling thread.
    void ForceShowThreadConsole(long long threadId) noexcept;
    // The calling thread's sentences are printed behind prefix.
    void SetOffset(const std::string& prefix) noexcept;

    // Stores the screen callbacks; a null argument stores the default.
    void setCallbackFunctions(void (*write)(const std::string&), void (*writeLine)(const std::string&),
                              void (*undoLine)());
    bool isReady();
    void UndoLine();
    void DefaultColor();
    // Opens the console log when needed (creating its folder again if it disappeared); true when it is open.
    // Never throws.
    bool LogFileMaintain() noexcept;

    // Full path of the console log.
    const std::string& GetLogFilePath() const { return logFilePath; }

private:
    friend class DefaultKelvaronConsole;
    bool LogFileMaintainLocked();
    // At the process's normal end: writes what still waits for its line end, unless another thread holds the
    // log (never waits).
    void WriteLogRestAtExit() noexcept;
    // Appends text to the console log (writing its whole lines when flush is set); the log's lock is held only
    // here.
    void AppendToLog(const std::string& text, bool flush);
    // Writes the whole lines of pendingLog with one write (all of it with everything); logMutex held.
    void WritePendingLog(bool everything);
    // Cleans text of its tags and hands it to the delayed console as one message.
    void Show(std::string text);

    boost::mutex offsetMutex;
    bool logFileOpen = false;
    std::string logFilePath;
    std::string logFolder;
    void (*writeCallback)(const std::string&) = nullptr;
    void (*writeLineCallback)(const std::string&) = nullptr;
    void (*undoLineCallback)() = nullptr;
    std::intptr_t logFile = -1;  // open for appending; -1 before it is opened and after it is closed for good
    std::string pendingLog;      // appended, not yet written: the open end of a line, or lines of hidden writes
    boost::mutex logMutex;       // serialises opening, appending to, flushing and closing the console log
    std::intptr_t logFolderLock = -1;  // mark on logFolder that keeps log archiving away from it
};

// Process-wide console, created on first use and never destroyed.
class DefaultKelvaronConsole {
public:
    // The console; never fails.
    static KelvaronConsole* GetConsole();
    static void InitKelvaronConsole();
};

// Prints "[name] took [ms] ms" in green through the console when it ends.
class ScopedTimer {
public:
    explicit ScopedTimer(const std::string& name);
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

private:
    std::string name;
    CDuration timer;
};

}  // namespace kel
