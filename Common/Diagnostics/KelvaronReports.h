// The three report steps of traced operations, each run with the caller's own source location:
//   TraceScope(message)      opens the level-10 scope logger `KelLogger` in the calling scope;
//   ReportWarning(message)   reports a condition the operation survives (console, console log, level-5 entry);
//   ReportException(message) reports a condition it cannot recover from and ends the process with abort().
// Report block: "[rgbi1001]Warning: " (or "Exception: ") + message + "\nFile: " + file + "\nFunction: " +
// function + "\nLine: " + line + "\n\n".
#pragma once

#include "Common/Diagnostics/KelvaronLogger.h"

#include <string>

#ifdef _MSC_VER
#define KEL_FUNCTION_NAME __FUNCTION__
#else
#define KEL_FUNCTION_NAME __func__
#endif

namespace kel {

// The report block of a warning ("Warning") or an exception ("Exception").
std::string MakeReportBlock(const std::string& kind, const std::string& message, const std::string& file,
                            const std::string& function, int line);

// Registers logger (made with level 10 by the caller) as the scope of function at file:line when it is active.
void OpenTraceScope(KelvaronLogger& logger, const std::string& message, const std::string& file,
                    const std::string& function, int line) noexcept;

// Writes the warning block with a time stamp to the console and its log (flushed) and, at level 5, a scope
// carrying message into the calling thread's log. Returns normally, whatever the console log and the log tree
// can take.
void ReportWarningAt(const std::string& message, const std::string& file, const std::string& function,
                     int line) noexcept;

// Writes the exception block to the console, its log, the shared error log (level 1) and the thread's log
// (levels 1 and 10), closes the console log, makes sure the block reached the screen (or standard error), and
// ends the process with abort().
[[noreturn]] void ReportExceptionAt(const std::string& message, const std::string& file,
                                    const std::string& function, int line) noexcept;

}  // namespace kel

#define TraceScopeAt(message, file, function, line)                                  \
    ::kel::KelvaronLogger KelLogger(10);                                             \
    if (KelLogger.isActive()) ::kel::OpenTraceScope(KelLogger, (message), (file), (function), (line)); \
    else (void)0

#define TraceScope(message) TraceScopeAt((message), __FILE__, KEL_FUNCTION_NAME, __LINE__)

#define ReportWarning(message) ::kel::ReportWarningAt((message), __FILE__, KEL_FUNCTION_NAME, __LINE__)

#define ReportException(message) ::kel::ReportExceptionAt((message), __FILE__, KEL_FUNCTION_NAME, __LINE__)
