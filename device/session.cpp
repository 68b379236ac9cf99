// The blocking driver of the session's rules (session_protocol.h): one
// session per component on the thread that runs it, each step carried out
// with the socket calls the window makes, one received byte at a time.
#include "device/session.h"

#include "device/session_protocol.h"

namespace {

using Clock = SessionClock;
using Kind = SessionStep::Kind;

// A wait cut into slices when the session can be cancelled.
constexpr int kCancelSliceMilliseconds = 100;

// Rounded up: 0 only once the deadline has come.
int MillisecondsLeft(Clock::time_point deadline) {
  if (deadline == SessionStep::kNoDeadline) return -1;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : left > 0x7fffffff ? 0x7fffffff : static_cast<int>(left);
}

bool Cancelled(const SessionOptions& options) { return options.cancel != nullptr && *options.cancel; }

// How long one wait may block: all that is left, or a slice when a cancel may come.
int Slice(int left, const SessionOptions& options) {
  return options.cancel != nullptr && (left < 0 || left > kCancelSliceMilliseconds) ? kCancelSliceMilliseconds : left;
}

// The connect of a Connect step: blocking for as long as the system lets it
// (the window), or without blocking within its deadline, watched by the cancel flag.
SessionStep Connect(SessionProtocol& protocol, platform::SocketHandle socket, const SessionOptions& options) {
  const SessionStep& step = protocol.step();
  if (step.deadline == SessionStep::kNoDeadline) {
    if (platform::Connect(socket, step.address, kDevicePort)) return protocol.Connected();
    return protocol.Failed(platform::LastSocketError());
  }
  const int started = platform::StartConnect(socket, step.address, kDevicePort);
  if (started == 1) return protocol.Connected();
  if (started < 0) return protocol.Failed(platform::LastSocketError());
  for (;;) {
    if (Cancelled(options)) return protocol.Cancelled();
    const int left = MillisecondsLeft(step.deadline);
    if (left == 0) {
      const SessionStep next = protocol.Waited(Clock::now());
      if (next.kind == Kind::Connect) continue;
      return next;
    }
    const int r = platform::WaitConnected(socket, Slice(left, options));
    if (r < 0) return protocol.Failed(platform::LastSocketError());
    if (r == 1) return protocol.Connected();
  }
}

// A Send step: what the device takes within the stall limit.
SessionStep Send(SessionProtocol& protocol, platform::SocketHandle socket, const SessionOptions& options) {
  const SessionStep step = protocol.step();
  for (;;) {
    if (Cancelled(options)) return protocol.Cancelled();
    const int left = MillisecondsLeft(step.deadline);
    const int slice = Slice(left, options);
    const int n = platform::SendWithin(socket, step.data, static_cast<int>(step.length), slice);
    if (n < 0) return protocol.Failed(platform::LastSocketError());
    if (n > 0) return protocol.Sent(static_cast<std::size_t>(n), Clock::now());
    if (slice == left) {
      // Nothing taken within the stall limit (a device that stopped reading).
      const SessionStep next = protocol.Waited(Clock::now());
      if (next.kind != Kind::Send) return next;
    }
  }
}

// A Receive step: one receive call asking for exactly one byte, so that
// nothing after a line's end is taken from the connection.
SessionStep Receive(SessionProtocol& protocol, platform::SocketHandle socket, const SessionOptions& options) {
  const SessionStep step = protocol.step();
  for (;;) {
    if (Cancelled(options)) return protocol.Cancelled();
    // Checked before every byte, so that bytes that never make a line (a
    // flood of zero bytes) cannot hold the wait past its limit.
    const int left = MillisecondsLeft(step.deadline);
    if (left == 0) {
      const SessionStep next = protocol.Waited(Clock::now());
      if (next.kind == Kind::Receive) continue;
      return next;
    }
    const int r = platform::WaitReadable(socket, Slice(left, options));
    if (r < 0) return protocol.Failed(platform::LastSocketError());
    if (r == 1) break;
  }
  char byte;
  const int n = platform::Receive(socket, &byte, 1);
  if (n < 0) return protocol.Failed(platform::LastSocketError());
  // No bytes means the device closed the connection: no byte to examine.
  if (n == 0) return protocol.Closed();
  return protocol.Received(&byte, 1, Clock::now());
}

// The connect sends nothing and shows no progress.
struct NoProgress final : ProgressSink {
  void Transferred(std::uint32_t, std::uint32_t) override {}
  void Programming() override {}
};

}  // namespace

void CloseConnection(platform::SocketHandle socket, const SessionStep& end, SessionDetail* detail) {
  switch (end.close) {
    case SessionStep::Close::None: return;
    case SessionStep::Close::Orderly: platform::CloseSocket(socket); return;
    case SessionStep::Close::Reset:
      // What never left for the device is known only before the reset drops it.
      if (detail != nullptr) detail->untakenBytes = platform::UnsentBytes(socket);
      platform::ResetSocket(socket);
      return;
  }
}

int OpenConnection(UpdateJob& job, SessionQueries& queries, const SessionOptions& options) {
  platform::AddSocketLibraryUser();
  std::uint8_t octets[4] = {};
  queries.GetAddress(octets);
  NoProgress none;
  SessionProtocol protocol(options, none);
  protocol.Open(octets, Clock::now());
  const platform::SocketHandle socket = platform::CreateTcpSocket();
  SessionStep step = socket == platform::kNoSocket ? protocol.SocketFailed(platform::LastSocketError())
                                                   : protocol.SocketMade(Clock::now());
  if (step.kind == Kind::Connect) step = Connect(protocol, socket, options);
  if (step.kind != Kind::Opened) {
    CloseConnection(socket, step, options.detail);
    platform::ReleaseSocketLibraryUser();
    return step.outcome;
  }
  // Every send is then bounded by the stall limit, as every reply is.
  platform::SetNonBlocking(socket);
  job.connection = socket;
  return Outcome::kWritten;
}

int RunSession(UpdateJob& job, SessionQueries& queries, ProgressSink& progress, const SessionOptions& options) {
  SessionProtocol protocol(options, progress);
  SessionStep step = protocol.Begin(job, queries.IsSafebootChecked(), Clock::now());
  while (step.kind == Kind::Send || step.kind == Kind::Receive)
    step = step.kind == Kind::Send ? Send(protocol, job.connection, options) : Receive(protocol, job.connection, options);
  // Every session's end: the connection closed as the protocol says, and
  // the socket library's reference that its OpenConnection took given back.
  CloseConnection(job.connection, step, options.detail);
  job.connection = platform::kNoSocket;
  platform::ReleaseSocketLibraryUser();
  return step.outcome;
}
