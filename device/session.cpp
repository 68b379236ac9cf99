#include "device/session.h"

#include <chrono>
#include <cstdio>

#include "device/reply_reader.h"

namespace {

using Clock = std::chrono::steady_clock;

// A wait cut into slices when the session can be cancelled.
constexpr int kCancelSliceMilliseconds = 100;

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

bool Cancelled(const SessionOptions& options) { return options.cancel != nullptr && *options.cancel; }

// Receives from the session's socket, within the wait left for this reply.
class SocketByteSource final : public ByteSource {
 public:
  SocketByteSource(platform::SocketHandle socket, const SessionOptions& options)
      : socket_(socket), options_(options),
        deadline_(Clock::now() + std::chrono::milliseconds(options.replyWaitMilliseconds)) {}

  bool ReceiveByte(char* into) override {
    for (;;) {
      if (Cancelled(options_)) return false;
      const int left = MillisecondsLeft(deadline_);
      // Checked before every byte, so that bytes that never make a line (a
      // flood of zero bytes) cannot hold the wait past its limit.
      if (left == 0) return TimedOut();
      const int slice = options_.cancel != nullptr && left > kCancelSliceMilliseconds ? kCancelSliceMilliseconds : left;
      const int r = platform::WaitReadable(socket_, slice);
      if (r < 0) return Failed();
      if (r == 1) break;
    }
    // No bytes means the device closed the connection: no byte to examine.
    const int n = platform::Receive(socket_, into, 1);
    if (n < 0) return Failed();
    return n == 1;
  }

 private:
  bool TimedOut() {
    if (options_.detail != nullptr) options_.detail->timedOut = true;
    return false;
  }
  bool Failed() {
    if (options_.detail != nullptr) options_.detail->systemError = platform::LastSocketError();
    return false;
  }

  platform::SocketHandle socket_;
  const SessionOptions& options_;
  Clock::time_point deadline_;
};

void NoteSystemError(const SessionOptions& options) {
  if (options.detail != nullptr) options.detail->systemError = platform::LastSocketError();
}

// A send bounded by the stall limit, and by the cancel flag.
int SendBounded(platform::SocketHandle socket, const void* data, int length, const SessionOptions& options) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.replyWaitMilliseconds);
  for (;;) {
    if (Cancelled(options)) return -1;
    const int left = MillisecondsLeft(deadline);
    const int slice = options.cancel != nullptr && left > kCancelSliceMilliseconds ? kCancelSliceMilliseconds : left;
    const int n = platform::SendWithin(socket, data, length, slice);
    if (n < 0) NoteSystemError(options);
    if (n != 0) return n;
    if (slice == left) {
      if (options.detail != nullptr) options.detail->timedOut = true;
      return 0;
    }
  }
}

// The connect of the tools: without blocking, within the connect limit,
// watched by the cancel flag.
bool ConnectBounded(platform::SocketHandle socket, const std::uint8_t octets[4], const SessionOptions& options) {
  const int started = platform::StartConnect(socket, octets, kDevicePort);
  if (started != 0) {
    if (started < 0) NoteSystemError(options);
    return started == 1;
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(options.connectWaitMilliseconds);
  for (;;) {
    if (Cancelled(options)) return false;
    const int left = MillisecondsLeft(deadline);
    if (left == 0) {
      if (options.detail != nullptr) options.detail->timedOut = true;
      return false;
    }
    const int r = platform::WaitConnected(socket, left > kCancelSliceMilliseconds ? kCancelSliceMilliseconds : left);
    if (r < 0) NoteSystemError(options);
    if (r != 0) return r == 1;
  }
}

// Every session's end: the connection closed, and the socket library's
// reference that its OpenConnection took given back. An orderly close only
// where the session ended as the protocol says (WRITE OK came, or nothing
// was sent); any other end resets the connection, so that bytes still
// queued never reach the device after the session has said it failed.
int Close(UpdateJob& job, int outcome, const SessionOptions& options, bool anythingSent) {
  if (outcome == Outcome::kWritten || !anythingSent) {
    platform::CloseSocket(job.connection);
  } else {
    // What never left for the device is known only before the reset drops it.
    if (options.detail != nullptr) {
      options.detail->reset = true;
      options.detail->untakenBytes = platform::UnsentBytes(job.connection);
    }
    platform::ResetSocket(job.connection);
  }
  job.connection = platform::kNoSocket;
  platform::ReleaseSocketLibraryUser();
  return outcome;
}

}  // namespace

int OpenConnection(UpdateJob& job, SessionQueries& queries, const SessionOptions& options) {
  platform::AddSocketLibraryUser();
  std::uint8_t octets[4] = {};
  queries.GetAddress(octets);
  platform::SocketHandle socket = platform::CreateTcpSocket();
  if (socket == platform::kNoSocket) {
    NoteSystemError(options);
    platform::ReleaseSocketLibraryUser();
    return Outcome::kSocketCreateFailed;
  }
  // 0.0.0.0 (what a cleared address field reads) names no device; some
  // systems would connect it to this machine.
  const bool unspecified = octets[0] == 0 && octets[1] == 0 && octets[2] == 0 && octets[3] == 0;
  bool connected = false;
  if (!unspecified) {
    if (options.connectWaitMilliseconds > 0) {
      connected = ConnectBounded(socket, octets, options);
    } else {
      connected = platform::Connect(socket, octets, kDevicePort);
      if (!connected) NoteSystemError(options);
    }
  }
  if (!connected) {
    platform::CloseSocket(socket);
    platform::ReleaseSocketLibraryUser();
    return Outcome::kConnectFailed;
  }
  // Every send is then bounded by the stall limit, as every reply is.
  platform::SetNonBlocking(socket);
  job.connection = socket;
  return Outcome::kWritten;
}

int RunSession(UpdateJob& job, SessionQueries& queries, ProgressSink& progress, const SessionOptions& options) {
  if (queries.IsSafebootChecked()) job.phase += kBackupOffset;
  bool anythingSent = false;
  auto end = [&](int outcome) { return Close(job, outcome, options, anythingSent); };
  const char* command = CommandForPhase(job.phase);
  if (command == nullptr) return end(Outcome::kRefused);
  const int slot = SlotOfPhase(job.phase);

  char line[kCommandLineSize];
  int lineLength = std::snprintf(line, sizeof line, "%s\r\n", command);
  // One send; a short count is not made up.
  if (SendBounded(job.connection, line, lineLength, options) <= 0) return end(Outcome::kCommandSendFailed);
  anythingSent = true;
  if (options.detail != nullptr) options.detail->commandSent = true;

  ReplyBuffer reply;
  auto readReply = [&](ReplyMode mode) {
    SocketByteSource source(job.connection, options);
    return ReadReply(reply, mode, source);
  };
  if (!readReply(ReplyMode::Raw)) return end(Outcome::kReceiveFailed);
  if (!ReplyBegins(reply, Reply::kStartOk)) {
    if (options.detail != nullptr) options.detail->commandRefused = ReplyBegins(reply, Reply::kStartNg);
    return end(Outcome::kNotConfirmed);
  }
  if (options.detail != nullptr) options.detail->commandConfirmed = true;

  const std::uint32_t length = job.payload.length;
  std::uint32_t sent = 0;
  const std::uint32_t most = options.sendChunkBytes > 0 ? options.sendChunkBytes : kChunkSize;
  while (sent < length) {
    const std::uint32_t chunk = length - sent < most ? length - sent : most;
    const int n = SendBounded(job.connection, job.payload.data + sent, static_cast<int>(chunk), options);
    // Nothing taken within the stall limit (a device that stopped reading) or an error.
    if (n <= 0) return end(Outcome::kDataSendFailed);
    sent += static_cast<std::uint32_t>(n);
    progress.Transferred(sent, length);
  }

  if (AwaitsFileOk(slot)) {
    if (!readReply(ReplyMode::Line)) return end(Outcome::kReceiveFailed);
    if (!ReplyBegins(reply, Reply::kFileOk)) return end(Outcome::kRefused);
  }
  if (AwaitsWriteStart(slot)) {
    if (!readReply(ReplyMode::Line)) return end(Outcome::kReceiveFailed);
    if (!ReplyBegins(reply, Reply::kWriteStart)) return end(Outcome::kNotConfirmed);
  }
  progress.Programming();
  if (!readReply(ReplyMode::Line)) return end(Outcome::kReceiveFailed);
  return end(ReplyBegins(reply, Reply::kWriteOk) ? Outcome::kWritten : Outcome::kNotConfirmed);
}
