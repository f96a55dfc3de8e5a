// tavik-control-emulator: serves the factory and device channels the library talks to, with synthetic frames,
// on a machine without scanners. Options: --help. Ends on "quit", SIGTERM or SIGINT, removing what it made.
#include "emulator/EmulatorOptions.h"
#include "emulator/EmulatorServing.h"
#include "emulator/TavikControlEmulator.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> QuitRequested{false};

// Reads control lines from standard input until quit is asked for (by a line or a signal). End of input only
// stops reading: an emulator started without input keeps serving.
void ReadControlLines(kel::emulator::TavikControlEmulator& emulator) {
    std::string pending;
    bool open = true;
    while (!QuitRequested) {
        pollfd input{STDIN_FILENO, POLLIN, 0};
        if (!open || poll(&input, 1, 100) <= 0) {
            if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        char chunk[512];
        const ssize_t count = read(STDIN_FILENO, chunk, sizeof(chunk));
        if (count <= 0) {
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

    signal(SIGPIPE, SIG_IGN);  // a reader of standard output that went away must not end the emulator
    // The signals are taken by one thread with sigwait, so no handler runs inside the framework's threads.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    std::thread signalWaiter([&signals] {
        int received = 0;
        sigwait(&signals, &received);
        if (received != 0) QuitRequested = true;
    });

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
    kel::emulator::LogLine("STOPPED");
    // Wake the signal thread if no signal came.
    pthread_kill(signalWaiter.native_handle(), SIGTERM);
    signalWaiter.join();
    return status;
}
