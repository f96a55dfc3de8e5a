// Windows build without the remote console: its network code is Boost.Asio over POSIX sockets, and the Windows
// build has no Boost. Both remote modes refuse to start (the console stays free for local printing), so no
// sentence is ever sent.
#ifdef _WIN32

#include "Common/Diagnostics/DelayedConsole.h"
#include "Common/Diagnostics/internal/DelayedConsoleInternals.h"

#include <stdexcept>

namespace kel {
namespace {

[[noreturn]] void RefuseRemoteMode() {
    throw std::runtime_error("the remote console is not part of the Windows build");
}

}  // namespace

void FastDelayedConsole::startSendToRemote(unsigned short, const std::string&) { RefuseRemoteMode(); }

unsigned short FastDelayedConsole::GetRemotePort() const { return 0; }

void FastDelayedConsole::sendSentence(Sentence&&) {}

void FastDelayedConsole::startReceiveFromRemote(const std::string&, unsigned short) { RefuseRemoteMode(); }

}  // namespace kel

#endif  // _WIN32
