/*
 * Wraps poll, recv and ioctl on a Linux socket, folding errno into results that separate trying
 * again from giving up.
 */
#include "Common/Diagnostics/internal/RemoteConsoleSocket.h"

#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <cerrno>

namespace kel {
namespace internal {

SocketWait WaitUntilReadable(RemoteSocketHandle socket, int timeoutMs) {
    pollfd watched{socket, POLLIN, 0};
    const int ready = ::poll(&watched, 1, timeoutMs);
    if (ready > 0) return SocketWait::Readable;
    // A signal that interrupts the poll counts as a timeout, so TimedOut can come before timeoutMs
    // has passed.
    return ready == 0 || errno == EINTR ? SocketWait::TimedOut : SocketWait::Failed;
}

long ReadWithoutWaiting(RemoteSocketHandle socket, char* data, std::size_t size, bool peek) {
    const ssize_t got = ::recv(socket, data, size, MSG_DONTWAIT | (peek ? MSG_PEEK : 0));
    if (got >= 0) return static_cast<long>(got);
    // -1 means nothing could be read just now, -2 a real error; a 0 returned above is the peer's
    // end of stream.
    return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? -1 : -2;
}

int UnacknowledgedBytes(RemoteSocketHandle socket) {
    int queued = 0;
    // The count includes bytes not sent yet.
    return ::ioctl(socket, SIOCOUTQ, &queued) == 0 ? queued : -1;
}

void ShutdownBothDirections(RemoteSocketHandle socket) noexcept { ::shutdown(socket, SHUT_RDWR); }

bool IsTransientPlatformAcceptError(const boost::system::error_code& error) {
    return error.value() == ENFILE || error.value() == EPROTO;
}

}  // namespace internal
}  // namespace kel
