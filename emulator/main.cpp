// tavik-control-emulator: serves the factory and device channels the library talks to, with synthetic frames,
// on a machine without scanners, one per machine. Options: --help. Ends on "quit", SIGTERM or SIGINT (Windows:
// Ctrl+C, Ctrl+Break, the console closing), removing what it made.
#include "NewTavikAPI/internal/TavikCommandCatalogue.h"
#include "emulator/EmulatorOptions.h"
#include "emulator/EmulatorPlatform.h"
#include "emulator/EmulatorServing.h"
#include "emulator/TavikControlEmulator.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> QuitRequested{false};

// Reads control lines from standard input until quit is asked for (by a line or from outside). End of input only
// stops reading: an emulator started without input keeps serving.
void ReadControlLines(kel::emulator::TavikControlEmulator& emulator) {
    std::string pending;
    bool open = true;
    while (!QuitRequested) {
        if (!open) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kel::emulator::ControlInputWaitMs));
            continue;
        }
        char chunk[512];
        const long long count = kel::emulator::ReadControlInput(chunk, sizeof(chunk));
        if (count == 0) continue;
        if (count < 0) {
            open = false;
            continue;
        }
        pending.append(chunk, static_cast<std::size_t>(count));
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            if (!emulator.HandleControlLine(line)) QuitRequested = true;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    kel::emulator::EmulatorOptions options;
    std::string error;
    if (!kel::emulator::ParseOptions(args, options, error)) {
        std::cerr << "tavik-control-emulator: " << error << "\n" << kel::emulator::Usage();
        return 2;
    }
    if (options.Wanted == kel::emulator::EmulatorOptions::Request::Help) {
        std::cout << kel::emulator::Usage();
        return 0;
    }
    if (options.Wanted == kel::emulator::EmulatorOptions::Request::Version) {
        std::cout << "tavik-control-emulator " << KEL_EMULATOR_VERSION << "\n";
        return 0;
    }

    const std::string channel = kel::api::TavikCommandCatalogue::FactoryChannelName;
    const kel::emulator::ChannelClaim claim = kel::emulator::ClaimChannel(channel, error);
    if (claim != kel::emulator::ChannelClaim::Claimed) {
        std::cerr << "tavik-control-emulator: "
                  << (claim == kel::emulator::ChannelClaim::HeldByAnother
                          ? "another emulator serves the factory channel " + channel + " on this machine" +
                                error + "; stop it first"
                          : "the factory channel " + channel + " cannot be claimed: " + error)
                  << "\n";
        return 1;
    }
    kel::emulator::BeginStopRequestWatch(QuitRequested);

    int status = 0;
    {
        kel::emulator::TavikControlEmulator emulator(options);
        if (emulator.Start()) {
            kel::emulator::LogLine(kel::emulator::ReadyLine(options));
            ReadControlLines(emulator);
        } else {
            std::cerr << "tavik-control-emulator: the factory channel cannot be served\n";
            status = 1;
        }
        emulator.Stop();
    }
    kel::emulator::ReleaseChannelClaim();
    kel::emulator::LogLine("STOPPED");
    kel::emulator::EndStopRequestWatch();
    return status;
}
