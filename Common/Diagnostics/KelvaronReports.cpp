#include "Common/Diagnostics/KelvaronReports.h"

#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronLoggerServer.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"

#include <cstdio>
#include <cstdlib>

namespace kel {
namespace {

// How long a fatal report waits for the printing thread to show what is queued.
const int kFatalFlushTimeoutMs = 2000;

}  // namespace

std::string MakeReportBlock(const std::string& kind, const std::string& message, const std::string& file,
                            const std::string& function, int line) {
    return "[rgbi1001]" + kind + ": " + message + "\nFile: " + file + "\nFunction: " + function +
           "\nLine: " + std::to_string(line) + "\n\n";
}

void OpenTraceScope(KelvaronLogger& logger, const std::string& message, const std::string& file,
                    const std::string& function, int line) noexcept {
    if (!logger.isActive()) return;
    try {
        logger.AddFileName(file);
        logger.AddFunctionName(function);
        logger.AddFileLine(line);
        logger.Register(message, false);
    } catch (...) {
        // Out of memory: the scope is not logged.
    }
}

void ReportWarningAt(const std::string& message, const std::string& file, const std::string& function,
                     int line) noexcept {
    try {
        KelvaronConsole* console = DefaultKelvaronConsole::GetConsole();
        console->LogWriteLine(MakeReportBlock("Warning", message, file, function, line), false, false);
        console->FlushLogFile(false);
        KelvaronLogger logger(5);
        if (logger.isActive()) {
            logger.AddFileName(file);
            logger.AddFunctionName(function);
            logger.AddFileLine(line);
            logger.Register(message, false);
        }
    } catch (...) {
        // Out of memory: a warning is never worth failing the operation that reports it.
    }
}

void ReportExceptionAt(const std::string& message, const std::string& file, const std::string& function,
                       int line) noexcept {
    const std::string block = MakeReportBlock("Exception", message, file, function, line);
    KelvaronConsole* console = DefaultKelvaronConsole::GetConsole();
    std::string stamp;
    try {
        stamp = console->GetTime();
        // Every step below ends its logger at once; holding the run across them keeps all their entries in one
        // run instead of each step archiving the one before.
        const std::shared_ptr<KelvaronLoggerServer> run =
            KelvaronLogger::isEnabled(1) ? KelvaronLoggerServer::Get() : nullptr;
        console->LogWriteLine(block, false, false);
        {
            KelvaronLogger errorLogger(1);
            errorLogger.AddFunctionName(function);
            errorLogger.RegisterERROR(block);
        }
        {
            KelvaronLogger blockLogger(10);
            blockLogger.AddFileName(file);
            blockLogger.AddFunctionName(function);
            blockLogger.AddFileLine(line);
            blockLogger.Register(block, false);
        }
        console->FlushLogFile(true);
        KelvaronLogger logger(1);
        if (logger.isActive()) {
            logger.AddFileName(file);
            logger.AddFunctionName(function);
            logger.AddFileLine(line);
            logger.Register(message, false);
        }
    } catch (...) {
        // The process ends below whatever the logs could take.
    }
    // abort() neither waits for the printing thread nor flushes standard output: let the printing thread show
    // what is queued first, and when nothing prints (or it does not finish in time) write the block to
    // standard error ourselves.
    FastDelayedConsole* screen = DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole();
    const bool shown = internal::FlushDelayedConsole(*screen, kFatalFlushTimeoutMs);
    std::fflush(stdout);
    if (!shown) {
        std::string text = block;
        unsigned int colour = 7;
        console->ParseAndSetColor(text, colour);
        std::fputs((stamp + text + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
    std::abort();
}

}  // namespace kel
