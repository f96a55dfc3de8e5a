// Winsock has no MSG_DONTWAIT: a read that must not wait first asks WSAPoll whether the socket is readable. It
// cannot tell the bytes the peer has not acknowledged (no SIOCOUTQ), so a viewer's write that makes no progress
// within the send deadline ends that viewer, however far the viewer got.
#include "Common/Diagnostics/internal/RemoteConsoleSocket.h"

#include <winsock2.h>

namespace kel {
namespace internal {

namespace {

constexpr SHORT ReadableEvents = POLLRDNORM | POLLHUP | POLLERR;

}  // namespace

SocketWait WaitUntilReadable(RemoteSocketHandle socket, int timeoutMs) {
    WSAPOLLFD watched{};
    watched.fd = socket;
    watched.events = POLLRDNORM;
    const int ready = WSAPoll(&watched, 1, timeoutMs);
    if (ready > 0) return (watched.revents & POLLNVAL) != 0 ? SocketWait::Failed : SocketWait::Readable;
    return ready == 0 ? SocketWait::TimedOut : SocketWait::Failed;
}

long ReadWithoutWaiting(RemoteSocketHandle socket, char* data, std::size_t size, bool peek) {
    WSAPOLLFD watched{};
    watched.fd = socket;
    watched.events = POLLRDNORM;
    const int ready = WSAPoll(&watched, 1, 0);
    if (ready < 0 || (watched.revents & POLLNVAL) != 0) return -2;
    if (ready == 0 || (watched.revents & ReadableEvents) == 0) return -1;
    const int count = size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
    const int got = ::recv(socket, data, count, peek ? MSG_PEEK : 0);
    if (got >= 0) return got;
    const int error = WSAGetLastError();
    return error == WSAEWOULDBLOCK || error == WSAEINTR ? -1 : -2;
}

int UnacknowledgedBytes(RemoteSocketHandle) { return -1; }

void ShutdownBothDirections(RemoteSocketHandle socket) noexcept { ::shutdown(socket, SD_BOTH); }

bool IsTransientPlatformAcceptError(const boost::system::error_code&) { return false; }

}  // namespace internal
}  // namespace kel
