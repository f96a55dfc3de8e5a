// A program that reaches the command framework's self-test and the delayed console's remote modes through the
// installed headers and libTavikApi alone: it starts the process-wide console's sender on a port of the system's
// choice, connects a viewer of its own to it, then runs a short self-test on the channel named by its argument
// (the caller reads the printed results). Exits with 0 when the console's part holds, else prints what failed.
//   tavik_selftest_consumer CHANNEL
#include <Common/Diagnostics/DelayedConsole.h>
#include <Common/InterprocessTools/InterprocessCommandTest.h>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::printf("usage: tavik_selftest_consumer CHANNEL\n");
        return 2;
    }
    try {
        kel::FastDelayedConsole* sender = kel::DefaultKelvaronFastDelayedConsole::GetFastDelayedConsole();
        sender->startSendToRemote(0);
        if (sender->GetMode() != kel::FastDelayedConsole::SendToRemote || sender->GetRemotePort() == 0) {
            std::printf("failed: the process-wide console does not listen\n");
            return 1;
        }
        kel::FastDelayedConsole viewer;
        viewer.startReceiveFromRemote("127.0.0.1", sender->GetRemotePort());
    } catch (const std::exception& error) {
        std::printf("failed: the remote console: %s\n", error.what());
        return 1;
    }
    kel::Interprocess::InterprocessCommandTest test(argv[1], 1000, 2, 10);
    return 0;
}
