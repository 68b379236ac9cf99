// The protocol's failure paths as one table: for each component and each
// reply of its exchange, each fault a device or a link produces, the outcome
// the session must reach, its message and mark, what the device received and
// how the connection ended. Then a cut-off sweep: the device closes after
// every possible number of bytes of every reply, and after every chunk of a
// small component; no cut ever gives outcome 0. Each runs over both drivers
// of the session's rules: the window's blocking one and the fleet's event loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>

#include "device/address.h"
#include "device/protocol.h"
#include "device/session.h"
#include "device/update_run.h"
#include "fake_device.h"
#include "fleet.h"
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

// What a run of one component came to, as its front end saw it.
struct Result {
  int outcome = -99;
  std::string message;
  StatusMark mark = StatusMark::Absent;
};

// One component's payload at `address`, as a package of that component alone.
struct Component {
  std::uint8_t octets[4] = {};
  int slot;
  std::vector<std::uint8_t> payload;
  UpdateJob job;

  Component(const char* address, int phase, std::size_t length) : slot(phase - 1), payload(Pattern(length)) {
    ParseAddress(address, octets);
    std::shared_ptr<std::uint8_t[]> data(new std::uint8_t[length]);
    std::copy(payload.begin(), payload.end(), data.get());
    job.slots[slot].data = data;
    job.slots[slot].length = static_cast<std::uint32_t>(length);
    job.phase = UpdatePhase::Ready;
  }
  std::string Payload() const { return std::string(payload.begin(), payload.end()); }
};

// Carries the session's rules out with the stall limit `stallMilliseconds`;
// the connect's own limit only catches a hang.
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result Run(Component& component, int stallMilliseconds) = 0;
};

// The window's: RunComponents over the blocking OpenConnection and RunSession.
class BlockingDriver final : public Driver {
 public:
  Result Run(Component& component, int stallMilliseconds) override {
    struct Host final : UpdateHost {
      const std::uint8_t* octets;
      StatusMark marks[kSlotCount] = {StatusMark::Absent, StatusMark::Absent, StatusMark::Absent};
      void GetAddress(std::uint8_t out[4]) override { std::copy(octets, octets + 4, out); }
      bool IsSafebootChecked() override { return false; }
      void Transferred(std::uint32_t, std::uint32_t) override {}
      void Programming() override {}
      void SetMark(int slot, StatusMark mark) override { marks[slot] = mark; }
      void ShowOutcome(const OutcomeMessage&) override {}
    } host;
    host.octets = component.octets;
    host.marks[component.slot] = StatusMark::Pending;  // as the window's load leaves it
    // The pause after a component is the update run's, not the session's.
    struct NoPause final : TransferPort {
      using TransferPort::TransferPort;
      void Pause(unsigned) override {}
    };
    SessionOptions options;
    options.replyWaitMilliseconds = stallMilliseconds;
    NoPause port(options);
    Result result;
    result.outcome = RunComponents(component.job, host, port);
    result.message = MessageForOutcome(result.outcome).text;
    result.mark = host.marks[component.slot];
    EXPECT_EQ(component.job.connection, platform::kNoSocket);
    return result;
  }
};

// The fleet's: one device of a RunFleet, every step carried out on its event loop.
class EventLoopDriver final : public Driver {
 public:
  Result Run(Component& component, int stallMilliseconds) override {
    update::DeviceRun run;
    std::copy(component.octets, component.octets + 4, run.address.begin());
    update::FleetOptions options;
    options.replyWaitSeconds = stallMilliseconds / 1000.0;
    options.connectWaitSeconds = kHangMilliseconds / 1000.0;
    std::atomic<bool> stop{false};
    const update::FleetResult fleet =
        update::RunFleet(component.job, {&run}, options, stop, [](update::DeviceRun&) { return true; });
    EXPECT_EQ(fleet.loopError, "");
    EXPECT_EQ(run.state, update::DeviceRun::State::Done);
    return Result{run.outcome, run.message, run.marks[component.slot]};
  }
};

enum class DriverKind { Blocking, EventLoop };

std::unique_ptr<Driver> MakeDriver(DriverKind kind) {
  if (kind == DriverKind::Blocking) return std::make_unique<BlockingDriver>();
  return std::make_unique<EventLoopDriver>();
}

class FailureTable : public testing::TestWithParam<DriverKind> {
 protected:
  std::unique_ptr<Driver> driver = MakeDriver(GetParam());
  // Each driver's devices at addresses of their own, since the two run at once.
  std::string Address(int last) const {
    return (GetParam() == DriverKind::Blocking ? "127.0.10." : "127.0.11.") + std::to_string(last);
  }
  Result Run(const std::string& address, int phase, std::size_t length, int stallMilliseconds) {
    Component component(address.c_str(), phase, length);
    return driver->Run(component, stallMilliseconds);
  }
};

// The mark and message every run of `outcome` ends with.
void ExpectEndedAs(const Result& result, int outcome) {
  EXPECT_EQ(result.outcome, outcome);
  EXPECT_EQ(result.message, MessageForOutcome(outcome).text);
  // A component never connected keeps its mark as it was.
  const bool connected = outcome != Outcome::kSocketCreateFailed && outcome != Outcome::kConnectFailed;
  EXPECT_EQ(result.mark, !connected ? StatusMark::Pending : outcome == Outcome::kWritten ? StatusMark::Ok
                                                                                          : StatusMark::Failed);
}

std::size_t LengthOf(int phase) { return phase == 3 ? 8 : 2500; }

// The command line a session of `phase` sends first.
std::string CommandLineOf(int phase) { return std::string(CommandForPhase(phase)) + "\r\n"; }

TEST_P(FailureTable, EachFaultAtEachReplyGivesItsOutcome) {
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
        const std::string address = Address(1);
        Component component(address.c_str(), exchange.phase, length);
        FakeDevice device(address.c_str(), script);
        ASSERT_TRUE(device.listening());
        const auto start = std::chrono::steady_clock::now();
        const bool silent = fault == Fault::Stall || fault == Fault::LongLine || fault == Fault::ZeroFlood;
        ExpectEndedAs(driver->Run(component, silent ? kStallMilliseconds : kHangMilliseconds), expected);
        longest = std::max(longest, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // What the device received: the command line, and the data once the command was confirmed.
        device.Finish();
        EXPECT_EQ(device.command, CommandLineOf(exchange.phase));
        EXPECT_EQ(device.data, at > 0 || expected == Outcome::kWritten ? component.Payload() : "");
        // A failure resets the connection, where the device read on to its end.
        if (expected != Outcome::kWritten && device.clientEnd != FakeDevice::ClientEnd::Unseen) {
          EXPECT_EQ(device.clientEnd, FakeDevice::ClientEnd::Reset);
        }
        ++cases;
      }
    }
  }
  std::printf("failure table: %d cases, longest time to an outcome %.3f s\n", cases, longest);
}

TEST_P(FailureTable, LinkFaultsAroundTheData) {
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
    FakeDevice device(Address(2).c_str(), c.script);
    const Result result = Run(Address(2), 1, c.length, c.silent ? kStallMilliseconds : kHangMilliseconds);
    EXPECT_NE(std::find(c.outcomes.begin(), c.outcomes.end(), result.outcome), c.outcomes.end()) << result.outcome;
    ExpectEndedAs(result, result.outcome);
  }
  // Nobody listens there.
  ExpectEndedAs(Run(Address(3), 1, 100, kHangMilliseconds), Outcome::kConnectFailed);
  // What a cleared address field reads connects nowhere, not to this machine.
  const std::uint8_t local[4] = {127, 0, 0, 1};
  platform::StartSocketLibrary();  // for the test's own listener
  platform::SocketHandle listener = platform::Listen(local, kDevicePort, 4);
  ASSERT_NE(listener, platform::kNoSocket);
  ExpectEndedAs(Run("0.0.0.0", 1, 100, kHangMilliseconds), Outcome::kConnectFailed);
  EXPECT_EQ(platform::WaitReadable(listener, 200), 0) << "a connection reached this machine";
  platform::CloseSocket(listener);
  platform::StopSocketLibrary();
}

TEST_P(FailureTable, NoCutOffEverGivesOutcomeZero) {
  int cuts = 0;
  const std::string address = Address(4);
  for (const auto& exchange : kExchanges) {
    const std::size_t length = LengthOf(exchange.phase);
    // Every prefix of every reply, then the device closes: never a whole line.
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
        Component component(address.c_str(), exchange.phase, length);
        FakeDevice device(address.c_str(), script);
        ASSERT_TRUE(device.listening());
        ExpectEndedAs(driver->Run(component, kHangMilliseconds), Outcome::kReceiveFailed);
        // The cut is where it was meant to be: the device had the command line (and the data, past the first reply).
        device.Finish();
        EXPECT_EQ(device.command, CommandLineOf(exchange.phase));
        EXPECT_EQ(device.data, at > 0 ? component.Payload() : "");
        ++cuts;
      }
    }
    // After every chunk of the data.
    for (std::size_t received = 0; received < length; received += kChunkSize) {
      SCOPED_TRACE(std::string(exchange.name) + ": closed after " + std::to_string(received) + " data bytes");
      Component component(address.c_str(), exchange.phase, length);
      FakeDevice device(address.c_str(), {Device::ReadCommand(), Device::Reply(exchange.replies[0]),
                                          Device::ReadData(received), Device::Close()});
      ASSERT_TRUE(device.listening());
      const Result result = driver->Run(component, kHangMilliseconds);
      EXPECT_TRUE(result.outcome == Outcome::kDataSendFailed || result.outcome == Outcome::kReceiveFailed)
          << result.outcome;
      ExpectEndedAs(result, result.outcome);
      device.Finish();
      EXPECT_EQ(device.command, CommandLineOf(exchange.phase));
      EXPECT_GE(device.data.size(), received) << "the device read less than the cut";
      ++cuts;
    }
  }
  std::printf("cut-off sweep: %d cuts, none written\n", cuts);
}

INSTANTIATE_TEST_SUITE_P(Drivers, FailureTable, testing::Values(DriverKind::Blocking, DriverKind::EventLoop),
                         [](const testing::TestParamInfo<DriverKind>& info) {
                           return info.param == DriverKind::Blocking ? "Blocking" : "EventLoop";
                         });

}  // namespace
