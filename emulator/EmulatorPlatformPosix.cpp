#include "emulator/EmulatorPlatform.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace kel {
namespace emulator {

namespace {

sigset_t StopSignals;
std::thread SignalWaiter;

}  // namespace

void BeginStopRequestWatch(std::atomic<bool>& quit)
{
    signal(SIGPIPE, SIG_IGN);  // a reader of standard output that went away must not end the emulator
    // The signals are taken by one thread with sigwait, so no handler runs inside the framework's threads: they
    // are blocked here, before those threads start, and so in all of them.
    sigemptyset(&StopSignals);
    sigaddset(&StopSignals, SIGTERM);
    sigaddset(&StopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &StopSignals, nullptr);
    SignalWaiter = std::thread([&quit] {
        int received = 0;
        sigwait(&StopSignals, &received);
        if (received != 0) quit = true;
    });
}

void EndStopRequestWatch()
{
    // Wakes the signal thread if no signal came.
    pthread_kill(SignalWaiter.native_handle(), SIGTERM);
    SignalWaiter.join();
}

long long ReadControlInput(char* chunk, std::size_t size)
{
    pollfd input{STDIN_FILENO, POLLIN, 0};
    if (poll(&input, 1, ControlInputWaitMs) <= 0) return 0;
    const ssize_t count = read(STDIN_FILENO, chunk, size);
    return count > 0 ? count : -1;
}

}  // namespace emulator
}  // namespace kel
