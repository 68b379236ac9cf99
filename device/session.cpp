#include "device/session.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "device/reply_reader.h"
#include "device/status_line.h"

namespace {

constexpr std::size_t kCommandLineSize = 32;
constexpr std::uint32_t kChunkSize = 1024;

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

const char* CommandForPhase(std::int32_t phase) {
  switch (phase) {
    case 1: return "TAVO VER UP START";
    case 2: return "FPGA VER UP START";
    case 3: return "VSTR VER UP START";
    case 11: return "TAVO BACK UP START";
    case 12: return "FPGA BACK UP START";
    case 13: return "VSTR BACK UP START";
    default: return nullptr;
  }
}

int OpenConnection(UpdateJob& job, SessionQueries& queries) {
  platform::AddSocketLibraryUser();
  std::uint8_t octets[4] = {};
  queries.GetAddress(octets);
  platform::SocketHandle socket = platform::CreateTcpSocket();
  if (socket == platform::kNoSocket) return Outcome::kSocketCreateFailed;
  if (!platform::Connect(socket, octets, kDevicePort)) {
    platform::CloseSocket(socket);
    return Outcome::kConnectFailed;
  }
  job.connection = socket;
  return Outcome::kWritten;
}

int RunSession(UpdateJob& job, SessionQueries& queries, const SessionOptions& options) {
  if (queries.IsSafebootChecked()) job.phase += UpdatePhase::kBackupOffset;
  const char* command = CommandForPhase(job.phase);
  if (command == nullptr) return Close(job, Outcome::kRefused);

  char line[kCommandLineSize];
  int lineLength = std::snprintf(line, sizeof line, "%s\r\n", command);
  // One send; a short count is not made up.
  if (platform::Send(job.connection, line, lineLength) < 0) return Close(job, Outcome::kCommandSendFailed);

  ReplyBuffer reply;
  {
    SocketByteSource source(job.connection, options.replyWaitMilliseconds);
    if (!ReadReply(reply, ReplyMode::Raw, source)) return Close(job, Outcome::kReceiveFailed);
  }
  if (!ReplyBegins(reply, "VER UP START OK")) return Close(job, Outcome::kNotConfirmed);

  const std::uint32_t length = job.payload.length;
  std::uint32_t sent = 0;
  while (sent < length) {
    const std::uint32_t chunk = length - sent < kChunkSize ? length - sent : kChunkSize;
    const int n = platform::Send(job.connection, job.payload.data + sent, static_cast<int>(chunk));
    // A blocking send that moved nothing would never finish: a failure too.
    if (n <= 0) return Close(job, Outcome::kDataSendFailed);
    sent += static_cast<std::uint32_t>(n);
    char status[kStatusLineSize];
    std::snprintf(status, sizeof status, "Transfer.. [%10lu/%10lu]", static_cast<unsigned long>(sent),
                  static_cast<unsigned long>(length));
    StatusLine::Write(status);
  }

  auto readLine = [&]() {
    SocketByteSource source(job.connection, options.replyWaitMilliseconds);
    return ReadReply(reply, ReplyMode::Line, source);
  };
  const int component = job.phase % 10;
  if (component == 1 || component == 3) {
    if (!readLine()) return Close(job, Outcome::kReceiveFailed);
    if (!ReplyBegins(reply, "FILE OK")) return Close(job, Outcome::kRefused);
  }
  if (component != 3) {
    if (!readLine()) return Close(job, Outcome::kReceiveFailed);
    if (!ReplyBegins(reply, "WRITE START")) return Close(job, Outcome::kNotConfirmed);
  }
  StatusLine::Write("Programing ....");
  if (!readLine()) return Close(job, Outcome::kReceiveFailed);
  return Close(job, ReplyBegins(reply, "WRITE OK") ? Outcome::kWritten : Outcome::kNotConfirmed);
}
