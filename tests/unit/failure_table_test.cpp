// The protocol's failure paths as one table: for each component and each
// reply of its exchange, each fault a device or a link produces, the outcome
// the session must reach, with the socket closed. Then a cut-off sweep: the
// device closes after every possible number of bytes of every reply, and
// after every chunk of a small component; no cut ever gives outcome 0.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "device/address.h"
#include "device/protocol.h"
#include "device/session.h"
#include "fake_device.h"
#include "packages.h"

namespace {

// The stall limit where a silent device is what ends the session: short, so
// those cases end soon, yet long past any reply a busy machine delays (every
// reply before the silence is bound by it too).
constexpr int kStallMilliseconds = 1500;
// Where the device's own act (a close, a reset, a reply) ends the session,
// the limit only catches a hang.
constexpr int kHangMilliseconds = 60000;

// Each component's exchange after the command line, literally.
const struct {
  int phase;
  const char* name;
  std::vector<std::string> replies;  // the first is read before the data
} kExchanges[] = {
    {1, "Software", {"VER UP START OK\r\n", "FILE OK\r\n", "WRITE START\r\n", "WRITE OK\r\n"}},
    {2, "Fpga", {"VER UP START OK\r\n", "WRITE START\r\n", "WRITE OK\r\n"}},
    {3, "VersionString", {"VER UP START OK\r\n", "FILE OK\r\n", "WRITE OK\r\n"}},
};

enum class Fault { Fin, Rst, Stall, Garbage, LongLine, LfWithoutCr, Ng, ZeroAhead, ZeroBehind, ZeroFlood };

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::Fin: return "closed (FIN)";
    case Fault::Rst: return "reset (RST)";
    case Fault::Stall: return "silent";
    case Fault::Garbage: return "garbage";
    case Fault::LongLine: return "a line of 40 bytes";
    case Fault::LfWithoutCr: return "LF without CR";
    case Fault::Ng: return "NG text";
    case Fault::ZeroAhead: return "zero byte ahead of the line";
    case Fault::ZeroBehind: return "zero byte after the line";
    case Fault::ZeroFlood: return "zero bytes without end";
  }
  return "?";
}

// The outcome of each fault in place of each reply: by the reply's own text.
int ExpectedOutcome(Fault fault, const std::string& reply, bool first) {
  const bool fileOk = reply.rfind("FILE OK", 0) == 0;
  switch (fault) {
    case Fault::Fin:
    case Fault::Rst:
    case Fault::Stall:
    case Fault::LongLine:
    // The first reply stores them (a line of 32 zero bytes without an end);
    // later ones skip them, but only for as long as the stall limit.
    case Fault::ZeroFlood: return Outcome::kReceiveFailed;
    case Fault::Garbage:
    case Fault::Ng: return fileOk ? Outcome::kRefused : Outcome::kNotConfirmed;
    case Fault::LfWithoutCr:
    case Fault::ZeroBehind: return Outcome::kWritten;
    // The first reply is compared as received; later lines skip leading zeros.
    case Fault::ZeroAhead: return first ? Outcome::kNotConfirmed : Outcome::kWritten;
  }
  return -99;
}

// The device's NG in place of each awaited reply.
std::string NgFor(const std::string& reply) {
  if (reply == "VER UP START OK\r\n") return "VER UP START NG\r\n";
  if (reply == "FILE OK\r\n") return "FILE NG\r\n";
  return "WRITE NG\r\n";
}

// What the device sends in place of `reply`; a fault that ends the session leaves it silent after.
std::vector<DeviceStep> FaultySteps(Fault fault, const std::string& reply) {
  const std::string ng = NgFor(reply);
  switch (fault) {
    case Fault::Fin: return {Device::Close()};
    case Fault::Rst: return {Device::Reset()};
    case Fault::Stall: return {Device::Stall()};
    case Fault::Garbage: return {Device::Reply("#%&* garbage *&%#\r\n"), Device::Stall()};
    case Fault::LongLine: return {Device::Reply(std::string(40, 'X')), Device::Stall()};
    case Fault::LfWithoutCr: return {Device::Reply(reply.substr(0, reply.size() - 2) + "\n")};
    case Fault::Ng: return {Device::Reply(ng), Device::Stall()};
    case Fault::ZeroAhead: return {Device::Reply(std::string(1, '\0') + reply)};
    case Fault::ZeroBehind: return {Device::Reply(reply + std::string(1, '\0'))};
    case Fault::ZeroFlood: return {Device::ZeroFlood()};
  }
  return {};
}

struct Session {
  UpdateJob job;
  FixedQueries queries;
  std::vector<std::uint8_t> payload;

  Session(const char* address, int phase, std::size_t length) : payload(Pattern(length)) {
    ParseAddress(address, queries.octets);
    job.phase = phase;
    job.payload = PayloadView{payload.data(), static_cast<std::uint32_t>(payload.size())};
  }
  int Run(int stallMilliseconds) {
    struct : ProgressSink {
      void Transferred(std::uint32_t, std::uint32_t) override {}
      void Programming() override {}
    } quiet;
    SessionOptions options;
    options.replyWaitMilliseconds = stallMilliseconds;
    int outcome = OpenConnection(job, queries);
    if (outcome == Outcome::kWritten) outcome = RunSession(job, queries, quiet, options);
    return outcome;
  }
};

std::size_t LengthOf(int phase) { return phase == 3 ? 8 : 2500; }

// The command line a session of `phase` sends first.
std::string CommandLineOf(int phase) { return std::string(CommandForPhase(phase)) + "\r\n"; }

TEST(FailureTable, EachFaultAtEachReplyGivesItsOutcome) {
  const Fault faults[] = {Fault::Fin,         Fault::Rst, Fault::Stall,     Fault::Garbage,    Fault::LongLine,
                          Fault::LfWithoutCr, Fault::Ng,  Fault::ZeroAhead, Fault::ZeroBehind, Fault::ZeroFlood};
  int cases = 0;
  double longest = 0;
  for (const auto& exchange : kExchanges) {
    for (std::size_t at = 0; at < exchange.replies.size(); ++at) {
      for (Fault fault : faults) {
        SCOPED_TRACE(std::string(exchange.name) + ", in place of " + exchange.replies[at] + ": " + FaultName(fault));
        const std::size_t length = LengthOf(exchange.phase);
        const int expected = ExpectedOutcome(fault, exchange.replies[at], at == 0);
        // The exchange up to the fault; when the session takes the fault in its
        // stride, the rest of the exchange follows it.
        std::vector<DeviceStep> script = {Device::ReadCommand()};
        for (std::size_t i = 0; i < exchange.replies.size(); ++i) {
          if (i == at) {
            for (const DeviceStep& step : FaultySteps(fault, exchange.replies[i])) script.push_back(step);
            if (expected != Outcome::kWritten) break;
          } else {
            script.push_back(Device::Reply(exchange.replies[i]));
          }
          if (i == 0) script.push_back(Device::ReadData(length));
        }
        Session session("127.0.10.1", exchange.phase, length);
        FakeDevice device("127.0.10.1", script);
        ASSERT_TRUE(device.listening());
        const auto start = std::chrono::steady_clock::now();
        const bool silent = fault == Fault::Stall || fault == Fault::LongLine || fault == Fault::ZeroFlood;
        EXPECT_EQ(session.Run(silent ? kStallMilliseconds : kHangMilliseconds), expected);
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        EXPECT_EQ(session.job.connection, platform::kNoSocket);
        ++cases;
      }
    }
  }
  std::printf("failure table: %d cases, longest time to an outcome %.3f s\n", cases, longest);
}

TEST(FailureTable, LinkFaultsAroundTheData) {
  const struct {
    const char* name;
    std::vector<DeviceStep> script;
    std::size_t length;
    std::vector<int> outcomes;  // any of these
    bool silent = false;        // the stall limit ends it
  } cases[] = {
      {"the device stops reading the data", {Device::ReadCommand(), Device::Reply("VER UP START OK\r\n"),
                                             Device::ReadData(4096), Device::StopReading()},
       64u << 20, {Outcome::kDataSendFailed}, true},
      {"reset during the data", {Device::ReadCommand(), Device::Reply("VER UP START OK\r\n"), Device::ReadData(4096),
                                 Device::Reset()},
       8u << 20, {Outcome::kDataSendFailed}},
      {"closed during the data", {Device::ReadCommand(), Device::Reply("VER UP START OK\r\n"), Device::ReadData(4096),
                                  Device::Close()},
       8u << 20, {Outcome::kDataSendFailed, Outcome::kReceiveFailed}},
      {"closed before the command", {Device::Close()}, 100, {Outcome::kCommandSendFailed, Outcome::kReceiveFailed}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session session("127.0.10.2", 1, c.length);
    FakeDevice device("127.0.10.2", c.script);
    const int outcome = session.Run(c.silent ? kStallMilliseconds : kHangMilliseconds);
    EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), outcome), c.outcomes.end()) << outcome;
    EXPECT_EQ(session.job.connection, platform::kNoSocket);
  }
  Session refused("127.0.10.3", 1, 100);  // nobody listens there
  EXPECT_EQ(refused.Run(kHangMilliseconds), Outcome::kConnectFailed);
  // What a cleared address field reads connects nowhere, not to this machine.
  const std::uint8_t local[4] = {127, 0, 0, 1};
  platform::StartSocketLibrary();  // for the test's own listener
  platform::SocketHandle listener = platform::Listen(local, kDevicePort, 4);
  ASSERT_NE(listener, platform::kNoSocket);
  Session nowhere("0.0.0.0", 1, 100);
  EXPECT_EQ(nowhere.Run(kHangMilliseconds), Outcome::kConnectFailed);
  EXPECT_EQ(platform::WaitReadable(listener, 200), 0) << "a connection reached this machine";
  platform::CloseSocket(listener);
  platform::StopSocketLibrary();
}

TEST(FailureTable, NoCutOffEverGivesOutcomeZero) {
  int cuts = 0;
  for (const auto& exchange : kExchanges) {
    const std::size_t length = LengthOf(exchange.phase);
    // Every prefix of every reply, then the device closes.
    for (std::size_t at = 0; at < exchange.replies.size(); ++at) {
      for (std::size_t bytes = 0; bytes < exchange.replies[at].size(); ++bytes) {
        SCOPED_TRACE(std::string(exchange.name) + ": " + std::to_string(bytes) + " bytes of reply " + std::to_string(at));
        std::vector<DeviceStep> script = {Device::ReadCommand()};
        for (std::size_t i = 0; i < at; ++i) {
          script.push_back(Device::Reply(exchange.replies[i]));
          if (i == 0) script.push_back(Device::ReadData(length));
        }
        if (bytes > 0) script.push_back(Device::Reply(exchange.replies[at].substr(0, bytes)));
        script.push_back(Device::Close());
        Session session("127.0.10.4", exchange.phase, length);
        FakeDevice device("127.0.10.4", script);
        ASSERT_TRUE(device.listening());
        EXPECT_NE(session.Run(kHangMilliseconds), Outcome::kWritten);
        EXPECT_EQ(session.job.connection, platform::kNoSocket);
        // The cut is where it was meant to be: the device had the command line (and the data, past the first reply).
        device.Finish();
        EXPECT_EQ(device.command, CommandLineOf(exchange.phase));
        if (at > 0) {
          EXPECT_EQ(device.data.size(), length);
        }
        ++cuts;
      }
    }
    // After every chunk of the data.
    for (std::size_t received = 0; received < length; received += kChunkSize) {
      SCOPED_TRACE(std::string(exchange.name) + ": closed after " + std::to_string(received) + " data bytes");
      Session session("127.0.10.4", exchange.phase, length);
      FakeDevice device("127.0.10.4", {Device::ReadCommand(), Device::Reply(exchange.replies[0]),
                                       Device::ReadData(received), Device::Close()});
      ASSERT_TRUE(device.listening());
      EXPECT_NE(session.Run(kHangMilliseconds), Outcome::kWritten);
      device.Finish();
      EXPECT_EQ(device.command, CommandLineOf(exchange.phase));
      EXPECT_GE(device.data.size(), received) << "the device read less than the cut";
      ++cuts;
    }
  }
  std::printf("cut-off sweep: %d cuts, none written\n", cuts);
}

}  // namespace
