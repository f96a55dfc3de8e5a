// A small tour of the diagnostics: coloured console lines printed whole through the delayed console from
// several threads, traced scopes written to the log tree at the configured level, a timer and a warning.
//
//   diagnostics_demo [level]   (default: the level in KelvaronLogFiles/LogConfig.txt, 10 when there is none)
#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/KelvaronLogger.h"
#include "Common/Diagnostics/KelvaronReports.h"
#include "Common/Diagnostics/PlatformHelpers.h"

#include <boost/filesystem.hpp>
#include <boost/thread/thread.hpp>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

namespace {

int ChooseLevel(int argc, char** argv) {
    if (argc > 1) return std::atoi(argv[1]);
    if (kel::KelvaronLogger::LoadConfig("")) return kel::KelvaronLogger::GetLevel();
    boost::filesystem::create_directories("KelvaronLogFiles");
    std::ofstream("KelvaronLogFiles/LogConfig.txt") << "10\n";
    kel::KelvaronLogger::LoadConfig("");
    return kel::KelvaronLogger::GetLevel();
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
    const int level = ChooseLevel(argc, argv);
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
