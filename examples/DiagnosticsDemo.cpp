// A small tour of the diagnostics: coloured console lines printed whole through the delayed console from
// several threads, traced scopes written to the log tree at the configured level, a timer and a warning.
//
//   diagnostics_demo [level]   (default: the level in KelvaronLogFiles/LogConfig.txt, 10 when there is none)
//
// The demo never writes LogConfig.txt: that file sets the level of every program of this library that runs in
// the same working directory, so the demo's own choice of 10 holds for its run only.
#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PlatformHelpers.h"
#include "ExampleCommandLine.h"

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <string>

namespace {

const char* const Usage =
    "usage: diagnostics_demo [LEVEL]\n"
    "  Prints coloured lines from several threads through the delayed console and writes traced scopes to the\n"
    "  log tree KelvaronLogFiles/ in the working directory, at LEVEL (a whole number, 0 for none; default: the\n"
    "  level in KelvaronLogFiles/LogConfig.txt, else 10 for this run only).\n"
    "  --version  print the program's version and exit\n"
    "  --help     print this text and exit\n";

constexpr int DefaultLevel = 10;

// The level asked for, or false when the text is not one.
bool ParseLevel(const std::string& text, int& level) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (errno != 0 || value > std::numeric_limits<int>::max()) return false;
    level = static_cast<int>(value);
    return true;
}

// The configuration file, when there is one; it is not made (reading a missing one in an existing log folder
// makes it with level 0, as every program of the library does).
int ConfiguredOrDefaultLevel() {
    if (boost::filesystem::exists("KelvaronLogFiles/LogConfig.txt") && kel::KelvaronLogger::LoadConfig(""))
        return kel::KelvaronLogger::GetLevel();
    return DefaultLevel;
}

int Measure(int worker, int step) {
    TraceScope("step " + std::to_string(step));
    Sleep(5 * (worker + 1));
    KelLogger.LogMessage("measured " + std::to_string(step * 10 + worker));
    return step * 10 + worker;
}

void Worker(int worker) {
    TraceScope("");
    kel::KelvaronConsole& console = *kel::DefaultKelvaronConsole::GetConsole();
    console.SetOffset("[worker " + std::to_string(worker) + "] ");
    for (int step = 0; step < 3; ++step) {
        const int value = Measure(worker, step);
        // One sentence in three pieces: printed whole, never mixed with another thread's line.
        console << "[rgbi0011]step " << step << " gave " << value << std::endl;
    }
    console.LogWriteLine("[rgbi0101]done", false, false);
}

}  // namespace

int main(int argc, char** argv) {
    const kel::examples::CommandLine line = kel::examples::ReadCommandLine(argc, argv, "diagnostics_demo", Usage, 1);
    if (line.ExitStatus >= 0) return line.ExitStatus;
    int level = 0;
    if (line.Operands.empty()) {
        level = ConfiguredOrDefaultLevel();
    } else if (!ParseLevel(line.Operands[0], level)) {
        std::cerr << "diagnostics_demo: the level is a whole number, got '" << line.Operands[0] << "'\n"
                  << Usage;
        return 2;
    }
    kel::KelvaronLogger::SetLevel(level);
    kel::FastDelayConsoleInit();
    kel::KelvaronConsole& console = *kel::DefaultKelvaronConsole::GetConsole();

    {
        TraceScope("demo");
        kel::ScopedTimer timer("demo");
        console.LogWriteLine("[rgbi1101]Diagnostics demo, log level " + std::to_string(level), false, false);
        boost::thread_group workers;
        for (int worker = 0; worker < 3; ++worker) workers.create_thread([worker] { Worker(worker); });
        workers.join_all();
        ReportWarning("this is what a warning looks like");
    }

    Sleep(300);  // let the printing thread show what is queued
    std::cout << "\nConsole log: " << console.GetLogFilePath() << "\nLog tree (KelvaronLogFiles):\n";
    if (boost::filesystem::exists("KelvaronLogFiles")) {
        for (boost::filesystem::recursive_directory_iterator entry("KelvaronLogFiles"), end; entry != end; ++entry) {
            if (boost::filesystem::is_regular_file(entry->status())) std::cout << "  " << entry->path().string() << "\n";
        }
    }
    std::cout.flush();
    return 0;
}
