// The transfer session's rules in one place, in a form driven without
// blocking: the session is told what happened (a socket made, a connect
// ended, bytes taken, bytes arrived, the device's close, a failed call, time
// passing, a cancel) and answers what to do next (make a socket, connect,
// send, receive, each until a deadline), or that it ended, with which outcome
// and which close. What is sent, what each reply means, every wait, every
// outcome and when to reset are decided here and nowhere else; the window's
// blocking session (session.cpp) and the fleet's event loop only carry the
// steps out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "device/protocol.h"
#include "device/reply_reader.h"
#include "device/session.h"
#include "platform/socket.h"

using SessionClock = std::chrono::steady_clock;

// The most reply bytes a driver hands over at once: a block read.
constexpr std::size_t kReplyReadBytes = 4096;

struct SessionStep {
  enum class Kind {
    MakeSocket,  // create an IPv4 stream socket; then SocketMade or SocketFailed
    Connect,     // connect it to `address`:kDevicePort by `deadline` (none: as long as the system lets it)
    Opened,      // the connection is made: the session may Begin
    Send,        // hand `data` (`length` bytes) to the socket by `deadline`; then Sent with what it took
    Receive,     // up to `length` bytes by `deadline`; then Received, Closed or Failed
    End,         // the session is over: `outcome`, and the connection ended as `close` says
  };
  enum class Close {
    None,     // no socket to close
    Orderly,  // the socket's plain close: the session ended as the protocol says, or sent nothing
    Reset,    // a reset, so that nothing queued reaches the device after the session said it failed
  };
  static constexpr SessionClock::time_point kNoDeadline = SessionClock::time_point::max();

  Kind kind = Kind::End;
  const std::uint8_t* address = nullptr;  // Connect: four octets, first first
  const std::uint8_t* data = nullptr;     // Send
  std::size_t length = 0;                 // Send, Receive
  SessionClock::time_point deadline = kNoDeadline;
  int outcome = Outcome::kNothingSent;  // End
  Close close = Close::None;            // End
};

class SessionProtocol {
 public:
  // `options`: the stall limit, the connect limit, the send size and where
  // the details go; `progress` is told of each data send and of programming.
  SessionProtocol(const SessionOptions& options, ProgressSink& progress);

  // OpenConnection's part: the connect to the device at `octets`.
  SessionStep Open(const std::uint8_t octets[4], SessionClock::time_point now);
  SessionStep SocketMade(SessionClock::time_point now);
  SessionStep SocketFailed(int systemError);
  SessionStep Connected();

  // RunSession's part, on an open connection: the Safeboot box adds 10 to
  // job.phase first, then the component's command goes out.
  SessionStep Begin(UpdateJob& job, bool safeboot, SessionClock::time_point now);

  // What the driver saw, each answered with the next step.
  SessionStep Sent(std::size_t count, SessionClock::time_point now);  // at least one byte taken
  SessionStep Received(const char* bytes, std::size_t count, SessionClock::time_point now);
  SessionStep Closed();                                 // a receive gave no bytes: the device closed
  SessionStep Failed(int systemError);                  // the connect, a send or a receive failed
  SessionStep Waited(SessionClock::time_point now);     // time passed: a wait that ran out fails
  SessionStep Cancelled();                              // the cancel flag: the wait under way fails

  // The step asked for last (End once the session is over).
  const SessionStep& step() const { return step_; }

 private:
  enum class State { Idle, MakingSocket, Connecting, Opened, SendingCommand, SendingData, AwaitingReply, Ended };
  enum class Awaited { StartOk, FileOk, WriteStart, WriteOk };

  SessionStep Ask(SessionStep step);
  SessionStep End(int outcome);
  SessionStep SendData(SessionClock::time_point now);
  SessionStep Await(Awaited awaited, SessionClock::time_point now);
  // The step after the awaited reply came whole.
  SessionStep ReplyCame(SessionClock::time_point now);
  // The wait under way failed: by the system's error (0: none), its limit, or a cancel.
  SessionStep WaitFailed(int systemError, bool timedOut);
  // Takes bytes kept from an earlier block into the reply awaited now.
  SessionStep TakeKept(SessionClock::time_point now);
  SessionClock::time_point StallDeadline(SessionClock::time_point now) const;

  const SessionOptions options_;
  ProgressSink& progress_;
  SessionDetail unused_;
  SessionDetail& detail_;
  State state_ = State::Idle;
  SessionStep step_;
  std::uint8_t address_[4] = {};

  char commandLine_[kCommandLineSize] = {};
  std::size_t commandLength_ = 0;
  int slot_ = -1;
  const std::uint8_t* payload_ = nullptr;
  std::uint32_t length_ = 0, sent_ = 0;
  bool anythingSent_ = false;

  ReplyBuffer reply_;
  ReplyLine line_{reply_, ReplyMode::Raw};
  Awaited awaited_ = Awaited::StartOk;
  // Bytes of a block read that came after the line they ended: the next
  // reply's, taken before anything more is read.
  std::string kept_;
};

// Ends a session's connection as its End step says: nothing, the plain
// close, or a reset, before which what the system still held for the device
// is counted into `detail` (when given).
void CloseConnection(platform::SocketHandle socket, const SessionStep& end, SessionDetail* detail);
