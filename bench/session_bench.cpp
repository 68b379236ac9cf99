// Writing a 64 MiB component with RunSession to a loopback receiver, against
// a plain sender of the same bytes in 1024-byte sends to the same receiver.
// The receiver takes the bytes into a fixed buffer and keeps none, so that
// the figure is the sender's and not the receiver's.
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "device/address.h"
#include "device/session.h"
#include "device/status_line.h"
#include "fake_device.h"
#include "packages.h"
#include "platform/socket.h"

namespace {

constexpr std::size_t kLength = 64u << 20;
const char kAddress[] = "127.0.9.1";

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

double WithRunSession(const std::vector<std::uint8_t>& bytes) {
  // The script answers in the order RunSession waits: command, start reply, data, then two lines
  // sent together. ReadReply takes one byte at a time, so the second line stays in the connection
  // for the next wait.
  FakeDevice device(kAddress, {Device::ReadCommand(), Device::Reply("VER UP START OK\r\n"),
                               Device::DrainData(kLength), Device::Reply("WRITE START\r\nWRITE OK\r\n")});
  UpdateJob job;
  FixedQueries queries;
  ParseAddress(kAddress, queries.octets);
  // Phase 2 is slot 1, which awaits WRITE START and WRITE OK but no FILE OK, so the script must
  // not send one.
  job.phase = 2;
  job.payload = PayloadView{bytes.data(), static_cast<std::uint32_t>(bytes.size())};
  auto start = std::chrono::steady_clock::now();
  int outcome = OpenConnection(job, queries);
  StatusLineProgress progress;
  // Only a successful OpenConnection leaves a socket in job.connection; RunSession closes it
  // whatever the outcome.
  if (outcome == 0) outcome = RunSession(job, queries, progress);
  auto end = std::chrono::steady_clock::now();
  if (outcome != 0) std::fprintf(stderr, "session_bench: outcome %d\n", outcome);
  return Seconds(end - start);
}

double WithPlainSends(const std::vector<std::uint8_t>& bytes) {
  FakeDevice device(kAddress, {Device::DrainData(kLength)});
  std::uint8_t octets[4];
  ParseAddress(kAddress, octets);
  auto start = std::chrono::steady_clock::now();
  platform::SocketHandle s = platform::CreateTcpSocket();
  platform::Connect(s, octets, kDevicePort);
  for (std::size_t sent = 0; sent < bytes.size();) {
    int n = platform::Send(s, bytes.data() + sent, 1024);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  platform::CloseSocket(s);
  // Finish counts in this time, while WithRunSession stops its clock when RunSession returns after
  // the last reply.
  device.Finish();
  return Seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    std::printf("usage: session_bench\n\nWrites a 64 MiB component with RunSession and with plain 1024-byte sends\n"
                "to a loopback receiver (%s) and prints both throughputs and their ratio.\n", kAddress);
    return std::string(argv[1]) == "--help" ? 0 : 2;
  }
  // WithPlainSends creates its socket without taking a library reference as OpenConnection does,
  // so the library must be started before it runs.
  platform::StartSocketLibrary();
  std::vector<std::uint8_t> bytes = Pattern(kLength);
  double best[2] = {1e9, 1e9};
  for (int round = 0; round < 3; ++round) {
    double plain = WithPlainSends(bytes), session = WithRunSession(bytes);
    if (plain < best[0]) best[0] = plain;
    if (session < best[1]) best[1] = session;
  }
  const double mib = kLength / double(1 << 20);
  std::printf("plain 1024-byte sends  %8.1f MiB/s\n", mib / best[0]);
  std::printf("RunSession             %8.1f MiB/s\n", mib / best[1]);
  // Throughput is inverse to time, so the session's time goes on top: 0.10 s plain and 0.12 s in
  // the session print 1.20, the session being slower.
  std::printf("ratio (plain/session)  %8.2f\n", best[1] / best[0]);
  return 0;
}
