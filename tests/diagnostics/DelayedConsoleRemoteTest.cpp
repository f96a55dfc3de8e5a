// Remote modes of the delayed console, checked against raw POSIX socket peers on the loopback address, so that a
// fault in the frame layout cannot cancel itself out between the library's own sender and receiver.
#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"

#include <boost/thread/lock_guard.hpp>

#include "ConsoleCapture.h"
#include "KelTestSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/system_error.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using kel::ConsoleMessage;
using kel::FastDelayedConsole;

namespace {

constexpr int kTimeoutMs = 5000;

// Consoles with network threads run until the process ends, so tests keep them alive instead of destroying them.
FastDelayedConsole& NewConsole() {
    static auto* consoles = new std::vector<FastDelayedConsole*>();  // never destroyed: stays reachable
    consoles->push_back(new FastDelayedConsole());
    return *consoles->back();
}

// The remote console frame as this test spells it: little-endian, offsets 0 (length), 4 (colour), 5 (importance),
// 6 (thread id), 14 (text).
std::string Frame(std::uint32_t length, unsigned char color, unsigned char importance, std::uint64_t threadId,
                  const std::string& text) {
    std::string bytes(14, '\0');
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(length >> (8 * i));
    bytes[4] = static_cast<char>(color);
    bytes[5] = static_cast<char>(importance);
    for (int i = 0; i < 8; ++i) bytes[6 + i] = static_cast<char>(threadId >> (8 * i));
    return bytes + text;
}

std::string Frame(unsigned char color, unsigned char importance, std::uint64_t threadId, const std::string& text) {
    return Frame(static_cast<std::uint32_t>(10 + text.size()), color, importance, threadId, text);
}

std::string LengthField(std::uint32_t length) { return Frame(length, 0, 0, 0, "").substr(0, 4); }

// One end of a TCP connection, closed on destruction.
class RawConnection {
public:
    explicit RawConnection(int descriptor = -1) : fd(descriptor) {}
    ~RawConnection() { Close(); }
    RawConnection(RawConnection&& other) noexcept : fd(other.fd) { other.fd = -1; }
    RawConnection& operator=(RawConnection&& other) noexcept {
        Close();
        fd = other.fd;
        other.fd = -1;
        return *this;
    }

    static RawConnection ConnectTo(unsigned short port, int family = AF_INET) {
        const int descriptor = ::socket(family, SOCK_STREAM, 0);
        RawConnection connection(descriptor);
        sockaddr_storage address = Loopback(family, port);
        const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), size) != 0) connection.Close();
        return connection;
    }

    static sockaddr_storage Loopback(int family, unsigned short port) {
        sockaddr_storage storage{};
        if (family == AF_INET) {
            auto* in = reinterpret_cast<sockaddr_in*>(&storage);
            in->sin_family = AF_INET;
            in->sin_port = htons(port);
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        } else {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(port);
            in6->sin6_addr = in6addr_loopback;
        }
        return storage;
    }

    bool IsOpen() const { return fd >= 0; }

    bool Send(const std::string& bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return false;
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Exactly count bytes, or fewer when the peer closed or the time ran out.
    std::string Receive(std::size_t count, int timeoutMs = kTimeoutMs) const {
        std::string bytes;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (bytes.size() < count) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd watched{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) break;
            char buffer[65536];
            const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    // True when nothing arrives within ms.
    bool Silent(int ms) const {
        pollfd watched{fd, POLLIN, 0};
        return ::poll(&watched, 1, ms) == 0;
    }

    // True when the peer closes the connection within the timeout (what it still sends is read and dropped).
    bool ClosedByPeer(int timeoutMs = kTimeoutMs) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                    std::chrono::steady_clock::now());
            pollfd watched{fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&watched, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[4096];
            if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return true;
        }
    }

    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fd;
};

// A listening socket on the loopback address with a port chosen by the system.
class RawListener {
public:
    explicit RawListener(int family = AF_INET) : fd(::socket(family, SOCK_STREAM, 0)) {
        sockaddr_storage address = RawConnection::Loopback(family, 0);
        const socklen_t size = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd, 4) != 0) {
            Close();
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&address)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&address)->sin6_port);
    }
    ~RawListener() { Close(); }

    bool IsOpen() const { return fd >= 0; }
    unsigned short Port() const { return port; }

    RawConnection Accept(int timeoutMs = kTimeoutMs) const {
        pollfd watched{fd, POLLIN, 0};
        if (::poll(&watched, 1, timeoutMs) <= 0) return RawConnection();
        return RawConnection(::accept(fd, nullptr, nullptr));
    }

    void Close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }

private:
    int fd;
    unsigned short port = 0;
};

constexpr std::uint64_t kThreadKey = 0x0102030405060708ULL;

using kel::test::CaptureOutput;

class DelayedConsoleRemoteTest : public kel::test::TempDirTest {
protected:
    // A console sending to a viewer that is already connected.
    FastDelayedConsole& SendingConsole(RawConnection& viewer) {
        FastDelayedConsole& console = NewConsole();
        console.startSendToRemote(0);
        viewer = RawConnection::ConnectTo(console.GetRemotePort());
        EXPECT_TRUE(viewer.IsOpen());
        return console;
    }
};

TEST_F(DelayedConsoleRemoteTest, FramesAreByteExactAndNothingIsFiltered) {
    RawConnection viewer;
    FastDelayedConsole& console = SendingConsole(viewer);
    ASSERT_NE(console.GetRemotePort(), 0);

    console.push(ConsoleMessage(12, 1, static_cast<long long>(kThreadKey), "OK\n", false));
    const std::string expected("\x0d\x00\x00\x00\x0c\x01\x08\x07\x06\x05\x04\x03\x02\x01OK\n", 17);
    EXPECT_EQ(viewer.Receive(17), expected);

    console.push(ConsoleMessage(7, 1, 42, "", false));
    EXPECT_EQ(viewer.Receive(14), Frame(10, 7, 1, 42, ""));

    // No threshold, hiding or forced thread applies to what is sent; only the colour's low byte travels.
    console.setImportanceThreshold(0);
    console.HideConsole();
    console.ForceShowThreadConsole(5);
    console.push(ConsoleMessage(0x1ff, 200, 42, "hidden", false));
    EXPECT_EQ(viewer.Receive(20), Frame(0xff, 200, 42, "hidden"));

    // A sentence of three pieces becomes three frames.
    console.push(ConsoleMessage(1, 1, 42, "a", true));
    console.push(ConsoleMessage(2, 1, 42, "b", true));
    console.push(ConsoleMessage(3, 1, 42, "c\n", false));
    EXPECT_EQ(viewer.Receive(15 + 15 + 16), Frame(1, 1, 42, "a") + Frame(2, 1, 42, "b") + Frame(3, 1, 42, "c\n"));
    EXPECT_TRUE(viewer.Silent(50));
}

TEST_F(DelayedConsoleRemoteTest, SentencesClosedBeforeTheViewerConnectsAreSentAfterTheAccept) {
    FastDelayedConsole& console = NewConsole();
    console.startSendToRemote(0);
    console.push(ConsoleMessage(7, 1, 42, "one\n", false));
    console.push(ConsoleMessage(7, 1, 42, "two\n", false));
    console.push(ConsoleMessage(7, 1, 42, "open", true));  // never closed, never sent

    RawConnection viewer = RawConnection::ConnectTo(console.GetRemotePort());
    ASSERT_TRUE(viewer.IsOpen());
    EXPECT_EQ(viewer.Receive(36), Frame(7, 1, 42, "one\n") + Frame(7, 1, 42, "two\n"));
    EXPECT_TRUE(viewer.Silent(100));
}

TEST_F(DelayedConsoleRemoteTest, ViewerLeavingDoesNotEndTheSenderAndTheNextViewerGetsTheStream) {
    RawConnection first;
    FastDelayedConsole& console = SendingConsole(first);
    console.push(ConsoleMessage(7, 1, 42, "A", false));
    ASSERT_EQ(first.Receive(15), Frame(7, 1, 42, "A"));

    // A second viewer waits unserved while the first is served.
    RawConnection second = RawConnection::ConnectTo(console.GetRemotePort());
    ASSERT_TRUE(second.IsOpen());
    console.push(ConsoleMessage(7, 1, 42, "B", false));
    EXPECT_EQ(first.Receive(15), Frame(7, 1, 42, "B"));
    EXPECT_TRUE(second.Silent(200));

    first.Close();
    console.push(ConsoleMessage(7, 1, 42, "C", false));
    console.push(ConsoleMessage(7, 1, 42, "D", false));
    EXPECT_EQ(second.Receive(30), Frame(7, 1, 42, "C") + Frame(7, 1, 42, "D"));

    // And a third after the second, with sentences closed while nobody watched.
    second.Close();
    console.push(ConsoleMessage(7, 1, 42, "E", false));
    RawConnection third = RawConnection::ConnectTo(console.GetRemotePort());
    ASSERT_TRUE(third.IsOpen());
    console.push(ConsoleMessage(7, 1, 42, "F", false));
    EXPECT_EQ(third.Receive(30), Frame(7, 1, 42, "E") + Frame(7, 1, 42, "F"));
}

TEST_F(DelayedConsoleRemoteTest, StartFailuresLeaveTheModeSet) {
    FastDelayedConsole& console = NewConsole();
    console.startSendToRemote(0);
    EXPECT_EQ(console.GetMode(), FastDelayedConsole::SendToRemote);
    try {
        console.startSendToRemote(0);
        ADD_FAILURE() << "second start succeeded";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "starting FastDelayedConsole more than once");
    }
    EXPECT_THROW(console.startLocal(), std::runtime_error);

    // A port that is taken: the bind error reaches the caller and the mode stays set.
    RawListener taken;
    ASSERT_TRUE(taken.IsOpen());
    FastDelayedConsole& blocked = NewConsole();
    try {
        blocked.startSendToRemote(taken.Port());
        ADD_FAILURE() << "bind to a taken port succeeded";
    } catch (const boost::system::system_error& error) {
        EXPECT_NE(std::string(error.what()).find("bind"), std::string::npos) << error.what();
    }
    EXPECT_EQ(blocked.GetMode(), FastDelayedConsole::SendToRemote);
    EXPECT_THROW(blocked.startSendToRemote(0), std::runtime_error);
}

// Local addresses (as /proc/net/tcp spells them, e.g. "0100007F" for 127.0.0.1) of the IPv4 sockets listening on
// port.
std::vector<std::string> ListeningAddresses(unsigned short port) {
    char portText[8];
    std::snprintf(portText, sizeof portText, ":%04X", port);
    std::vector<std::string> addresses;
    std::istringstream table(kel::test::ReadFile("/proc/net/tcp"));
    std::string line;
    std::getline(table, line);  // header
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        if (state == "0A" && local.size() == 13 && local.substr(8) == portText) addresses.push_back(local.substr(0, 8));
    }
    return addresses;
}

TEST_F(DelayedConsoleRemoteTest, ListensOnTheLoopbackAddressByDefault) {
    FastDelayedConsole& console = NewConsole();
    console.startSendToRemote(0);
    EXPECT_EQ(ListeningAddresses(console.GetRemotePort()), std::vector<std::string>{"0100007F"});
}

TEST_F(DelayedConsoleRemoteTest, AnExplicitAddressIsListenedOn) {
    RawListener probe(AF_INET6);
    if (!probe.IsOpen()) GTEST_SKIP() << "no IPv6 loopback";
    probe.Close();
    FastDelayedConsole& console = NewConsole();
    console.startSendToRemote(0, "::1");
    RawConnection viewer = RawConnection::ConnectTo(console.GetRemotePort(), AF_INET6);
    ASSERT_TRUE(viewer.IsOpen());
    console.push(ConsoleMessage(7, 1, 42, "v6", false));
    EXPECT_EQ(viewer.Receive(16), Frame(7, 1, 42, "v6"));
}

// A console that receives from a raw sender and relays what it receives to a raw viewer.
class RelayTest : public DelayedConsoleRemoteTest {
protected:
    void SetUp() override {
        DelayedConsoleRemoteTest::SetUp();
        relay = &SendingConsole(viewer);
    }

    // Connects the relay to a new raw sender and returns the sender's end.
    RawConnection ConnectSender() {
        RawListener listener;
        EXPECT_TRUE(listener.IsOpen());
        relay->startReceiveFromRemote("127.0.0.1", listener.Port());
        RawConnection sender = listener.Accept();
        EXPECT_TRUE(sender.IsOpen());
        return sender;
    }

    RawConnection viewer;
    FastDelayedConsole* relay = nullptr;
};

TEST_F(RelayTest, ReceivedFramesBecomeClosedSentencesOfTheirThread) {
    RawConnection sender = ConnectSender();
    const std::string frames = Frame(0x8c, 3, 77, "piece one ") + Frame(0x0c, 1, 77, "piece two\n") +
                               Frame(7, 0, 78, "") + Frame(7, 1, kThreadKey, std::string(1000, 'x'));
    ASSERT_TRUE(sender.Send(frames));
    EXPECT_EQ(viewer.Receive(frames.size()), frames);
}

TEST_F(RelayTest, ControlCharactersOtherThanNewlineAndTabAreEscaped) {
    RawConnection sender = ConnectSender();
    ASSERT_TRUE(sender.Send(Frame(7, 1, 77, std::string("\x1b[31mred\x07\tok\r\x7f\0end\n", 19))));
    const std::string text = "\\x1B[31mred\\x07\tok\\x0D\\x7F\\x00end\n";
    EXPECT_EQ(viewer.Receive(14 + text.size()), Frame(7, 1, 77, text));
}

TEST_F(RelayTest, BadFramesEndOnlyTheirConnection) {
    struct BadFrame {
        const char* name;
        std::string bytes;
    };
    const std::vector<BadFrame> cases = {
        {"length 3", LengthField(3) + "abc"},
        {"length 0", LengthField(0)},
        {"length 9", LengthField(9) + std::string(9, 'z')},
        {"length 0xFFFFFFFF", LengthField(0xFFFFFFFFu) + std::string(64, 'z')},
        {"length above 1 MiB", LengthField(1024 * 1024 + 1)},
        {"body cut short", LengthField(20) + "short"},
        {"length field cut short", std::string("\x05\x00", 2)},
    };
    for (const BadFrame& bad : cases) {
        SCOPED_TRACE(bad.name);
        RawConnection sender = ConnectSender();
        ASSERT_TRUE(sender.Send(Frame(7, 1, 77, std::string("before ") + bad.name)));
        ASSERT_TRUE(sender.Send(bad.bytes));
        if (std::string(bad.name).find("cut short") != std::string::npos) {
            sender.Close();  // the receiver waits for the rest until the sender goes
        } else {
            EXPECT_TRUE(sender.ClosedByPeer());
        }
        const std::string expected = Frame(7, 1, 77, std::string("before ") + bad.name);
        EXPECT_EQ(viewer.Receive(expected.size()), expected);
    }

    // The largest frame is taken, and the console keeps serving new connections and its own producers.
    RawConnection sender = ConnectSender();
    const std::string largest = Frame(7, 1, 77, std::string(1024 * 1024 - 10, 'L'));
    ASSERT_TRUE(sender.Send(largest));
    EXPECT_EQ(viewer.Receive(largest.size()), largest);
    relay->push(ConsoleMessage(7, 1, 42, "local\n", false));
    EXPECT_EQ(viewer.Receive(20), Frame(7, 1, 42, "local\n"));
}

TEST_F(RelayTest, ASecondReceiveEndsTheFirstConnection) {
    RawConnection first = ConnectSender();
    ASSERT_TRUE(first.Send(Frame(7, 1, 77, "first")));
    EXPECT_EQ(viewer.Receive(19), Frame(7, 1, 77, "first"));

    RawConnection second = ConnectSender();
    EXPECT_TRUE(first.ClosedByPeer());
    ASSERT_TRUE(second.Send(Frame(7, 1, 77, "second")));
    EXPECT_EQ(viewer.Receive(20), Frame(7, 1, 77, "second"));
}

TEST_F(DelayedConsoleRemoteTest, DestroyingAReceivingConsoleEndsItsConnectionFirst) {
    // The reading thread pushes into the console's queues: it must be gone before they are.
    RawListener listener;
    ASSERT_TRUE(listener.IsOpen());
    auto* console = new FastDelayedConsole();
    console->startReceiveFromRemote("127.0.0.1", listener.Port());
    RawConnection sender = listener.Accept();
    ASSERT_TRUE(sender.IsOpen());
    std::atomic<bool> sending{true};
    std::thread flood([&] {
        const std::string frames = Frame(7, 1, 77, "a\n") + Frame(7, 1, 78, "b\n") + Frame(7, 1, 79, "c\n");
        while (sending.load() && sender.Send(frames)) {
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    delete console;
    EXPECT_TRUE(sender.ClosedByPeer());
    sending.store(false);
    flood.join();
}

TEST_F(DelayedConsoleRemoteTest, TextLongerThanAFrameGoesInFramesOfTheLargestSize) {
    RawConnection viewer;
    FastDelayedConsole& console = SendingConsole(viewer);
    const std::size_t piece = 1024 * 1024 - 10;
    const std::string text = std::string(piece, 'a') + std::string(piece, 'b') + "tail\n";
    console.push(ConsoleMessage(7, 1, 42, text, false));
    const std::string frames = Frame(7, 1, 42, std::string(piece, 'a')) + Frame(7, 1, 42, std::string(piece, 'b')) +
                               Frame(7, 1, 42, "tail\n");
    EXPECT_TRUE(viewer.Receive(frames.size()) == frames);

    // A text of whole pieces ends with its last piece.
    console.push(ConsoleMessage(7, 1, 42, std::string(2 * piece, 'c'), false));
    const std::string whole = Frame(7, 1, 42, std::string(piece, 'c')) + Frame(7, 1, 42, std::string(piece, 'c'));
    EXPECT_TRUE(viewer.Receive(whole.size()) == whole);
    EXPECT_TRUE(viewer.Silent(50));
}

TEST_F(DelayedConsoleRemoteTest, OurReceiverGetsALineOfTwoMebibytesAndWhatFollowsFromOurSender) {
    FastDelayedConsole& sender = NewConsole();
    sender.startSendToRemote(0);

    FastDelayedConsole& receiver = NewConsole();
    const std::function<std::string()> printed = CaptureOutput(receiver);
    receiver.startLocal();
    receiver.startReceiveFromRemote("127.0.0.1", sender.GetRemotePort());

    std::string line(2 * 1024 * 1024, 'x');
    line.back() = '\n';
    sender.push(ConsoleMessage(7, 1, 42, line, false));
    sender.push(ConsoleMessage(7, 1, 42, "after the long line\n", false));
    const std::string expected = line + "after the long line\n";
    EXPECT_TRUE(kel::test::WaitUntil([&] { return printed().size() >= expected.size(); }, std::chrono::seconds(10)))
        << printed().size() << " bytes printed";
    EXPECT_TRUE(printed() == expected);
}

TEST_F(DelayedConsoleRemoteTest, ReceiverAcceptsLoopbackLiteralsAndRefusesHostNames) {
    FastDelayedConsole& console = NewConsole();
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"localhost", "Invalid argument; localhost is not valid ip address"},
        {"127.0.0.256", "Invalid argument; 127.0.0.256 is not valid ip address"},
        {"", "Invalid argument;  is not valid ip address"},
    };
    for (const auto& address : refused) {
        try {
            console.startReceiveFromRemote(address.first, 1);
            ADD_FAILURE() << address.first << " was accepted";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), address.second);
        }
    }

    RawListener v4;
    ASSERT_TRUE(v4.IsOpen());
    console.startReceiveFromRemote("127.0.0.1", v4.Port());
    EXPECT_TRUE(v4.Accept().IsOpen());

    RawListener v6(AF_INET6);
    if (v6.IsOpen()) {
        console.startReceiveFromRemote("::1", v6.Port());
        EXPECT_TRUE(v6.Accept().IsOpen());
    }

    // Nobody listens on a port that was just released.
    unsigned short closedPort = 0;
    {
        RawListener released;
        closedPort = released.Port();
    }
    try {
        console.startReceiveFromRemote("127.0.0.1", closedPort);
        ADD_FAILURE() << "connected to a closed port";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "cannot connect");
    }
}

TEST_F(DelayedConsoleRemoteTest, LocalModePrintsReceivedTextWithoutRawControlCharacters) {
    FastDelayedConsole& console = NewConsole();
    const std::function<std::string()> printed = CaptureOutput(console);
    console.startLocal();

    RawListener listener;
    ASSERT_TRUE(listener.IsOpen());
    console.startReceiveFromRemote("127.0.0.1", listener.Port());
    RawConnection sender = listener.Accept();
    ASSERT_TRUE(sender.Send(Frame(7, 1, 77, "\x1b]0;title\x07hello\n")));
    const std::string expected = "\\x1B]0;title\\x07hello\n";
    EXPECT_TRUE(kel::test::WaitUntil([&] { return printed().find(expected) != std::string::npos; }))
        << printed();
    EXPECT_EQ(printed().find('\x1b'), std::string::npos);
}

}  // namespace

namespace {

// Sends count frames of the largest size a receiver takes (1 MiB with its header), text filled with fill.
bool SendLargestFrames(const RawConnection& sender, int count, long long threadId) {
    const std::string text(1024 * 1024 - 10, 'q');
    for (int i = 0; i < count; ++i)
        if (!sender.Send(Frame(7, 1, static_cast<std::uint64_t>(threadId), text))) return false;
    return true;
}

}  // namespace

TEST_F(DelayedConsoleRemoteTest, ReceiverWithoutAModeHoldsABoundedBacklogInBytes) {
    FastDelayedConsole& console = NewConsole();  // no mode: nothing prints, everything received is held
    RawListener listener;
    ASSERT_TRUE(listener.IsOpen());
    console.startReceiveFromRemote("127.0.0.1", listener.Port());
    RawConnection sender = listener.Accept();
    ASSERT_TRUE(sender.IsOpen());

    const int frames = 32;
    ASSERT_TRUE(SendLargestFrames(sender, frames, 9999));  // no queue of that id: the shared queue holds them
    FastDelayedConsole::Internals& state = kel::internal::DelayedConsoleAccess::of(console);
    const std::shared_ptr<FastDelayedConsole::ThreadConsoleManager> shared = state.threadQueues.at(-1);
    auto heldAndDropped = [&] {
        boost::lock_guard<boost::mutex> lock(shared->queueMutex);
        return shared->completeSentences + state.droppedSentences.load();
    };
    ASSERT_TRUE(kel::test::WaitUntil([&] { return heldAndDropped() == frames; }, std::chrono::seconds(20)));

    boost::lock_guard<boost::mutex> lock(shared->queueMutex);
    EXPECT_LE(shared->heldBytes, FastDelayedConsole::Internals::BacklogByteLimit);
    EXPECT_GE(shared->completeSentences, 1);
    EXPECT_GE(state.droppedSentences.load(), frames - 8);  // the oldest went, counted
}

// The viewer below must take more of a frame within the console's no-progress deadline each time: an upper time
// bound on its own thread, so it runs with the timing tests, apart from a loaded parallel run.
class DelayedConsoleRemoteTimingTest : public DelayedConsoleRemoteTest {};

// A viewer that reads, however slowly (a loaded machine), keeps its place and gets every frame whole: only one that
// takes nothing for a while is dropped.
TEST_F(DelayedConsoleRemoteTimingTest, AViewerThatReadsSlowlyKeepsItsPlace) {
    FastDelayedConsole& console = NewConsole();
    console.startSendToRemote(0);
    // A small receive window, so that the frames wait on the viewer's reading rather than in socket buffers.
    const int descriptor = ::socket(AF_INET, SOCK_STREAM, 0);
    const int window = 16 * 1024;
    ASSERT_EQ(::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &window, sizeof window), 0);
    RawConnection viewer(descriptor);
    sockaddr_storage address = RawConnection::Loopback(AF_INET, console.GetRemotePort());
    ASSERT_EQ(::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(sockaddr_in)), 0);

    const std::string text(1024 * 1024 - 10, 's');  // the largest text of one frame
    std::string expected;
    for (int i = 0; i < 6; ++i) {
        console.push(ConsoleMessage(7, 1, 42, text, false));
        expected += Frame(7, 1, 42, text);
    }
    console.push(ConsoleMessage(7, 1, 42, "after\n", false));
    expected += Frame(7, 1, 42, "after\n");
    // 32 KiB every 25 ms: a frame takes this viewer about 800 ms, longer than the console's no-progress deadline,
    // while the short pauses leave that deadline to a thread held up by a loaded machine.
    std::string received;
    while (received.size() < expected.size()) {
        const std::string part = viewer.Receive(std::min<std::size_t>(32 * 1024, expected.size() - received.size()));
        if (part.empty()) break;
        received += part;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(received.size(), expected.size());
    EXPECT_TRUE(received == expected);
}

TEST_F(DelayedConsoleRemoteTest, AViewerThatDoesNotReadIsDroppedAndTheNextViewerIsServed) {
    RawConnection stuck;  // connects and never reads
    FastDelayedConsole& console = SendingConsole(stuck);
    const std::string text(1024 * 1024, 's');
    for (int i = 0; i < 48; ++i) console.push(ConsoleMessage(7, 1, 42, text, false));  // more than any socket buffer

    // The printing thread holds the queue lock while it sends; setThreadParams waits for it, so it must not be
    // held for long.
    std::atomic<bool> paramsSet{false};
    std::thread setter([&] {
        console.setThreadParams(4242, "prefix", 7);
        paramsSet = true;
    });
    const bool setInTime = kel::test::WaitUntil([&] { return paramsSet.load(); }, std::chrono::seconds(10));
    const bool stuckDropped = stuck.ClosedByPeer(10000);
    stuck.Close();  // also frees a printing thread that would still be blocked
    setter.join();
    EXPECT_TRUE(setInTime);
    EXPECT_TRUE(stuckDropped);

    RawConnection next = RawConnection::ConnectTo(console.GetRemotePort());
    ASSERT_TRUE(next.IsOpen());
    console.push(ConsoleMessage(7, 1, 42, "after\n", false));
    // The next viewer is accepted: it gets what was held for it, then the new sentence.
    const std::string last = Frame(7, 1, 42, "after\n");
    std::string received;
    ASSERT_TRUE(kel::test::WaitUntil(
        [&] {
            received += next.Receive(1 << 20, 100);
            return received.size() >= last.size() &&
                   received.compare(received.size() - last.size(), last.size(), last) == 0;
        },
        std::chrono::seconds(20)));
}
