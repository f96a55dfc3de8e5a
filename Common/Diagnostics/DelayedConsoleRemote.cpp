// Remote modes of the delayed console: sending its sentences to a TCP viewer, and receiving a peer's sentences.
//
// Remote console frame: one ConsoleMessage; all integers little-endian, no padding, n = byte length of text.
//
//   offset  size  field
//        0     4  uint32  length of the rest of the frame: 10 + n
//        4     1  uint8   color: the low 8 bits of the message's colour
//        5     1  uint8   importance
//        6     8  int64   threadId
//       14     n  bytes   text, no terminator
//
// The frame carries neither the continues flag nor the queue's prefix or colour: every received frame is a closed
// sentence of its own. A receiver takes frames of at most 1 MiB (length field up to 1 MiB), so the sender sends a
// longer text as consecutive frames of that size, the last one shorter; they arrive as consecutive sentences of
// the same queue, as the messages of a sentence do.
//
// Threads. Sender: an acceptance thread accepts one viewer at a time, hands it the messages held while no viewer
// was connected, and watches it until it leaves; the printing thread (started at the first viewer) writes to the
// viewer under viewerMutex, each frame within a deadline. Receiver: one reading thread per connection, stopped and
// joined when its tools are released. No error on these threads leaves them: a failed accept ends accepting, a
// failed or late write or a viewer that leaves ends that connection, a failed read or a bad frame ends that
// receiving connection; each is noted in the console log. The socket calls Boost.Asio lacks are the platform's
// (internal/RemoteConsoleSocket.h); the threads that wait on a socket wake every kWatchSlice to see whether their
// connection was ended meanwhile, as a shutdown by another thread does not wake a wait on every system.
#include "Common/Diagnostics/DelayedConsole.h"

#include "Common/Diagnostics/KelvaronConsole.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"
#include "Common/Diagnostics/internal/RemoteConsoleSocket.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kel {

namespace {

using boost::asio::ip::tcp;
using internal::DelayedConsoleAccess;

constexpr std::size_t kHeaderSize = 10;                       // colour, importance, thread id
constexpr std::size_t kLengthFieldSize = 4;
constexpr std::uint32_t kLargestFrame = 1024 * 1024;          // receiver's cap on the length field
constexpr std::size_t kLargestPiece = kLargestFrame - kHeaderSize;  // text of one frame
// Messages, and bytes of text, the sender holds while no viewer is connected; beyond them the oldest are dropped.
constexpr std::size_t kHeldMessageLimit = 100000;
constexpr std::size_t kHeldByteLimit = 8u * 1024 * 1024;
// Time a viewer has to take more of a frame: the time starts again whenever the viewer has taken bytes. The
// printing thread holds the console's queue lock while it sends, so a viewer that does not read would
// otherwise stall it and every setThreadParams; such a viewer is dropped.
constexpr std::chrono::milliseconds kViewerSendDeadline{500};
constexpr int kWatchSliceMs = 100;

// Notes a contained network error in the console log only: these threads hold no console lock when they call it.
void NoteInConsoleLog(const std::string& text) {
    try {
        DefaultKelvaronConsole::GetConsole()->LogWriteLine("FastDelayedConsole: " + text, false, true);
    } catch (...) {
    }
}

void PutLittleEndian(unsigned char* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

std::uint64_t GetLittleEndian(const unsigned char* in, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) value |= static_cast<std::uint64_t>(in[i]) << (8 * i);
    return value;
}

// A remote peer's text must not drive the terminal: control characters other than newline and tab (and DEL)
// are written as \xHH instead.
std::string EscapeControlCharacters(std::string text) {
    const auto isUnsafe = [](unsigned char c) { return (c < 0x20 && c != '\n' && c != '\t') || c == 0x7f; };
    std::size_t unsafe = 0;
    for (unsigned char c : text) unsafe += isUnsafe(c) ? 1 : 0;
    if (unsafe == 0) return text;
    std::string escaped;
    escaped.reserve(text.size() + 3 * unsafe);
    for (unsigned char c : text) {
        if (!isUnsafe(c)) {
            escaped += static_cast<char>(c);
            continue;
        }
        char code[5];
        std::snprintf(code, sizeof code, "\\x%02X", c);
        escaped += code;
    }
    return escaped;
}

bool IsTransientAcceptError(const boost::system::error_code& error) {
    return error == boost::asio::error::connection_aborted || error == boost::asio::error::interrupted ||
           error == boost::asio::error::try_again || error == boost::asio::error::would_block ||
           error == boost::asio::error::no_descriptors || error == boost::asio::error::no_buffer_space ||
           error == boost::asio::error::no_memory || internal::IsTransientPlatformAcceptError(error);
}

// Registry guard for receiveTools, so that two concurrent starts replace it one after the other.
std::mutex& ReceiveStartMutex() {
    static std::mutex mutex;
    return mutex;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Sending

class FastDelayedConsole::SendToRemoteTools : public std::enable_shared_from_this<SendToRemoteTools> {
public:
    explicit SendToRemoteTools(FastDelayedConsole& console) : acceptor(service), socket(service), console(console) {}

    // Opens, binds and listens (backlog 1) on address:port. Throws boost::system::system_error with the location
    // "open", "bind" or "listen".
    void acceptSocket(const std::string& address, unsigned short port) {
        const tcp::endpoint endpoint(boost::asio::ip::make_address(address), port);
        acceptor.open(endpoint.protocol());
        acceptor.bind(endpoint);
        acceptor.listen(1);
        boundPort = acceptor.local_endpoint().port();
        std::thread([self = shared_from_this()] { self->waitForAcceptance(); }).detach();
    }

    unsigned short port() const { return boundPort; }

    // Printing thread: writes each message of the sentence to the viewer, or holds it while none is connected.
    void sendSentence(Sentence&& sentence) {
        std::lock_guard<std::mutex> lock(viewerMutex);
        if (viewerConnected && viewerHasLeft()) endViewer("the viewer left");
        while (sentence.size() > 0) {
            ConsoleMessage message = sentence.pop();
            if (viewerConnected && sendMessage(message)) continue;
            hold(std::move(message));
        }
    }

private:
    // Acceptance thread, until accepting fails for good.
    void waitForAcceptance() {
        for (;;) {
            tcp::socket viewer(service);
            boost::system::error_code error;
            acceptor.accept(viewer, error);
            if (error && IsTransientAcceptError(error)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            if (!checkAcceptance(error, std::move(viewer))) return;
            watchViewer();
        }
    }

    // Takes the accepted viewer: sends it the held messages and, at the first viewer, starts the printing thread.
    // False when accepting has failed for good ("cannot accept socket").
    bool checkAcceptance(const boost::system::error_code& error, tcp::socket&& viewer) {
        if (error) {
            NoteInConsoleLog("cannot accept socket (" + error.message() + "); sentences stay held");
            return false;
        }
        bool startPrinting = false;
        {
            std::lock_guard<std::mutex> lock(viewerMutex);
            socket = std::move(viewer);
            viewerConnected = true;
            while (viewerConnected && !held.empty()) {
                if (!sendMessage(held.front())) break;
                unhold();
            }
            startPrinting = !printingStarted;
            printingStarted = true;
        }
        if (startPrinting) {
            try {
                DelayedConsoleAccess::startPrintingThread(console, false);
            } catch (const std::exception& failure) {
                NoteInConsoleLog(std::string("cannot start the printing thread: ") + failure.what());
            }
        }
        return true;
    }

    // Waits until the viewer closes its side (what it sends is discarded), a write to it fails or the printing
    // thread ends it, then closes it. Reads under viewerMutex, as the printing thread peeks under it.
    void watchViewer() {
        internal::RemoteSocketHandle descriptor;
        {
            std::lock_guard<std::mutex> lock(viewerMutex);
            if (!socket.is_open()) return;
            descriptor = socket.native_handle();
        }
        std::array<char, 256> discard;
        for (bool watching = true; watching;) {
            const internal::SocketWait wait = internal::WaitUntilReadable(descriptor, kWatchSliceMs);
            std::lock_guard<std::mutex> lock(viewerMutex);
            if (!viewerConnected || wait == internal::SocketWait::Failed) break;
            if (wait == internal::SocketWait::TimedOut) continue;
            const long got = internal::ReadWithoutWaiting(descriptor, discard.data(), discard.size(), false);
            watching = got > 0 || got == -1;
        }
        std::string reason;
        {
            std::lock_guard<std::mutex> lock(viewerMutex);
            if (viewerConnected) endViewer("the viewer left");
            reason = lastEndReason;
            boost::system::error_code ignored;
            socket.close(ignored);
        }
        // Outside viewerMutex: the printing thread may wait for it while holding the console's queue lock.
        NoteInConsoleLog("viewer connection ended: " + reason);
    }

    // Under viewerMutex: true when the viewer has closed its side (a peek reads end of stream).
    bool viewerHasLeft() {
        char byte;
        const long got = internal::ReadWithoutWaiting(socket.native_handle(), &byte, 1, true);
        return got == 0 || got == -2;
    }

    // Under viewerMutex: stops writing to the viewer; the acceptance thread closes it and accepts the next.
    void endViewer(const std::string& reason) {
        viewerConnected = false;
        boost::system::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        lastEndReason = reason;
    }

    // Under viewerMutex: the message as one frame, or as frames of kLargestPiece bytes of text and a shorter last
    // one when its text is longer (a receiver refuses larger frames and ends the connection). False (and the
    // viewer ended) when a frame cannot be sent; the whole message is then held for the next viewer.
    bool sendMessage(const ConsoleMessage& message) {
        std::size_t offset = 0;
        do {
            const std::size_t piece = std::min(message.text.size() - offset, kLargestPiece);
            if (!sendFrame(message, offset, piece)) return false;
            offset += piece;
        } while (offset < message.text.size());
        return true;
    }

    // Under viewerMutex: the frame header and textSize bytes of the message's own text from offset, written as
    // the viewer takes them. A viewer that takes nothing for kViewerSendDeadline is dropped; one that reads
    // slowly (a loaded machine) is not. False (and the viewer ended, "cannot send message") when the write fails
    // or stalls.
    bool sendFrame(const ConsoleMessage& message, std::size_t offset, std::size_t textSize) {
        std::array<unsigned char, kLengthFieldSize + kHeaderSize> header;
        PutLittleEndian(&header[0], kHeaderSize + textSize, 4);
        header[4] = static_cast<unsigned char>(message.color & 0xff);
        header[5] = message.importance;
        PutLittleEndian(&header[6], static_cast<std::uint64_t>(message.threadId), 8);
        const std::size_t total = header.size() + textSize;
        std::size_t sent = 0;
        boost::system::error_code error;
        while (sent < total && !error) {
            const std::size_t headerLeft = sent < header.size() ? header.size() - sent : 0;
            const std::size_t textSent = sent - (header.size() - headerLeft);
            const std::array<boost::asio::const_buffer, 2> rest{
                boost::asio::buffer(header.data() + (header.size() - headerLeft), headerLeft),
                boost::asio::buffer(message.text.data() + offset + textSent, textSize - textSent)};
            error = boost::asio::error::would_block;
            std::size_t written = 0;
            socket.async_write_some(rest, [&](const boost::system::error_code& result, std::size_t bytes) {
                error = result;
                written = bytes;
            });
            service.restart();
            // The socket becomes writable again only once a good part of its buffer has drained, which a slow
            // viewer may take longer than the deadline to do: while the write waits, a shrinking queue of bytes
            // the viewer has not acknowledged shows that it is reading.
            for (int queued = internal::UnacknowledgedBytes(socket.native_handle());;) {
                service.run_for(kViewerSendDeadline);
                if (service.stopped()) break;
                const int before = queued;
                queued = internal::UnacknowledgedBytes(socket.native_handle());
                if (queued < 0 || queued >= before) break;
            }
            if (!service.stopped()) {
                // Stalled: cancel the write and let its handler run, so nothing refers to this frame afterwards.
                boost::system::error_code ignored;
                socket.cancel(ignored);
                service.restart();
                service.run();
                if (!error || error == boost::asio::error::operation_aborted) error = boost::asio::error::timed_out;
            }
            sent += written;
        }
        return checkSending(error, sent);
    }

    bool checkSending(const boost::system::error_code& error, std::size_t) {
        if (!error) return true;
        endViewer("cannot send message (" + error.message() + ")");
        return false;
    }

    // Under viewerMutex.
    void hold(ConsoleMessage&& message) {
        heldBytes += message.text.size();
        held.push_back(std::move(message));
        while (held.size() > 1 && (held.size() > kHeldMessageLimit || heldBytes > kHeldByteLimit)) {
            heldBytes -= held.front().text.size();
            held.pop_front();
            ++droppedMessages;
        }
    }

    // Under viewerMutex.
    void unhold() {
        heldBytes -= held.front().text.size();
        held.pop_front();
    }

    boost::asio::io_context service;
    tcp::acceptor acceptor;  // acceptance thread only
    tcp::socket socket;      // the viewer; under viewerMutex
    FastDelayedConsole& console;
    std::atomic<unsigned short> boundPort{0};

    std::mutex viewerMutex;
    bool viewerConnected = false;
    bool printingStarted = false;
    std::deque<ConsoleMessage> held;  // messages taken while no viewer was connected
    std::size_t heldBytes = 0;        // text bytes in held
    long long droppedMessages = 0;    // dropped from held over its limits
    std::string lastEndReason;
};

void FastDelayedConsole::startSendToRemote(unsigned short port, const std::string& address) {
    claimMode(SendToRemote);
    auto tools = std::make_shared<SendToRemoteTools>(*this);
    std::atomic_store(&internals->sendTools, tools);
    tools->acceptSocket(address, port);
}

unsigned short FastDelayedConsole::GetRemotePort() const {
    const std::shared_ptr<SendToRemoteTools> tools = std::atomic_load(&internals->sendTools);
    return tools ? tools->port() : 0;
}

void FastDelayedConsole::sendSentence(Sentence&& sentence) {
    const std::shared_ptr<SendToRemoteTools> tools = std::atomic_load(&internals->sendTools);
    if (tools) tools->sendSentence(std::move(sentence));
}

// ---------------------------------------------------------------------------------------------------------------
// Receiving

class FastDelayedConsole::ReceiveFromRemoteTools {
public:
    explicit ReceiveFromRemoteTools(FastDelayedConsole& console) : socket(service), console(console) {}

    // Ends the connection and waits for its reading thread, so nothing it uses is released under it.
    ~ReceiveFromRemoteTools() {
        stopping = true;
        if (socket.is_open()) internal::ShutdownBothDirections(socket.native_handle());
        if (reader.joinable()) reader.join();
    }

    ReceiveFromRemoteTools(const ReceiveFromRemoteTools&) = delete;
    ReceiveFromRemoteTools& operator=(const ReceiveFromRemoteTools&) = delete;

    // Connects to address (an IPv6 or IPv4 literal; names are not resolved) and starts the reading thread.
    // Throws std::runtime_error for an invalid address or a failed connect.
    void connect(const std::string& address, unsigned short port) {
        boost::system::error_code error;
        boost::asio::ip::address ip = boost::asio::ip::make_address_v6(address, error);
        if (error) ip = boost::asio::ip::make_address_v4(address, error);
        if (error) throw std::runtime_error(error.message() + "; " + address + " is not valid ip address");
        const tcp::endpoint endpoint(ip, port);
        if (!socket.is_open()) socket.open(endpoint.protocol(), error);
        if (!error) socket.connect(endpoint, error);
        checkOnConnection(error);
    }

private:
    void checkOnConnection(const boost::system::error_code& error) {
        if (error) throw std::runtime_error("cannot connect");
        reader = std::thread([this] { readMessages(); });
    }

    // Reading thread: pushes every frame into the console until the connection ends or a frame is bad.
    void readMessages() {
        try {
            for (;;) console.push(readMessage());
        } catch (const std::exception& failure) {
            NoteInConsoleLog(std::string("receiving ended: ") + failure.what());
        }
        // Ends the connection for the peer too; the socket is closed with the tools.
        internal::ShutdownBothDirections(socket.native_handle());
    }

    ConsoleMessage readMessage() {
        std::array<unsigned char, kLengthFieldSize> lengthField;
        boost::system::error_code error;
        std::size_t got = readExactly(lengthField.data(), lengthField.size(), error);
        checkReadingSize(error, got);
        const std::uint32_t length = static_cast<std::uint32_t>(GetLittleEndian(lengthField.data(), 4));
        if (length < kHeaderSize || length > kLargestFrame) {
            throw std::runtime_error("invalid message size " + std::to_string(length));
        }
        std::vector<unsigned char> body(length);
        got = readExactly(body.data(), body.size(), error);
        checkReading(error, got);

        ConsoleMessage message;
        message.color = static_cast<ConsoleMessage::Color>(body[0]);
        message.importance = body[1];
        message.threadId = static_cast<long long>(GetLittleEndian(&body[2], 8));
        message.text = EscapeControlCharacters(std::string(body.begin() + kHeaderSize, body.end()));
        message.continues = false;
        return message;
    }

    // Reads size bytes, waiting in slices so that releasing the tools stops it. Fewer, with error set, when the
    // connection ends, fails or is stopped.
    std::size_t readExactly(unsigned char* data, std::size_t size, boost::system::error_code& error) {
        std::size_t got = 0;
        while (got < size && !error) {
            if (stopping) {
                error = boost::asio::error::operation_aborted;
                break;
            }
            const internal::SocketWait wait = internal::WaitUntilReadable(socket.native_handle(), kWatchSliceMs);
            if (wait == internal::SocketWait::TimedOut) continue;
            if (wait == internal::SocketWait::Failed) {
                error = boost::asio::error::broken_pipe;
                break;
            }
            got += socket.read_some(boost::asio::buffer(data + got, size - got), error);
        }
        return got;
    }

    static void checkReadingSize(const boost::system::error_code& error, std::size_t bytes) {
        if (error || bytes < kLengthFieldSize) throw std::runtime_error("cannot read message size");
    }

    static void checkReading(const boost::system::error_code& error, std::size_t) {
        if (error) throw std::runtime_error("cannot read message");
    }

    boost::asio::io_context service;
    tcp::socket socket;
    FastDelayedConsole& console;
    std::atomic<bool> stopping{false};
    std::thread reader;
};

void FastDelayedConsole::startReceiveFromRemote(const std::string& address, unsigned short port) {
    std::lock_guard<std::mutex> lock(ReceiveStartMutex());
    // Releasing the earlier tools ends their connection and joins their reading thread first.
    internals->receiveTools.reset();
    auto tools = std::make_shared<ReceiveFromRemoteTools>(*this);
    tools->connect(address, port);
    internals->receiveTools = std::move(tools);
}

}  // namespace kel
