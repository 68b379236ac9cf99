#include "device/session.h"

#include <chrono>
#include <cstdio>

#include "device/reply_reader.h"

namespace {

// Receives from the session's socket, within the wait left for this reply.
class SocketByteSource final : public ByteSource {
 public:
  SocketByteSource(platform::SocketHandle socket, int waitMilliseconds)
      : socket_(socket), deadline_(Clock::now() + std::chrono::milliseconds(waitMilliseconds)) {}

  bool ReceiveByte(char* into) override {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()).count();
    if (left < 0) left = 0;
    if (platform::WaitReadable(socket_, static_cast<int>(left)) != 1) return false;
    // No bytes means the device closed the connection: no byte to examine.
    return platform::Receive(socket_, into, 1) == 1;
  }

 private:
  using Clock = std::chrono::steady_clock;
  platform::SocketHandle socket_;
  Clock::time_point deadline_;
};

int Close(UpdateJob& job, int outcome) {
  platform::CloseSocket(job.connection);
  job.connection = platform::kNoSocket;
  return outcome;
}

}  // namespace

int OpenConnection(UpdateJob& job, SessionQueries& queries) {
  platform::AddSocketLibraryUser();
  std::uint8_t octets[4] = {};
  queries.GetAddress(octets);
  platform::SocketHandle socket = platform::CreateTcpSocket();
  if (socket == platform::kNoSocket) return Outcome::kSocketCreateFailed;
  // 0.0.0.0 (what a cleared address field reads) names no device; some
  // systems would connect it to this machine.
  const bool unspecified = octets[0] == 0 && octets[1] == 0 && octets[2] == 0 && octets[3] == 0;
  if (unspecified || !platform::Connect(socket, octets, kDevicePort)) {
    platform::CloseSocket(socket);
    return Outcome::kConnectFailed;
  }
  // Every send is then bounded by the stall limit, as every reply is.
  platform::SetNonBlocking(socket);
  job.connection = socket;
  return Outcome::kWritten;
}

int RunSession(UpdateJob& job, SessionQueries& queries, ProgressSink& progress, const SessionOptions& options) {
  if (queries.IsSafebootChecked()) job.phase += kBackupOffset;
  const char* command = CommandForPhase(job.phase);
  if (command == nullptr) return Close(job, Outcome::kRefused);
  const int slot = SlotOfPhase(job.phase);

  char line[kCommandLineSize];
  int lineLength = std::snprintf(line, sizeof line, "%s\r\n", command);
  // One send; a short count is not made up.
  if (platform::SendWithin(job.connection, line, lineLength, options.replyWaitMilliseconds) <= 0)
    return Close(job, Outcome::kCommandSendFailed);

  ReplyBuffer reply;
  auto readReply = [&](ReplyMode mode) {
    SocketByteSource source(job.connection, options.replyWaitMilliseconds);
    return ReadReply(reply, mode, source);
  };
  if (!readReply(ReplyMode::Raw)) return Close(job, Outcome::kReceiveFailed);
  if (!ReplyBegins(reply, Reply::kStartOk)) return Close(job, Outcome::kNotConfirmed);

  const std::uint32_t length = job.payload.length;
  std::uint32_t sent = 0;
  while (sent < length) {
    const std::uint32_t chunk = length - sent < kChunkSize ? length - sent : kChunkSize;
    const int n = platform::SendWithin(job.connection, job.payload.data + sent, static_cast<int>(chunk),
                                       options.replyWaitMilliseconds);
    // Nothing taken within the stall limit (a device that stopped reading) or an error.
    if (n <= 0) return Close(job, Outcome::kDataSendFailed);
    sent += static_cast<std::uint32_t>(n);
    progress.Transferred(sent, length);
  }

  if (AwaitsFileOk(slot)) {
    if (!readReply(ReplyMode::Line)) return Close(job, Outcome::kReceiveFailed);
    if (!ReplyBegins(reply, Reply::kFileOk)) return Close(job, Outcome::kRefused);
  }
  if (AwaitsWriteStart(slot)) {
    if (!readReply(ReplyMode::Line)) return Close(job, Outcome::kReceiveFailed);
    if (!ReplyBegins(reply, Reply::kWriteStart)) return Close(job, Outcome::kNotConfirmed);
  }
  progress.Programming();
  if (!readReply(ReplyMode::Line)) return Close(job, Outcome::kReceiveFailed);
  return Close(job, ReplyBegins(reply, Reply::kWriteOk) ? Outcome::kWritten : Outcome::kNotConfirmed);
}
