// Platform part of the remote console: the calls on a connected TCP socket that Boost.Asio does not offer, on the
// socket's native handle. DelayedConsoleRemoteLinux.cpp (poll, recv, SIOCOUTQ) and DelayedConsoleRemoteWindows.cpp
// (Winsock: WSAPoll, recv) answer for each platform.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstddef>

namespace kel {
namespace internal {

// The system's socket: a descriptor (POSIX) or a SOCKET (Winsock), as a socket's native_handle() gives it.
using RemoteSocketHandle = boost::asio::detail::socket_type;

enum class SocketWait { Readable, TimedOut, Failed };

// Waits up to timeoutMs for something to read on socket: data, its end or an error (Readable).
SocketWait WaitUntilReadable(RemoteSocketHandle socket, int timeoutMs);
// Reads (peek: copies without taking) what is there, without waiting: the byte count; 0 when the peer has closed its
// side; -1 when nothing is there yet; -2 when the socket failed. Where a peek is checked while another thread reads,
// both hold one lock, as the readiness seen may be taken by the other thread before the read.
long ReadWithoutWaiting(RemoteSocketHandle socket, char* data, std::size_t size, bool peek);
// Bytes written to socket that the peer has not acknowledged yet; -1 when the system cannot tell (Windows).
int UnacknowledgedBytes(RemoteSocketHandle socket);
// Ends both directions of the connection (the socket stays open). Never fails.
void ShutdownBothDirections(RemoteSocketHandle socket) noexcept;
// An accept failure of the platform's own (beyond Boost.Asio's portable ones) after which accepting can go on.
bool IsTransientPlatformAcceptError(const boost::system::error_code& error);

}  // namespace internal
}  // namespace kel
