// IPv4 TCP sockets: Windows Sockets 1.1 on Windows, BSD sockets elsewhere.
// A client socket connects blocking (the window) or without blocking (the
// tools, bounded and cancellable), and is non-blocking once connected, so
// that every send is bounded by the session's stall limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using SocketHandle = std::intptr_t;
constexpr SocketHandle kNoSocket = -1;

// Asks for Windows Sockets 1.1. True when the library started and granted
// exactly 1.1; otherwise the library is released again. Always true elsewhere.
bool StartSocketLibrary();
// Releases one StartSocketLibrary (or AddSocketLibraryUser) reference.
void StopSocketLibrary();
// Takes a further reference on the library, as the session does for every
// connection (its result is not needed); the session gives it back with
// ReleaseSocketLibraryUser when the connection ends.
void AddSocketLibraryUser();
// Gives back one reference AddSocketLibraryUser took (none when it failed).
void ReleaseSocketLibraryUser();

SocketHandle CreateTcpSocket();
// Connects to octets[0].octets[1].octets[2].octets[3]:port; waits as long as the system lets it.
bool Connect(SocketHandle socket, const std::uint8_t octets[4], std::uint16_t port);
// Starts a connect that does not block (the socket is made non-blocking):
// 1 connected at once, 0 under way (WaitConnected), -1 failed.
int StartConnect(SocketHandle socket, const std::uint8_t octets[4], std::uint16_t port);
// Waits up to `timeoutMs` for a connect under way: 1 connected, 0 still
// under way, -1 failed (LastSocketError then gives the system's reason).
int WaitConnected(SocketHandle socket, int timeoutMs);
// Returns the count sent, or -1 on error.
int Send(SocketHandle socket, const void* data, int length);
// Makes sends on the socket return at once when the peer takes nothing
// (SendWithin then waits), so that no send can block for ever.
bool SetNonBlocking(SocketHandle socket);
// Sends what the peer accepts within `timeoutMs`: the count sent (at least 1),
// 0 when it accepted nothing in that time, -1 on error.
int SendWithin(SocketHandle socket, const void* data, int length, int timeoutMs);
// Returns the count received, 0 when the peer closed, -1 on error (a reset
// too, on every system: IsConnectionReset then tells it).
int Receive(SocketHandle socket, void* buffer, int length);
// As Receive, but what it gives stays to be received again.
int Peek(SocketHandle socket, void* buffer, int length);
// 1 when data (or the peer's close) can be read, 0 when `timeoutMs` passed, -1 on error.
int WaitReadable(SocketHandle socket, int timeoutMs);
void CloseSocket(SocketHandle socket);

// Server side, for the device simulator and the test devices.
// Listens on address:port (port 0: any free port); kNoSocket on failure.
SocketHandle Listen(const std::uint8_t octets[4], std::uint16_t port, int backlog);
// The port a listening socket is bound to.
std::uint16_t LocalPort(SocketHandle socket);
SocketHandle Accept(SocketHandle listener);
// Sends each write at once, for replies that must arrive as their own segments.
void SetNoDelay(SocketHandle socket);
// Closes with a reset instead of an orderly close.
void ResetSocket(SocketHandle socket);
// Data bytes handed to the socket that have not left this machine yet (what
// a reset then drops; bytes on their way still reach the peer ahead of the
// reset); -1 when the system cannot tell.
long long UnsentBytes(SocketHandle socket);
// Sockets of an event loop (platform/poller.h), which never block: a call
// that would wait gives kWouldBlock instead.
constexpr int kWouldBlock = -2;
// A socket that does not block, made so in one call where the system can.
SocketHandle CreateNonBlockingTcpSocket();
// Starts a connect on such a socket: 1 connected at once, 0 under way (the
// poller tells its end: ConnectError then says whether it failed), -1 failed.
int StartConnectNow(SocketHandle socket, const std::uint8_t octets[4], std::uint16_t port);
// After a connect under way ended: 0 when it connected, else the system's
// error (which LastSocketError then gives too).
int ConnectError(SocketHandle socket);
// The count received; 0 when the peer closed; kWouldBlock when nothing is
// there yet; -1 on an error (a reset too: IsConnectionReset tells it).
int ReceiveNow(SocketHandle socket, void* buffer, int length);
// As ReceiveNow, but what it gives stays to be received again.
int PeekNow(SocketHandle socket, void* buffer, int length);
// The count the socket took (at least 1); kWouldBlock when it takes
// nothing now; -1 on an error.
int SendNow(SocketHandle socket, const void* data, int length);
// A connection waiting on a listener that does not block, itself made not
// to block; kNoSocket when none waits (IsWouldBlock) or on a failure.
SocketHandle AcceptNow(SocketHandle listener);
// True when the error means the call would have had to wait.
bool IsWouldBlock(int code);

// The last socket error of this thread, as a number.
int LastSocketError();
// True when the error means the peer reset the connection.
bool IsConnectionReset(int code);
// True when the error means the process or the system ran out of sockets or
// memory for them (not a fault of the device).
bool IsResourceError(int code);
// The system's text for a socket error ("Address already in use"); a reset
// is "Connection reset by peer" in every build.
std::string SocketErrorText(int code);

}  // namespace platform
