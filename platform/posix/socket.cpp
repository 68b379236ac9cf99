/*
 * Puts Linux IPv4 TCP calls behind small functions that report through return values and errno. No
 * state is kept here: each socket function works on the handle it is given, and the reason for a
 * failure stays in errno, so LastSocketError has to be read before another call overwrites it. A
 * client socket goes from creation to a connect, and a started one is finished through
 * WaitConnected or ConnectError; a server socket goes from Listen to Accept or AcceptNow. Calls
 * cut short by a signal are mostly repeated here, but a connect is waited for instead.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstring>

namespace platform {
namespace {

sockaddr_in AddressOf(const std::uint8_t octets[4], std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr.s_addr, octets, 4);  // already in network order
  return address;
}

int Fd(SocketHandle socket) { return static_cast<int>(socket); }

}  // namespace

// Sockets need no set-up on this platform, so these four do nothing and starting succeeds.
bool StartSocketLibrary() { return true; }
void StopSocketLibrary() {}
void AddSocketLibraryUser() {}
void ReleaseSocketLibraryUser() {}

// Close-on-exec is set as the socket is made, so no other thread can fork and exec in between and
// pass the descriptor on.
SocketHandle CreateTcpSocket() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? kNoSocket : fd;
}

// Gives 1 when connected at once, 0 while the connect is still under way and -1 on failure. The
// socket stays non-blocking afterwards.
int StartConnect(SocketHandle socket, const std::uint8_t octets[4], std::uint16_t port) {
  if (!SetNonBlocking(socket)) return -1;
  sockaddr_in address = AddressOf(octets, port);
  // Never called again after EINTR: the connect goes on in the background
  // and a second call would only say EALREADY.
  if (::connect(Fd(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return 1;
  return errno == EINPROGRESS || errno == EINTR ? 0 : -1;
}

int WaitConnected(SocketHandle socket, int timeoutMs) {
  pollfd entry{Fd(socket), POLLOUT, 0};
  const int r = ::poll(&entry, 1, timeoutMs);
  // A signal gives the same 0 as a timeout, so 0 means "not yet" and does not prove that timeoutMs
  // has passed.
  if (r < 0) return errno == EINTR ? 0 : -1;
  if (r == 0) return 0;
  // A refused connect wakes poll just as a finished one does; only SO_ERROR tells them apart.
  // Reading it clears it, so the code is kept in errno for the caller.
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0) return -1;
  if (error != 0) {
    errno = error;
    return -1;
  }
  return 1;
}

bool Connect(SocketHandle socket, const std::uint8_t octets[4], std::uint16_t port) {
  sockaddr_in address = AddressOf(octets, port);
  if (::connect(Fd(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR) return false;
  // A signal cut the wait short, not the connect: it goes on, and calling
  // connect again would only say EALREADY. Wait for its end instead.
  for (;;) {
    // With no time limit, 0 can only come from a signal, so the loop simply waits again.
    const int r = WaitConnected(socket, -1);
    if (r != 0) return r == 1;
  }
}

// May take fewer bytes than length; the caller sends the rest.
int Send(SocketHandle socket, const void* data, int length) {
  ssize_t n;
  do {
    // A peer that went away gives an error here, never a SIGPIPE.
    n = ::send(Fd(socket), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}

// The flags are read first so that setting O_NONBLOCK leaves the others as they were.
bool SetNonBlocking(SocketHandle socket) {
  const int flags = ::fcntl(Fd(socket), F_GETFL, 0);
  return flags >= 0 && ::fcntl(Fd(socket), F_SETFL, flags | O_NONBLOCK) == 0;
}

// Returns after the first send that takes anything, so the count may be below length; 0 means the
// time ran out, -1 an error. MSG_DONTWAIT keeps send from blocking even on a blocking socket,
// which leaves poll as the only wait.
int SendWithin(SocketHandle socket, const void* data, int length, int timeoutMs) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    const ssize_t n = ::send(Fd(socket), data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) return 0;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
    // Counted from a fixed deadline, so signals do not stretch the wait: with timeoutMs 500 and a
    // signal after 200 ms, the next poll gets about 300. Less than a whole millisecond left rounds
    // to 0 and ends it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd entry{Fd(socket), POLLOUT, 0};
    const int r = ::poll(&entry, 1, static_cast<int>(left));
    if (r == 0) return 0;
    if (r < 0 && errno != EINTR) return -1;
  }
}

namespace {
// For a length above 0, a result of 0 means the peer has closed its sending side. With MSG_PEEK
// the bytes stay queued and the next receive gets them again.
int ReceiveWith(SocketHandle socket, void* buffer, int length, int flags) {
  ssize_t n;
  do {
    n = ::recv(Fd(socket), buffer, static_cast<std::size_t>(length), flags);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? -1 : static_cast<int>(n);
}
}  // namespace

int Receive(SocketHandle socket, void* buffer, int length) { return ReceiveWith(socket, buffer, length, 0); }
int Peek(SocketHandle socket, void* buffer, int length) { return ReceiveWith(socket, buffer, length, MSG_PEEK); }

int WaitReadable(SocketHandle socket, int timeoutMs) {
  pollfd entry{Fd(socket), POLLIN, 0};
  int r;
  do {
    r = ::poll(&entry, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  // An error or a hang-up also gives 1; the receive that follows tells which.
  return r < 0 ? -1 : (r == 0 ? 0 : 1);
}

void CloseSocket(SocketHandle socket) { ::close(Fd(socket)); }

SocketHandle Listen(const std::uint8_t octets[4], std::uint16_t port, int backlog) {
  SocketHandle socket = CreateTcpSocket();
  if (socket == kNoSocket) return kNoSocket;
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  int on = 1;
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address = AddressOf(octets, port);
  if (::bind(Fd(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(Fd(socket), backlog) != 0) {
    // close may change errno, and the caller needs the reason bind or listen failed.
    int saved = errno;
    ::close(Fd(socket));
    errno = saved;
    return kNoSocket;
  }
  return socket;
}

// Tells which port the system picked after Listen with port 0; a result of 0 means it could not be
// asked.
std::uint16_t LocalPort(SocketHandle socket) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(Fd(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

SocketHandle Accept(SocketHandle listener) {
  int fd;
  do {
    fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoSocket : fd;
}

void SetNoDelay(SocketHandle socket) {
  int on = 1;
  ::setsockopt(Fd(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

void ResetSocket(SocketHandle socket) {
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of the usual
  // orderly end.
  linger option{1, 0};
  ::setsockopt(Fd(socket), SOL_SOCKET, SO_LINGER, &option, sizeof option);
  ::close(Fd(socket));
}

// Counts bytes not yet sent at all; those sent but not acknowledged are left out.
long long UnsentBytes(SocketHandle socket) {
  int queued = 0;
  return ::ioctl(Fd(socket), SIOCOUTQNSD, &queued) == 0 ? queued : -1;
}

SocketHandle CreateNonBlockingTcpSocket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  return fd < 0 ? kNoSocket : fd;
}

// Leaves the socket's mode alone, so it must already be non-blocking or connect waits.
int StartConnectNow(SocketHandle socket, const std::uint8_t octets[4], std::uint16_t port) {
  sockaddr_in address = AddressOf(octets, port);
  if (::connect(Fd(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return 1;
  return errno == EINPROGRESS || errno == EINTR ? 0 : -1;
}

// Reading SO_ERROR clears it, so a second call may give 0 for the same failed connect.
int ConnectError(SocketHandle socket) {
  int error = 0;
  socklen_t size = sizeof error;
  if (::getsockopt(Fd(socket), SOL_SOCKET, SO_ERROR, &error, &size) != 0) error = errno;
  errno = error;
  return error;
}

namespace {
int ReceiveNowWith(SocketHandle socket, void* buffer, int length, int flags) {
  ssize_t n;
  do {
    n = ::recv(Fd(socket), buffer, static_cast<std::size_t>(length), flags | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  // Nothing to read yet is kept apart from 0, the peer's close, and from -1, a real error.
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  return static_cast<int>(n);
}
}  // namespace

int ReceiveNow(SocketHandle socket, void* buffer, int length) { return ReceiveNowWith(socket, buffer, length, 0); }
int PeekNow(SocketHandle socket, void* buffer, int length) { return ReceiveNowWith(socket, buffer, length, MSG_PEEK); }

int SendNow(SocketHandle socket, const void* data, int length) {
  ssize_t n;
  do {
    n = ::send(Fd(socket), data, static_cast<std::size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? kWouldBlock : -1;
  return n == 0 ? kWouldBlock : static_cast<int>(n);
}

// SOCK_NONBLOCK applies to the accepted socket only. The listener must be made non-blocking
// itself, or this waits for a connection; with none queued it then gives kNoSocket and an errno
// that IsWouldBlock knows.
SocketHandle AcceptNow(SocketHandle listener) {
  int fd;
  do {
    fd = ::accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return fd < 0 ? kNoSocket : fd;
}

bool IsWouldBlock(int code) { return code == EAGAIN || code == EWOULDBLOCK; }

int LastSocketError() { return errno; }

bool IsConnectionReset(int code) { return code == ECONNRESET; }

// These codes mean that descriptors or memory ran short, in the process or the whole system, not
// that the connection failed.
bool IsResourceError(int code) {
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

std::string SocketErrorText(int code) { return std::strerror(code); }

}  // namespace platform
