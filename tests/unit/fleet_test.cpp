// The fleet: the retry rule and its waits, and the rules that stop further
// devices, seen as tavo-update's front end sees them, against the simulator
// in process and addresses nobody listens on; a fleet of a few hundred with
// a mix of faults, the bound on connects in flight, and an interrupt.
// Addresses 127.0.31.x, 127.0.94-98.x.
#include "fleet.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/address.h"
#include "platform/socket.h"
#include "platform/system.h"
#include "fake_device.h"
#include "package/loader.h"
#include "packages.h"
#include "recording_view.h"
#include "running_simulator.h"
#include "temp_dir.h"

namespace {

using namespace update;

// The wait is the first wait, doubled for each attempt after the first, times the jitter, and at
// most 300 s. Attempt 6 from 5 s gives 5 * 32 * 1.25 = 200. The cap comes after the jitter:
// attempt 7 with 0.75 gives 320 * 0.75 = 240, where capping first would give 225.
TEST(RetryWait, DoublesFromTheFirstWaitWithinItsBounds) {
  const struct {
    double first;
    unsigned attempt;  // the attempt that ended
    double jitter;
    double wait;
  } cases[] = {
      {5, 1, 1.0, 5},        {5, 2, 1.0, 10},     {5, 3, 1.0, 20},      {5, 1, 0.75, 3.75},
      {5, 1, 1.25, 6.25},    {5, 6, 1.25, 200},   {5, 7, 1.0, 300},     {5, 7, 0.75, 240},
      {200, 2, 1.0, 300},    {300, 1, 1.25, 300}, {0, 4, 1.25, 0},      {0.5, 4, 1.0, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("first " + std::to_string(c.first) + ", attempt " + std::to_string(c.attempt));
    FleetOptions options;
    options.retryWaitSeconds = c.first;
    EXPECT_DOUBLE_EQ(RetryWait(options, c.attempt, c.jitter), c.wait);
  }
}

// A package of its version text alone (one session a device), and the
// devices of `addresses` to write it to.
struct Fleet {
  // The vector gets its full size here and must not grow later, since pointers holds addresses of
  // its elements.
  explicit Fleet(const std::vector<std::string>& addresses) : devices(addresses.size()) {
    PackageContents contents = SamplePackage();
    // Without software and FPGA images only the version text is left to send.
    contents.software.clear();
    contents.fpga.clear();
    path = dir.Write("fleet.tvf", Bytes(contents));
    RecordingView view;
    EXPECT_TRUE(LoadPackage(package, path.c_str(), view).Ok());
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      EXPECT_TRUE(ParseAddress(addresses[i], devices[i].address.data()));
      devices[i].name = addresses[i];
      pointers.push_back(&devices[i]);
    }
  }

  // Every attempt's end as `changed` saw it: address, attempt, outcome, the wait before the next.
  struct Ended {
    std::string address;
    unsigned attempt;
    int outcome;
    bool retrying;
    double retryIn;
  };

  FleetResult Run(const FleetOptions& options) {
    std::atomic<bool> stop{false};
    return RunFleet(package, pointers, options, stop, [this](DeviceRun& run) {
      std::lock_guard<std::mutex> holdRun(run.lock);
      if (run.state == DeviceRun::State::Running) return starts++ != unrecordedStart;
      std::lock_guard<std::mutex> hold(lock);
      ended.push_back({run.name, run.attempt, run.outcome, run.state == DeviceRun::State::Retrying,
                       run.retryInSeconds});
      return true;
    });
  }

  TempDir dir;
  std::string path;
  UpdateJob package;
  std::vector<DeviceRun> devices;
  std::vector<DeviceRun*> pointers;
  std::mutex lock;
  std::vector<Ended> ended;
  // The start the record does not take, counted from 0 (those after it would be taken).
  unsigned unrecordedStart = ~0u, starts = 0;
};

FleetOptions Quick() {
  FleetOptions options;
  options.replyWaitSeconds = 5;
  // Short waits keep the tests quick: three retries wait about 0.04, 0.08 and 0.16 s.
  options.retryWaitSeconds = 0.04;
  return options;
}

TEST(RunFleet, ADeviceNobodyAnswersIsTriedAgainAsOftenAsAskedWithGrowingWaits) {
  Fleet fleet({"127.0.31.1"});
  FleetOptions options = Quick();
  options.retries = 3;
  fleet.Run(options);
  // Fatal on a mismatch, because the loop below indexes four entries.
  ASSERT_EQ(fleet.ended.size(), 4u);  // the first attempt and three retries
  for (unsigned i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Fleet::Ended& e = fleet.ended[i];
    EXPECT_EQ(e.attempt, i + 1);
    EXPECT_EQ(e.outcome, Outcome::kConnectFailed);
    // The fourth attempt uses up the retries, so it ends without announcing another.
    EXPECT_EQ(e.retrying, i < 3);
    if (i == 3) continue;
    // 25% jitter around the first wait, doubled for each attempt after the first.
    const double base = 0.04 * (1u << i);
    EXPECT_GE(e.retryIn, 0.75 * base);
    EXPECT_LE(e.retryIn, 1.25 * base);
  }
  EXPECT_EQ(fleet.devices[0].state, DeviceRun::State::Done);
}

TEST(RunFleet, OnlyAnAttemptThatReachedNothingIsRetriedUnlessAnyIsAsked) {
  const struct {
    const char* name;
    std::vector<std::string> device;  // the simulator's arguments
    bool any;
    unsigned attempts;
    int outcome;
    bool reached;
  } cases[] = {
      {"refused at its command: nothing changed", {"--ng", "start"}, false, 2, Outcome::kNotConfirmed, false},
      {"refused after its data", {"--ng", "file"}, false, 1, Outcome::kRefused, true},
      {"refused after its data, --retry-any", {"--ng", "file"}, true, 2, Outcome::kRefused, true},
      {"a broken line for its command: it took the command", {"--garbage", "start"}, false, 1,
       Outcome::kNotConfirmed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--listen", "127.0.31.2"};
    args.insert(args.end(), c.device.begin(), c.device.end());
    RunningSimulator device(args);
    Fleet fleet({"127.0.31.2"});
    FleetOptions options = Quick();
    options.retries = 1;
    options.retryAny = c.any;
    fleet.Run(options);
    ASSERT_EQ(fleet.ended.size(), c.attempts);
    EXPECT_EQ(fleet.ended.back().outcome, c.outcome);
    EXPECT_EQ(fleet.devices[0].reached, c.reached);
  }
}

// A device that took the command line may have begun: only one that never
// got it, or refused it, is as it was (and tried again by default).
TEST(RunFleet, ADeviceThatTookTheCommandWasReachedUnlessItRefusedIt) {
  const struct {
    const char* name;
    std::vector<DeviceStep> script;  // empty: nobody listens
    int outcome;
    bool reached;
  } cases[] = {
      {"nobody listens: no command went out", {}, Outcome::kConnectFailed, false},
      {"refused", {Device::ReadCommand(), Device::Reply("VER UP START NG\r\n"), Device::Stall()},
       Outcome::kNotConfirmed, false},
      {"garbage", {Device::ReadCommand(), Device::Reply("#%&* garbage *&%#\r\n"), Device::Stall()},
       Outcome::kNotConfirmed, true},
      {"silence", {Device::ReadCommand(), Device::Stall()}, Outcome::kReceiveFailed, true},
      {"a close", {Device::ReadCommand(), Device::Close()}, Outcome::kReceiveFailed, true},
      {"a reset", {Device::ReadCommand(), Device::Reset()}, Outcome::kReceiveFailed, true},
      {"a refusal cut short: no line end, then a close", {Device::ReadCommand(), Device::Reply("VER UP START NG"),
                                                          Device::Close()},
       Outcome::kReceiveFailed, true},
      {"confirmed, then refused after its data",
       {Device::ReadCommand(), Device::Reply("VER UP START OK\r\n"), Device::ReadData(8), Device::Reply("FILE NG\r\n"),
        Device::Stall()},
       Outcome::kRefused, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<FakeDevice> device;
    if (!c.script.empty()) device = std::make_unique<FakeDevice>("127.0.31.3", c.script);
    Fleet fleet({"127.0.31.3"});
    FleetOptions options = Quick();
    options.replyWaitSeconds = 0.5;
    fleet.Run(options);
    EXPECT_EQ(fleet.devices[0].outcome, c.outcome);
    EXPECT_EQ(fleet.devices[0].reached, c.reached);
    EXPECT_EQ(Retried(c.outcome, fleet.devices[0].reached, FleetOptions{}), !c.reached);
  }
}

TEST(RunFleet, TheStopRulesLeaveTheRestNotStartedAndNeverStopAHealthyFleet) {
  // One simulator serves all four healthy addresses and is shared by every case.
  RunningSimulator good({"--listen", "127.0.31.10-13"});
  const struct {
    const char* name;
    std::vector<std::string> addresses;  // 127.0.31.2x answer nobody
    // The cases set stopAfter to 0 where that rule is to stay out of play. With a limit of 50, two
    // failures out of two are 100% and stop the run with two devices left, while one out of two is
    // exactly 50% and does not. With a limit of 0 and a minimum of 3, the first failure counts
    // only once three devices have ended, leaving one not started.
    unsigned stopAfter;
    double maxFailed;
    unsigned minAttempted;
    StopReason stopped;
    unsigned notStarted;
  } cases[] = {
      {"--max-failed 0 over healthy devices", {"127.0.31.10", "127.0.31.11", "127.0.31.12", "127.0.31.13"}, 0, 0, 1,
       StopReason::kNone, 0},
      {"--stop-after 1", {"127.0.31.20", "127.0.31.10", "127.0.31.11"}, 1, -1, 10, StopReason::kStopAfter, 2},
      {"--stop-after 2 after one failure", {"127.0.31.20", "127.0.31.10", "127.0.31.11"}, 2, -1, 10,
       StopReason::kNone, 0},
      {"more than half failed once two ended", {"127.0.31.20", "127.0.31.21", "127.0.31.10", "127.0.31.11"}, 0, 50, 2,
       StopReason::kFailureThreshold, 2},
      {"exactly half is not more than half", {"127.0.31.20", "127.0.31.10", "127.0.31.11", "127.0.31.12"}, 0, 50, 2,
       StopReason::kNone, 0},
      {"not before --min-attempted devices ended",
       {"127.0.31.20", "127.0.31.10", "127.0.31.11", "127.0.31.12"}, 0, 0, 3, StopReason::kFailureThreshold, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fleet for each case, so no device state or recorded attempt carries over.
    Fleet fleet(c.addresses);
    FleetOptions options = Quick();
    options.parallel = 1;  // one after another: the rule sees them end in order
    options.stopAfter = c.stopAfter;
    options.maxFailedPercent = c.maxFailed;
    options.minAttempted = c.minAttempted;
    const FleetResult result = fleet.Run(options);
    EXPECT_EQ(result.stoppedBy, c.stopped);
    unsigned notStarted = 0;
    for (const DeviceRun& run : fleet.devices) {
      // Devices that ran, whether written or failed, are passed over; those left must carry the
      // message of the rule that stopped the run.
      if (run.state != DeviceRun::State::NotStarted) continue;
      ++notStarted;
      EXPECT_EQ(run.message, c.stopped == StopReason::kFailureThreshold ? "not started: failure threshold"
                                                                        : "not started: too many devices failed");
    }
    EXPECT_EQ(notStarted, c.notStarted);
  }
}

// No byte goes to a device whose start the record did not take, and no
// device or retry starts after it; those in flight go on to their end.
TEST(RunFleet, NothingStartsOnceTheRecordCannotTakeAStart) {
  RunningSimulator good({"--listen", "127.0.31.30-33"});
  using State = DeviceRun::State;
  const std::string notStarted = "not started: the log cannot be written";
  const struct {
    const char* name;
    std::vector<std::string> addresses;  // 127.0.31.4x answer nobody
    unsigned unrecordedStart, parallel, retries;
    std::vector<State> states;
    std::vector<std::string> messages;
    unsigned sessions;  // the simulator's
  } cases[] = {
      {"the first start: nothing is written", {"127.0.31.30", "127.0.31.31"}, 0, 2, 0,
       {State::NotStarted, State::NotStarted}, {notStarted, notStarted}, 0},
      {"the third start, one at a time: two written", {"127.0.31.30", "127.0.31.31", "127.0.31.32", "127.0.31.33"}, 2,
       1, 0, {State::Done, State::Done, State::NotStarted, State::NotStarted}, {"", "", notStarted, notStarted}, 2},
      {"the second start, three at once: the first goes on to its end", {"127.0.31.30", "127.0.31.31", "127.0.31.32"},
       1, 3, 0, {State::Done, State::NotStarted, State::NotStarted}, {"", notStarted, notStarted}, 1},
      {"a retry's start: its first attempt is its result", {"127.0.31.40"}, 1, 1, 2, {State::Done},
       {"not tried again: the log cannot be written (attempt 1: server connect error)"}, 0},
  };
  unsigned sessions = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fleet fleet(c.addresses);
    FleetOptions options = Quick();
    options.parallel = c.parallel;
    options.retries = c.retries;
    fleet.unrecordedStart = c.unrecordedStart;
    const FleetResult result = fleet.Run(options);
    EXPECT_EQ(result.stoppedBy, StopReason::kLogLost);
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      SCOPED_TRACE(c.addresses[i]);
      EXPECT_EQ(fleet.devices[i].state, c.states[i]);
      EXPECT_EQ(fleet.devices[i].attempt, c.states[i] == State::NotStarted ? 0u : 1u);
      if (c.states[i] == State::Done && c.messages[i].empty()) EXPECT_EQ(fleet.devices[i].outcome, Outcome::kWritten);
      if (!c.messages[i].empty()) EXPECT_EQ(fleet.devices[i].message, c.messages[i]);
    }
    const std::string log = good.log();
    unsigned now = 0;
    for (std::size_t at = log.find(": connected"); at != std::string::npos; at = log.find(": connected", at + 1)) ++now;
    EXPECT_EQ(now - sessions, c.sessions);
    sessions = now;
  }
}

// A package of a software image and a version text, its file kept for the
// simulators to expect, and the devices `Add`ed to write it to.
struct MixedFleet {
  MixedFleet() {
    PackageContents contents = SamplePackage();
    contents.software = Pattern(20000);
    contents.fpga.clear();
    path = dir.Write("mixed.tvf", Bytes(contents));
    RecordingView view;
    EXPECT_TRUE(LoadPackage(package, path.c_str(), view).Ok());
  }
  // "A.B.C.first" to "A.B.C.last".
  void Add(const std::string& prefix, int first, int last) {
    for (int i = first; i <= last; ++i) names.push_back(prefix + std::to_string(i));
  }
  // The runs of the devices added (before Run, for a test that reads them while it runs).
  void Make() {
    devices = std::vector<DeviceRun>(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_TRUE(ParseAddress(names[i], devices[i].address.data()));
      devices[i].name = names[i];
      pointers.push_back(&devices[i]);
    }
  }
  FleetResult Run(const FleetOptions& options, const std::atomic<bool>& stop,
                  const std::function<bool(DeviceRun&)>& changed = [](DeviceRun&) { return true; }) {
    if (devices.empty()) Make();
    return RunFleet(package, pointers, options, stop, changed);
  }
  DeviceRun& Device(const std::string& name) {
    for (DeviceRun& run : devices)
      if (run.name == name) return run;
    ADD_FAILURE() << "no device " << name;
    return devices.front();
  }

  TempDir dir;
  std::string path;
  UpdateJob package;
  std::vector<std::string> names;
  std::vector<DeviceRun> devices;
  std::vector<DeviceRun*> pointers;
};

// Three hundred devices at once, each group behind a simulator with its own
// fault: every device ends as its own device makes it, whatever the others do.
TEST(RunFleet, AMixOfFaultsInOneRunGivesEachDeviceItsOwnOutcome) {
  MixedFleet fleet;
  const struct {
    const char* name;
    std::string prefix;
    int first;                       // 50 devices from prefix + first on
    std::vector<std::string> fault;  // the simulator's; empty with `listens` false: nobody listens
    bool listens;
    std::vector<int> outcomes;  // any of these
    StatusMark software, version;
  } groups[] = {
      {"good", "127.0.94.", 1, {}, true, {Outcome::kWritten}, StatusMark::Ok, StatusMark::Ok},
      {"silent at its first reply", "127.0.94.", 101, {"--stall", "start"}, true, {Outcome::kReceiveFailed},
       StatusMark::Failed, StatusMark::Pending},
      {"refusing its command", "127.0.95.", 1, {"--ng", "start"}, true, {Outcome::kNotConfirmed}, StatusMark::Failed,
       StatusMark::Pending},
      {"refusing the connection", "127.0.95.", 101, {}, false, {Outcome::kConnectFailed}, StatusMark::Pending,
       StatusMark::Pending},
      {"slow to program", "127.0.96.", 1, {"--program-ms", "800"}, true, {Outcome::kWritten}, StatusMark::Ok,
       StatusMark::Ok},
      {"resetting during the data", "127.0.96.", 101, {"--reset-after", "1000"}, true,
       {Outcome::kDataSendFailed, Outcome::kReceiveFailed}, StatusMark::Failed, StatusMark::Pending},
  };
  std::vector<std::unique_ptr<RunningSimulator>> simulators;
  for (const auto& g : groups) {
    fleet.Add(g.prefix, g.first, g.first + 49);
    if (!g.listens) continue;
    const std::string range = g.prefix + std::to_string(g.first) + "-" + std::to_string(g.first + 49);
    std::vector<std::string> args = {"--listen", range, "--expect", fleet.path};
    args.insert(args.end(), g.fault.begin(), g.fault.end());
    simulators.push_back(std::make_unique<RunningSimulator>(args));
  }
  FleetOptions options;
  options.parallel = static_cast<unsigned>(fleet.names.size());
  options.replyWaitSeconds = 4;
  std::atomic<bool> stop{false};
  const FleetResult result = fleet.Run(options, stop);
  EXPECT_EQ(result.loopError, "");
  EXPECT_EQ(result.stoppedBy, StopReason::kNone);
  std::size_t at = 0;
  for (const auto& g : groups) {
    for (int i = 0; i < 50; ++i, ++at) {
      const DeviceRun& run = fleet.devices[at];
      SCOPED_TRACE(std::string(g.name) + ": " + run.name);
      EXPECT_EQ(run.state, DeviceRun::State::Done);
      EXPECT_EQ(run.attempt, 1u);
      EXPECT_NE(std::find(g.outcomes.begin(), g.outcomes.end(), run.outcome), g.outcomes.end()) << run.outcome;
      EXPECT_EQ(run.message, MessageForOutcome(run.outcome).text);
      EXPECT_EQ(run.marks[kSoftwareSlot], g.software);
      EXPECT_EQ(run.marks[kVersionStringSlot], g.version);
      EXPECT_FALSE(run.interrupted);
    }
  }
}

// A listener whose queue of connections is full and never taken: the
// system drops each further connect's handshake, so that it stays in flight.
struct BlackHole {
  explicit BlackHole(const std::string& address) {
    std::uint8_t octets[4];
    EXPECT_TRUE(ParseAddress(address, octets));
    listener = platform::Listen(octets, kDevicePort, 0);
    EXPECT_NE(listener, platform::kNoSocket);
    // The one connection a backlog of none still queues.
    filler = platform::CreateTcpSocket();
    EXPECT_TRUE(platform::Connect(filler, octets, kDevicePort));
  }
  ~BlackHole() {
    platform::CloseSocket(filler);
    platform::CloseSocket(listener);
  }
  platform::SocketHandle listener = platform::kNoSocket, filler = platform::kNoSocket;
};

// Devices whose connects never end fill the connects allowed: a healthy
// device behind them is not even connected, until there is room for it.
TEST(RunFleet, NoMoreConnectsThanAllowedAreInFlight) {
  platform::StartSocketLibrary();
  {
    const std::vector<std::string> holes = {"127.0.97.1", "127.0.97.2", "127.0.97.3"};
    std::vector<std::unique_ptr<BlackHole>> blackHoles;
    blackHoles.reserve(holes.size());
    for (const std::string& hole : holes) blackHoles.push_back(std::make_unique<BlackHole>(hole));
    for (unsigned connects : {3u, 4u}) {
      SCOPED_TRACE("--connects " + std::to_string(connects));
      RunningSimulator good({"--listen", "127.0.97.10", "--quiet-ms", "50"});
      MixedFleet fleet;
      fleet.names = holes;
      fleet.names.push_back("127.0.97.10");
      FleetOptions options;
      options.parallel = 4;
      options.connects = connects;
      options.connectWaitSeconds = 120;  // the holes end by the interrupt alone
      options.replyWaitSeconds = 60;
      std::atomic<bool> stop{false};
      std::mutex lock;
      std::condition_variable changed;
      bool goodEnded = false;
      std::thread run([&] {
        fleet.Run(options, stop, [&](DeviceRun& device) {
          std::lock_guard<std::mutex> hold(lock);
          if (device.name == "127.0.97.10" && device.state == DeviceRun::State::Done) goodEnded = true;
          changed.notify_all();
          return true;
        });
      });
      {
        // With room for it, the healthy device is written while the holes wait;
        // without, it would have been long before this, had the bound not held it.
        std::unique_lock<std::mutex> hold(lock);
        changed.wait_for(hold, std::chrono::seconds(connects > holes.size() ? 60 : 2), [&] { return goodEnded; });
      }
      stop = true;
      run.join();
      const DeviceRun& device = fleet.Device("127.0.97.10");
      if (connects > holes.size()) {
        EXPECT_EQ(device.outcome, Outcome::kWritten);
        EXPECT_FALSE(device.interrupted);
      } else {
        EXPECT_EQ(device.outcome, Outcome::kConnectFailed);
        EXPECT_EQ(device.message, "interrupted before any byte was sent");
        EXPECT_EQ(good.log().find(": connected"), std::string::npos) << good.log();
      }
      for (const std::string& hole : holes) {
        SCOPED_TRACE(hole);
        EXPECT_EQ(fleet.Device(hole).outcome, Outcome::kConnectFailed);
        EXPECT_TRUE(fleet.Device(hole).interrupted);
      }
    }
  }
  platform::StopSocketLibrary();
}

// An interrupt ends every session in flight at once, each with a reset that
// the device sees, and starts nothing more.
TEST(RunFleet, AnInterruptResetsEverySessionInFlight) {
  MixedFleet fleet;
  const std::uint32_t length = fleet.package.slots[kSoftwareSlot].length;
  constexpr int kInFlight = 30;
  std::vector<std::unique_ptr<FakeDevice>> devices;
  for (int i = 1; i <= kInFlight; ++i) {
    const std::string address = "127.0.98." + std::to_string(i);
    // Every byte of the data taken, then silence where FILE OK should come.
    devices.push_back(std::make_unique<FakeDevice>(
        address.c_str(),
        std::vector<DeviceStep>{Device::ReadCommand(), Device::Reply("VER UP START OK\r\n"), Device::ReadData(length),
                                Device::Stall()}));
    ASSERT_TRUE(devices.back()->listening());
  }
  fleet.Add("127.0.98.", 1, kInFlight + 10);  // the last ten wait for room that never comes
  FleetOptions options;
  options.parallel = kInFlight;
  options.replyWaitSeconds = 120;  // nothing but the interrupt ends these sessions
  std::atomic<bool> stop{false};
  fleet.Make();  // before the interrupt's thread reads them
  std::thread interrupt([&] {
    // Once every session in flight has handed over all its data.
    for (int tries = 0; tries < 600; ++tries) {
      platform::SleepMilliseconds(50);
      int sent = 0;
      for (DeviceRun& run : fleet.devices) {
        std::lock_guard<std::mutex> hold(run.lock);
        if (run.state == DeviceRun::State::Running && run.sent == length) ++sent;
      }
      if (sent == kInFlight) break;
    }
    stop = true;
  });
  const FleetResult result = fleet.Run(options, stop);
  interrupt.join();
  EXPECT_EQ(result.loopError, "");
  for (int i = 0; i < kInFlight + 10; ++i) {
    const DeviceRun& run = fleet.devices[static_cast<std::size_t>(i)];
    SCOPED_TRACE(run.name);
    EXPECT_EQ(run.state, i < kInFlight ? DeviceRun::State::Done : DeviceRun::State::NotStarted);
    if (i >= kInFlight) {
      EXPECT_EQ(run.message, "not started: interrupted");
      continue;
    }
    EXPECT_TRUE(run.interrupted);
    EXPECT_EQ(run.outcome, Outcome::kReceiveFailed);
    EXPECT_EQ(run.message, "interrupted during TAVO: the device may hold a partial image");
    EXPECT_EQ(run.marks[kSoftwareSlot], StatusMark::Failed);
    FakeDevice& device = *devices[static_cast<std::size_t>(i)];
    device.Finish();
    EXPECT_EQ(device.data.size(), length);
    EXPECT_EQ(device.clientEnd, FakeDevice::ClientEnd::Reset);
  }
}

TEST(StopReason, IsNamedAsTheRecordNamesIt) {
  EXPECT_STREQ(StopReasonName(StopReason::kNone), "");
  EXPECT_STREQ(StopReasonName(StopReason::kStopAfter), "stop after");
  EXPECT_STREQ(StopReasonName(StopReason::kFailureThreshold), "failure threshold");
  EXPECT_STREQ(StopReasonName(StopReason::kLogLost), "log cannot be written");
}

}  // namespace
