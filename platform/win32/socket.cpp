// Windows Sockets 1.1.
#include "platform/socket.h"

#include <winsock.h>

#include <cstring>
#include <mutex>

#include "platform/win32/error_text.h"

namespace platform {
namespace {

sockaddr_in AddressOf(const std::uint8_t octets[4], std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  std::memcpy(&address.sin_addr.s_addr, octets, 4);  // already in network order
  return address;
}

SOCKET Sock(SocketHandle socket) { return static_cast<SOCKET>(socket); }

// SO_EXCLUSIVEADDRUSE, which winsock.h does not name.
constexpr int kExclusiveAddressUse = static_cast<int>(~SO_REUSEADDR);

// Every start and cleanup of the library, one at a time: Wine counts them
// without a lock, and a count lost between two sessions of a fleet reads as
// the last cleanup, which closes every socket of the process.
std::mutex g_libraryCalls;

// A successful start takes a reference on the library even when it offers another version, so that
// one is given back before the failure is told.
bool StartVersion11() {
  const std::lock_guard<std::mutex> one(g_libraryCalls);
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) != 0) return false;
  if (data.wVersion != MAKEWORD(1, 1)) {
    WSACleanup();
    return false;
  }
  return true;
}

}  // namespace

bool StartSocketLibrary() { return StartVersion11(); }
void StopSocketLibrary() {
  const std::lock_guard<std::mutex> one(g_libraryCalls);
  WSACleanup();
}
// The references the sessions hold (under the same lock), so that a release
// never gives back one that a failed start did not take.
long g_sessionReferences = 0;

// The library shuts down only with its last reference, so a session that holds one keeps its
// sockets through a cleanup elsewhere. A failed start goes uncounted, and a release that then
// finds 0 does nothing.
void AddSocketLibraryUser() {
  const std::lock_guard<std::mutex> one(g_libraryCalls);
  WSADATA data;
  if (WSAStartup(MAKEWORD(1, 1), &data) == 0) ++g_sessionReferences;
}

void ReleaseSocketLibraryUser() {
  const std::lock_guard<std::mutex> one(g_libraryCalls);
  if (g_sessionReferences == 0) return;
  --g_sessionReferences;
  WSACleanup();
}

SocketHandle CreateTcpSocket() {
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

bool Connect(SocketHandle socket, const std::uint8_t octets[4], std::uint16_t port) {
  sockaddr_in address = AddressOf(octets, port);
  return ::connect(Sock(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Gives 1 when connected at once, 0 while the attempt is under way (WaitConnected tells how it
// ends) and -1 on failure. The socket stays non-blocking afterwards.
int StartConnect(SocketHandle socket, const std::uint8_t octets[4], std::uint16_t port) {
  if (!SetNonBlocking(socket)) return -1;
  sockaddr_in address = AddressOf(octets, port);
  if (::connect(Sock(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return 1;
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

int WaitConnected(SocketHandle socket, int timeoutMs) {
  // Windows tells a failed connect in the exception set, a made one in the write set.
  fd_set writable, failed;
  FD_ZERO(&writable);
  FD_ZERO(&failed);
  FD_SET(Sock(socket), &writable);
  FD_SET(Sock(socket), &failed);
  // Whole seconds, then the rest in microseconds: 2500 ms becomes 2 and 500000.
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  const int r = ::select(0, nullptr, &writable, &failed, &limit);
  if (r == SOCKET_ERROR) return -1;
  if (r == 0) return 0;
  // select tells only that the attempt has ended; SO_ERROR holds the code it ended with.
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(Sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0) return -1;
  if (error != 0 || FD_ISSET(Sock(socket), &failed)) {
    // The failed connect's code came through getsockopt, not as the last error, so it is set by
    // hand for LastSocketError. A failure without a code is given as refused.
    WSASetLastError(error != 0 ? error : WSAECONNREFUSED);
    return -1;
  }
  return 1;
}

int Send(SocketHandle socket, const void* data, int length) {
  int n = ::send(Sock(socket), static_cast<const char*>(data), length, 0);
  return n == SOCKET_ERROR ? -1 : n;
}

bool SetNonBlocking(SocketHandle socket) {
  u_long on = 1;
  return ::ioctlsocket(Sock(socket), FIONBIO, &on) == 0;
}

// Needs a non-blocking socket: on a blocking one `send` itself could wait past the limit. The
// result is what a single send took, which may be less than `length`, or 0 when the time ran out,
// or -1 on an error.
int SendWithin(SocketHandle socket, const void* data, int length, int timeoutMs) {
  const DWORD start = GetTickCount();
  for (;;) {
    const int n = ::send(Sock(socket), static_cast<const char*>(data), length, 0);
    if (n != SOCKET_ERROR) return n;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    // Unsigned subtraction stays right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 is 32
    // ms. If send would block again after select, the next round waits only for the time left.
    const DWORD waited = GetTickCount() - start;
    if (waited >= static_cast<DWORD>(timeoutMs)) return 0;
    const DWORD left = static_cast<DWORD>(timeoutMs) - waited;
    fd_set writable;
    FD_ZERO(&writable);
    FD_SET(Sock(socket), &writable);
    timeval limit{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
    const int r = ::select(0, nullptr, &writable, nullptr, &limit);
    if (r == 0) return 0;
    if (r == SOCKET_ERROR) return -1;
  }
}

namespace {
int ReceiveWith(SocketHandle socket, void* buffer, int length, int flags) {
  const int n = ::recv(Sock(socket), static_cast<char*>(buffer), length, flags);
  if (n == SOCKET_ERROR) return -1;
  // Wine tells a reset as a close; a send of nothing then fails with the
  // reset (after a close it sends nothing and succeeds).
  if (n == 0 && length > 0 && ::send(Sock(socket), static_cast<const char*>(buffer), 0, 0) == SOCKET_ERROR &&
      WSAGetLastError() == WSAECONNRESET)
    return -1;
  return n;
}
}  // namespace

int Receive(SocketHandle socket, void* buffer, int length) { return ReceiveWith(socket, buffer, length, 0); }
int Peek(SocketHandle socket, void* buffer, int length) { return ReceiveWith(socket, buffer, length, MSG_PEEK); }

// A result of 1 does not promise data: an ended connection counts as readable too, and so does a
// listener with a connection to accept.
int WaitReadable(SocketHandle socket, int timeoutMs) {
  fd_set readable;
  FD_ZERO(&readable);
  FD_SET(Sock(socket), &readable);
  timeval limit{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  int r = ::select(0, &readable, nullptr, nullptr, &limit);
  return r == SOCKET_ERROR ? -1 : (r == 0 ? 0 : 1);
}

void CloseSocket(SocketHandle socket) { ::closesocket(Sock(socket)); }

// Port 0 lets the system pick a free one, which LocalPort then tells.
SocketHandle Listen(const std::uint8_t octets[4], std::uint16_t port, int backlog) {
  SocketHandle socket = CreateTcpSocket();
  if (socket == kNoSocket) return kNoSocket;
  // Windows lets a second listener take a port held with SO_REUSEADDR; the
  // exclusive use makes a second one fail as "address in use" instead.
  BOOL on = TRUE;
  ::setsockopt(Sock(socket), SOL_SOCKET, kExclusiveAddressUse, reinterpret_cast<const char*>(&on), sizeof on);
  sockaddr_in address = AddressOf(octets, port);
  if (::bind(Sock(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(Sock(socket), backlog) != 0) {
    // closesocket may replace the last error, so the one from bind or listen is kept and put back
    // for the caller.
    int saved = WSAGetLastError();
    ::closesocket(Sock(socket));
    WSASetLastError(saved);
    return kNoSocket;
  }
  return socket;
}

std::uint16_t LocalPort(SocketHandle socket) {
  sockaddr_in address{};
  int size = sizeof address;
  if (::getsockname(Sock(socket), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

SocketHandle Accept(SocketHandle listener) {
  SOCKET s = ::accept(Sock(listener), nullptr, nullptr);
  return s == INVALID_SOCKET ? kNoSocket : static_cast<SocketHandle>(s);
}

void SetNoDelay(SocketHandle socket) {
  BOOL on = TRUE;
  ::setsockopt(Sock(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&on), sizeof on);
}

// Linger switched on with a time of 0 makes the close drop unsent data and reset the connection,
// instead of ending it in order.
void ResetSocket(SocketHandle socket) {
  linger option{1, 0};
  ::setsockopt(Sock(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
  ::closesocket(Sock(socket));
}

// Windows Sockets 1.1 has no count of the bytes still queued, and Wine
// answers the later SIO_TCP_INFO with WSAEOPNOTSUPP: the system cannot tell.
long long UnsentBytes(SocketHandle) { return -1; }

SocketHandle CreateNonBlockingTcpSocket() {
  SocketHandle socket = CreateTcpSocket();
  if (socket != kNoSocket && !SetNonBlocking(socket)) {
    const int error = WSAGetLastError();
    ::closesocket(Sock(socket));
    WSASetLastError(error);
    return kNoSocket;
  }
  return socket;
}

int StartConnectNow(SocketHandle socket, const std::uint8_t octets[4], std::uint16_t port) {
  sockaddr_in address = AddressOf(octets, port);
  if (::connect(Sock(socket), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return 1;
  return WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

int ConnectError(SocketHandle socket) {
  int error = 0;
  int size = sizeof error;
  if (::getsockopt(Sock(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &size) != 0)
    error = WSAGetLastError();
  WSASetLastError(error);
  return error;
}

namespace {
int ReceiveNowWith(SocketHandle socket, void* buffer, int length, int flags) {
  const int n = ReceiveWith(socket, buffer, length, flags);
  if (n < 0 && WSAGetLastError() == WSAEWOULDBLOCK) return kWouldBlock;
  return n;
}
}  // namespace

int ReceiveNow(SocketHandle socket, void* buffer, int length) { return ReceiveNowWith(socket, buffer, length, 0); }
int PeekNow(SocketHandle socket, void* buffer, int length) { return ReceiveNowWith(socket, buffer, length, MSG_PEEK); }

int SendNow(SocketHandle socket, const void* data, int length) {
  const int n = ::send(Sock(socket), static_cast<const char*>(data), length, 0);
  if (n == SOCKET_ERROR) return WSAGetLastError() == WSAEWOULDBLOCK ? kWouldBlock : -1;
  return n == 0 ? kWouldBlock : n;
}

SocketHandle AcceptNow(SocketHandle listener) {
  SOCKET s = ::accept(Sock(listener), nullptr, nullptr);
  if (s == INVALID_SOCKET) return kNoSocket;
  // Windows gives an accepted socket the listener's mode: made sure of all the same.
  if (!SetNonBlocking(static_cast<SocketHandle>(s))) {
    const int error = WSAGetLastError();
    ::closesocket(s);
    WSASetLastError(error);
    return kNoSocket;
  }
  return static_cast<SocketHandle>(s);
}

bool IsWouldBlock(int code) { return code == WSAEWOULDBLOCK; }

int LastSocketError() { return WSAGetLastError(); }

bool IsConnectionReset(int code) { return code == WSAECONNRESET; }

bool IsResourceError(int code) { return code == WSAEMFILE || code == WSAENOBUFS; }

std::string SocketErrorText(int code) {
  // The native build's words, so that a reset device reads the same in both
  // (Windows says "An existing connection was forcibly closed...", Wine
  // "Connection reset by peer.").
  if (IsConnectionReset(code)) return "Connection reset by peer";
  return SystemErrorText(static_cast<DWORD>(code));
}

}  // namespace platform
