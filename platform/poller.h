// Many sockets watched from one thread: epoll natively, WSAPoll on Windows.
// A socket's owner reads or writes it until the call would block, and only
// then waits for it: natively each new readiness is told once (edge
// triggered), on Windows for as long as it lasts and only for what the
// owner wants, so that an owner that keeps its own idea of what is ready
// behaves the same over both. A read or send that gives less than asked
// means nothing more is there for now, but once kHangUp was told: then only
// kWouldBlock does (the end, or the error, is for ever, and told once).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace platform {

namespace SocketReady {
constexpr unsigned kRead = 1;    // data, a close or a connection to accept
constexpr unsigned kWrite = 2;   // room to send, or a connect that ended
constexpr unsigned kHangUp = 4;  // an error, or the peer's close: a read or write then tells which
}  // namespace SocketReady

struct ReadySocket {
  void* key;
  unsigned events;  // SocketReady bits
};

class Poller {
 public:
  virtual ~Poller() = default;
  // Starts watching `socket` (which must not block), told by `key`, for
  // `wanted` (SocketReady::kRead, kWrite, or both). False when the system
  // refuses (LastSocketError says why).
  virtual bool Watch(SocketHandle socket, void* key, unsigned wanted) = 0;
  // What the owner of a watched socket waits for from now on.
  virtual void Want(SocketHandle socket, unsigned wanted) = 0;
  // Before the socket is closed.
  virtual void Forget(SocketHandle socket) = 0;
  // Waits up to `timeoutMs` (at once for 0) for any watched socket; `ready`
  // is then every one that is, with what it is ready for. The count, or -1
  // on an error (a signal is none: 0).
  virtual int Wait(int timeoutMs, std::vector<ReadySocket>& ready) = 0;
};

// Null with the system's reason when it gives no poller.
std::unique_ptr<Poller> OpenPoller(std::string& error);

}  // namespace platform
