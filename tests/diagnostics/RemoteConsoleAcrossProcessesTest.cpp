// The remote console's sender and receiver talking to each other through the console's own interface alone, in one
// process and across two: the same source runs in the Linux and the Windows build (Winsock), and its roles let a
// Linux and a Windows process talk across the loopback (tests/windows/remote-console-linux.sh).
#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"

#include "ConsoleCapture.h"
#include "KelTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using kel::ConsoleMessage;
using kel::FastDelayedConsole;
using namespace std::chrono_literals;

// Consoles with network threads run until the process ends, so they are kept alive instead of destroyed.
FastDelayedConsole& KeptConsole() {
    static auto* consoles = new std::vector<FastDelayedConsole*>();  // never destroyed: stays reachable
    consoles->push_back(new FastDelayedConsole());
    return *consoles->back();
}

using kel::test::CaptureOutput;

void Say(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

bool Printed(const std::function<std::string()>& printed, const std::string& text,
             std::chrono::milliseconds timeout = 20s) {
    return kel::test::WaitUntil([&] { return printed().find(text) != std::string::npos; }, timeout, 10ms);
}

// A receiving console in local mode, connected to the sender on port of the loopback.
std::function<std::string()> Receive(unsigned short port) {
    FastDelayedConsole& receiver = KeptConsole();
    std::function<std::string()> printed = CaptureOutput(receiver);
    receiver.startLocal();
    receiver.startReceiveFromRemote("127.0.0.1", port);
    return printed;
}

// Sends args[0] as one line to the first viewer of a sending console; says "port N" first, ends on the file "stop".
KEL_TEST_ROLE(remote_console_sender) {
    FastDelayedConsole& sender = KeptConsole();
    sender.startSendToRemote(0);
    Say("port " + std::to_string(sender.GetRemotePort()));
    sender.push(ConsoleMessage(7, 1, 42, args.at(0) + "\n", false));
    return kel::test::WaitUntil([] { return std::ifstream("stop").good(); }, 60s, 10ms) ? 0 : 1;
}

// Receives from the sender on port args[0] until args[1] is printed (says "received"); 1 when it is not within 20 s.
KEL_TEST_ROLE(remote_console_receiver) {
    const std::function<std::string()> printed = Receive(static_cast<unsigned short>(std::stoi(args.at(0))));
    if (!Printed(printed, args.at(1))) return 1;
    Say("received");
    return 0;
}

using RemoteConsoleTest = kel::test::TempDirTest;

// A viewer that leaves (the receiver connects again) is followed by the next, which gets what was sent after.
TEST_F(RemoteConsoleTest, SenderAndReceiverInOneProcessAndTheNextViewerGetsTheStream) {
    FastDelayedConsole& sender = KeptConsole();
    sender.startSendToRemote(0);
    FastDelayedConsole& receiver = KeptConsole();
    const std::function<std::string()> printed = CaptureOutput(receiver);
    receiver.startLocal();
    receiver.startReceiveFromRemote("127.0.0.1", sender.GetRemotePort());
    sender.push(ConsoleMessage(7, 1, 42, "first line\n", false));
    sender.push(ConsoleMessage(7, 1, 42, "long " + std::string(300000, 'x') + "\n", false));
    ASSERT_TRUE(Printed(printed, std::string(300000, 'x') + "\n")) << printed().size() << " bytes printed";
    EXPECT_EQ(printed().find("first line\n"), 0u);

    receiver.startReceiveFromRemote("127.0.0.1", sender.GetRemotePort());
    sender.push(ConsoleMessage(7, 1, 42, "to the next viewer\n", false));
    EXPECT_TRUE(Printed(printed, "to the next viewer\n")) << printed().substr(printed().size() - 100);
}

TEST_F(RemoteConsoleTest, AReceiverGetsTheLinesOfASenderInAnotherProcess) {
    kel::test::PeerProcess peer("remote_console_sender", {"from the sending process"});
    // The port line ends with its line end (a console's first use on Linux prints the terminal type before it).
    ASSERT_TRUE(kel::test::WaitUntil(
        [&] {
            const std::string output = peer.Output();
            const std::size_t at = output.find("port ");
            return at != std::string::npos && output.find('\n', at) != std::string::npos;
        },
        30s))
        << peer.Output();
    const std::string output = peer.Output();
    const unsigned short port = static_cast<unsigned short>(std::stoi(output.substr(output.find("port ") + 5)));
    const std::function<std::string()> printed = Receive(port);
    EXPECT_TRUE(Printed(printed, "from the sending process\n")) << printed();
    std::ofstream("stop").put('x');
    EXPECT_FALSE(peer.Wait(30s).timedOut);
}

TEST_F(RemoteConsoleTest, ASenderReachesAReceiverInAnotherProcess) {
    FastDelayedConsole& sender = KeptConsole();
    sender.startSendToRemote(0);
    sender.push(ConsoleMessage(7, 1, 42, "from the test process\n", false));
    kel::test::PeerProcess peer("remote_console_receiver",
                                {std::to_string(sender.GetRemotePort()), "from the test process"});
    EXPECT_TRUE(peer.WaitForOutput("received", 30s)) << peer.Output();
    const kel::test::ChildResult result = peer.Wait(30s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0);
}

}  // namespace
