// Delayed console: takes console text from any thread without printing it there. Each thread's text is queued
// in sentences (the pieces of one logical line); one printing thread takes closed sentences from the queues in
// turn and prints (or, in the remote mode, sends) each sentence whole, so threads never interleave inside a line
// and no caller waits for the terminal. Without a started mode sentences are only queued (a bounded backlog).
// Exported by libTavikApi with its process-wide instance, so that a program can send the library's console text
// to a viewer (the remote modes), or view another program's.
#pragma once

#include "NewTavikAPI/TavikApiExport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace kel {

namespace internal {
struct DelayedConsoleAccess;
}

// One piece of console text.
struct ConsoleMessage {
    // Colour bits, as the Windows console text attribute: blue 1, green 2, red 4, intensity 8; 7 is white.
    using Color = std::int32_t;
    static constexpr Color Blue = 1;
    static constexpr Color Green = 2;
    static constexpr Color Red = 4;
    static constexpr Color Intensity = 8;
    static constexpr Color Default = 7;

    ConsoleMessage() = default;
    ConsoleMessage(Color color, unsigned char importance, long long threadId, std::string text, bool continues)
        : color(color), importance(importance), threadId(threadId), text(std::move(text)), continues(continues) {}

    Color color = Default;
    // Printed only when not above the console's threshold.
    std::uint8_t importance = 1;
    // Key of the receiving queue; -1 stands for the pushing thread.
    long long threadId = -1;
    std::string text;
    // True leaves the sentence open for the next message of the same queue; false closes it.
    bool continues = false;
};

class TAVIK_API FastDelayedConsole {
public:
    enum Mode : std::int32_t { None = 0, SendToRemote = 1, Local = 2 };

    class Sentence;
    class ThreadConsoleManager;
    class SendToRemoteTools;
    class ReceiveFromRemoteTools;
    struct Internals;

    // Holds the shared queue -1. The Linux build writes the value of "TERM" and a newline to standard output.
    FastDelayedConsole();
    // Ends a receiving connection and waits for its reading thread first. Must not run while a printing thread or
    // a sender's acceptance thread uses the console (the process-wide one never ends).
    ~FastDelayedConsole();
    FastDelayedConsole(const FastDelayedConsole&) = delete;
    FastDelayedConsole& operator=(const FastDelayedConsole&) = delete;

    // Appends the message to the queue of its thread id (-1: the pushing thread; an id without queue: the shared
    // queue -1). Never writes to the terminal. Never throws except on allocation failure.
    void push(ConsoleMessage&& message);
    void push(const ConsoleMessage& message);

    // Creates the queue of threadId (or updates its prefix and colour); the printing thread's next visit starts
    // at the first queue. Never throws except on allocation failure.
    void setThreadParams(long long threadId, const std::string& prefix, ConsoleMessage::Color color);
    // Messages above the threshold are consumed without output (default 255).
    void setImportanceThreshold(unsigned char threshold);
    // While hidden, only the messages of the forced thread are printed (no prefixes).
    void HideConsole();
    void ShowConsole();
    // Messages of this thread id print even while hidden; 0 forces none.
    void ForceShowThreadConsole(long long threadId);

    // Starts local printing on a detached thread "FastDelayedConsole". Throws std::runtime_error "starting
    // FastDelayedConsole more than once" when a mode was already started, and boost::thread_resource_error when
    // the thread cannot be created.
    void startLocal();
    // startLocal() unless a mode was already started. Throws only boost::thread_resource_error.
    void startLocalTry();

    // Listens on address:port (the loopback address unless another IPv4 or IPv6 literal is given; port 0 lets
    // the system choose, see GetRemotePort) and sends every closed sentence, one frame per message (a text longer
    // than a receiver's frame takes goes in consecutive frames of 1 MiB), to one viewer at a time; the next viewer is accepted when one leaves. The first viewer starts the printing thread, which
    // sends the queued backlog first; messages taken while no viewer is connected are held for the next one.
    // Returns once listening. Throws std::runtime_error "starting FastDelayedConsole more than once" when a mode
    // was already started, and boost::system::system_error for an invalid address or when the port cannot be
    // opened, bound or listened on (the mode then stays set). Network errors later end only that viewer.
    void startSendToRemote(unsigned short port, const std::string& address = "127.0.0.1");
    // The port the sending mode listens on (the chosen one for port 0); 0 before startSendToRemote listens.
    unsigned short GetRemotePort() const;
    // Connects to a sending console at address (an IPv6 or IPv4 literal; host names are not resolved) and starts
    // a reading thread that pushes each received frame into this console as a closed sentence; control
    // characters other than newline and tab are escaped as \xHH. A frame whose length field is below 10 or
    // above 1 MiB, or a failed read, ends that connection only. A second call ends the earlier connection (and
    // waits for its reading thread) first. Throws std::runtime_error "<system text>; <address> is not valid ip
    // address" for an unparsable address and "cannot connect" for a failed connect.
    void startReceiveFromRemote(const std::string& address, unsigned short port);

    // The started mode.
    Mode GetMode() const;

private:
    friend class SendToRemoteTools;
    friend class ReceiveFromRemoteTools;
    friend struct internal::DelayedConsoleAccess;

    // Sets mode from None, or throws "starting FastDelayedConsole more than once".
    void claimMode(Mode newMode);
    // Starts the detached thread running processQueue; named "FastDelayedConsole" when named is true.
    void startPrintingThread(bool named);

    void processQueue();
    void processSentence(Sentence&& sentence);
    void processMessage(ConsoleMessage&& message);
    void sendSentence(Sentence&& sentence);

    std::unique_ptr<Internals> internals;
};

// Process-wide delayed console, created on first use (exactly once, also under concurrent first calls) and
// never destroyed.
class TAVIK_API DefaultKelvaronFastDelayedConsole {
public:
    static void InitKelvaronFastDelayedConsole();
    static FastDelayedConsole* GetFastDelayedConsole();
};

// Starts local printing of the process-wide delayed console unless a mode is already running. Throws only
// boost::thread_resource_error.
void FastDelayConsoleInit();

}  // namespace kel
