#include "simulator.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>
#ifndef _WIN32
#include <sys/socket.h>
#endif

#include "device/address.h"
#include "device/update_run.h"
#include "platform/system.h"
#include "fake_device.h"
#include "package/loader.h"
#include "packages.h"
#include "recording_view.h"
#include "running_simulator.h"
#include "temp_dir.h"

namespace {

using namespace devsim;

PackageContents DevsimPackage() {
  PackageContents contents = SamplePackage();
  contents.software = Pattern(3000, 1);
  contents.fpga = Pattern(2000, 2);
  return contents;
}

// The update run's front end for the simulator tests: fixed queries, marks kept.
struct Client final : UpdateHost {
  UpdateJob job;
  FixedQueries queries;
  SessionOptions options;
  StatusMark marks[kSlotCount] = {StatusMark::Pending, StatusMark::Pending, StatusMark::Pending};

  explicit Client(const std::string& package, const char* address) {
    RecordingView view;
    EXPECT_TRUE(LoadPackage(job, package.c_str(), view).Ok());
    ParseAddress(address, queries.octets);
    options.replyWaitMilliseconds = 1500;
  }
  void GetAddress(std::uint8_t octets[4]) override { queries.GetAddress(octets); }
  bool IsSafebootChecked() override { return queries.IsSafebootChecked(); }
  void Transferred(std::uint32_t, std::uint32_t) override {}
  void Programming() override {}
  void SetMark(int slot, StatusMark mark) override { marks[slot] = mark; }
  void ShowOutcome(const OutcomeMessage&) override {}
};

// The real sessions and run, without the pause between components.
struct QuickPort final : TransferPort {
  using TransferPort::TransferPort;
  void Pause(unsigned) override {}
};

// Writes the loaded package with the update run; returns each written
// component's session outcome in slot order, up to the first failure, as
// the marks and the run's outcome tell them.
std::vector<int> WriteComponents(Client& client) {
  QuickPort port(client.options);
  const int outcome = RunComponents(client.job, client, port);
  std::vector<int> outcomes;
  for (int slot = 0; slot < kSlotCount; ++slot) {
    if (client.job.slots[slot].IsEmpty()) continue;
    const StatusMark mark = client.marks[slot];
    if (mark == StatusMark::Ok) outcomes.push_back(Outcome::kWritten);
    if (mark == StatusMark::Failed || (mark == StatusMark::Pending && outcome != Outcome::kWritten)) {
      outcomes.push_back(outcome);  // failed in its session, or its connection failed
      break;
    }
  }
  return outcomes;
}

TEST(DeviceSimulator, KeepsByteIdenticalComponents) {
  TempDir dir;
  const std::string package = dir.Write("update.tvf", Bytes(DevsimPackage()));
  for (bool safeboot : {false, true}) {
    SCOPED_TRACE(safeboot ? "BACK UP" : "VER UP");
    Client client(package, "127.0.5.1");
    client.queries.safeboot = safeboot;
    RunningSimulator sim({"--listen", "127.0.5.1", "--expect", package, "--out", dir.path().string()});
    EXPECT_EQ(WriteComponents(client), (std::vector<int>{0, 0, 0}));
    const std::string suffix = safeboot ? "-backup.bin" : ".bin";
    EXPECT_EQ(ReadAll(dir.File("TAVO" + suffix)), DevsimPackage().software);
    EXPECT_EQ(ReadAll(dir.File("FPGA" + suffix)), DevsimPackage().fpga);
    EXPECT_EQ(ReadAll(dir.File("VSTR" + suffix)), (std::vector<std::uint8_t>{'1', '.', '2', 0, 0, 0, 0, 0}));
    const std::string log = sim.log();
    EXPECT_NE(log.find(safeboot ? "command \"TAVO BACK UP START\\r\\n\"" : "command \"TAVO VER UP START\\r\\n\""),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("received 3000 data bytes, as in the package"), std::string::npos) << log;
  }
}

TEST(DeviceSimulator, EachFaultFlagGivesItsOutcome) {
  const struct {
    std::vector<std::string> flags;
    std::vector<int> outcomes;  // per component written, in slot order
    std::size_t software = 0;   // a software image of this size (0: the small package's)
  } cases[] = {
      {{}, {0, 0, 0}},
      {{"--ng", "start"}, {6}},
      {{"--ng", "file"}, {8}},
      {{"--ng", "write-start:FPGA"}, {0, 6}},
      {{"--ng", "write-ok:VSTR"}, {0, 0, 6}},
      {{"--skip", "write-start"}, {6}},
      {{"--skip", "file:VSTR"}, {0, 0, 8}},
      {{"--stall", "start"}, {7}},
      {{"--stall", "write-ok:FPGA"}, {0, 7}},
      {{"--garbage", "file"}, {8}},
      {{"--garbage", "write-ok"}, {6}},
      {{"--long-line", "start"}, {7}},
      {{"--long-line", "write-start:FPGA"}, {0, 7}},
      {{"--close-after", "2000:FPGA"}, {0, 7}},
      {{"--zero-bytes"}, {0, 0, 0}},
      {{"--split"}, {0, 0, 0}},
      {{"--join"}, {0, 0, 0}},
      {{"--join", "--zero-bytes", "--program-ms", "200"}, {0, 0, 0}},
      {{"--refuse"}, {3}},
      // Large data: the client is still sending when the device resets or stops reading.
      {{"--reset-after", "4096"}, {Outcome::kDataSendFailed}, 8u << 20},
      {{"--stall-reading", "4096"}, {Outcome::kDataSendFailed}, 64u << 20},
  };
  TempDir dir;
  for (const auto& c : cases) {
    std::string name;
    for (const auto& f : c.flags) name += f + " ";
    SCOPED_TRACE(name);
    PackageContents contents = DevsimPackage();
    if (c.software != 0) contents.software = Pattern(c.software);
    const std::string package = dir.Write("update.tvf", Bytes(contents));
    std::vector<std::string> args = {"--listen", "127.0.5.2"};
    if (c.software == 0) args.insert(args.end(), {"--expect", package});
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Client client(package, "127.0.5.2");
    RunningSimulator sim(args);
    EXPECT_EQ(WriteComponents(client), c.outcomes) << sim.log();
  }
}

TEST(DeviceSimulator, DataUnlikeThePackageIsAnsweredNg) {
  TempDir dir;
  const std::string expected = dir.Write("expected.tvf", Bytes(DevsimPackage()));
  PackageContents other = DevsimPackage();
  other.fpga[1999] ^= 1;
  const std::string written = dir.Write("written.tvf", Bytes(other));
  Client client(written, "127.0.5.4");
  RunningSimulator sim({"--listen", "127.0.5.4", "--expect", expected});
  EXPECT_EQ(WriteComponents(client), (std::vector<int>{0, 6}));
  EXPECT_NE(sim.log().find("received 2000 data bytes, NOT as in the package"), std::string::npos);
}

TEST(DeviceSimulator, WithoutAPackageDataEndsAfterTheQuietTime) {
  TempDir dir;
  const std::string package = dir.Write("update.tvf", Bytes(DevsimPackage()));
  Client client(package, "127.0.5.5");
  RunningSimulator sim({"--listen", "127.0.5.5", "--quiet-ms", "200", "--out", dir.path().string()});
  EXPECT_EQ(WriteComponents(client), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(ReadAll(dir.File("TAVO.bin")), DevsimPackage().software);
}

TEST(DeviceSimulator, RefusesNonLoopbackAddressesAndBadArguments) {
  SimulatorOptions options;
  bool help = false;
  std::string error;
  ASSERT_TRUE(ParseSimulatorArguments({"--listen", "198.51.100.7"}, options, help, error));
  Simulator simulator(options, [](const std::string&) {});
  EXPECT_FALSE(simulator.Start(error));
  EXPECT_NE(error.find("not a loopback address"), std::string::npos) << error;

  const std::vector<std::string> bad[] = {
      {"--listen", "127.0.0.256"}, {"--ng", "later"},   {"--ng", "file:ABCD"}, {"--port", "0"},
      {"--sessions"},              {"--frobnicate"}, {"--close-after", "x"},
  };
  for (const auto& args : bad) {
    SimulatorOptions ignored;
    EXPECT_FALSE(ParseSimulatorArguments(args, ignored, help, error)) << args[0];
  }
  EXPECT_TRUE(ParseSimulatorArguments({"--help"}, options, help, error));
  EXPECT_TRUE(help);
}

}  // namespace

namespace {

// A raw client of the simulator, for what Loadwright itself never sends.
struct RawClient {
  platform::SocketHandle s = platform::kNoSocket;
  explicit RawClient(const char* address) {
    std::uint8_t octets[4];
    ParseAddress(address, octets);
    s = platform::CreateTcpSocket();
    if (!platform::Connect(s, octets, kDevicePort)) {
      platform::CloseSocket(s);
      s = platform::kNoSocket;
    }
  }
  ~RawClient() {
    if (s != platform::kNoSocket) platform::CloseSocket(s);
  }
  void Send(const std::string& bytes) { platform::Send(s, bytes.data(), static_cast<int>(bytes.size())); }
  void End(bool reset) {
    if (reset) platform::ResetSocket(s);
    else platform::CloseSocket(s);
    s = platform::kNoSocket;
  }
  // Every byte until the simulator closes or goes quiet for `quietMs`.
  std::string Replies(int quietMs = 3000) {
    std::string got;
    char buffer[256];
    for (;;) {
      if (platform::WaitReadable(s, quietMs) != 1) return got + "<quiet>";
      const int n = platform::Receive(s, buffer, sizeof buffer);
      if (n <= 0) return got + "<closed>";
      got.append(buffer, static_cast<std::size_t>(n));
    }
  }
};

// The command, the first reply, the data in two parts with a pause, the next reply.
std::string SendWithPause(const char* address, const std::string& command, const std::vector<std::uint8_t>& data,
                          unsigned pauseMilliseconds) {
  RawClient client(address);
  if (client.s == platform::kNoSocket) return "no connection";
  auto readLine = [&] {
    std::string line;
    char c;
    while (platform::WaitReadable(client.s, 5000) == 1 && platform::Receive(client.s, &c, 1) == 1) {
      line.push_back(c);
      if (c == '\n') break;
    }
    return line;
  };
  client.Send(command);
  std::string first = readLine();
  const std::size_t half = data.size() / 2;
  client.Send(std::string(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(half)));
  platform::SleepMilliseconds(pauseMilliseconds);
  client.Send(std::string(data.begin() + static_cast<std::ptrdiff_t>(half), data.end()));
  return first + readLine();
}

TEST(DeviceSimulator, WithThePackageAPauseInTheDataIsASlowLink) {
  TempDir dir;
  const std::string package = dir.Write("update.tvf", Bytes(DevsimPackage()));
  RunningSimulator sim({"--listen", "127.0.5.6", "--expect", package, "--quiet-ms", "200"});
  EXPECT_EQ(SendWithPause("127.0.5.6", "TAVO VER UP START\r\n", DevsimPackage().software, 1200),
            "VER UP START OK\r\nFILE OK\r\n")
      << sim.log();
}

TEST(DeviceSimulator, MakesItsOutFolderAndTakesLocalhost) {
  TempDir dir;
  const std::string package = dir.Write("update.tvf", Bytes(DevsimPackage()));
  const std::string out = dir.File("a/b/c");
  {
    RunningSimulator sim({"--listen", "localhost", "--port", "35611", "--out", out});
  }
  EXPECT_TRUE(std::filesystem::is_directory(out));
}

TEST(DeviceSimulator, FailuresNameTheSystemsReason) {
  SimulatorOptions options;
  bool help = false;
  std::string error;
  ASSERT_TRUE(ParseSimulatorArguments({"--listen", "127.0.5.7"}, options, help, error));
  Simulator first(options, [](const std::string&) {});
  ASSERT_TRUE(first.Start(error)) << error;
  Simulator second(options, [](const std::string&) {});
  EXPECT_FALSE(second.Start(error));
#ifdef _WIN32
  EXPECT_NE(error.find("(socket error 10048)"), std::string::npos) << error;
#else
  EXPECT_NE(error.find("Address already in use"), std::string::npos) << error;
#endif

  ASSERT_TRUE(ParseSimulatorArguments({"--expect", "absent.tvf"}, options, help, error));
  Simulator third(options, [](const std::string&) {});
  EXPECT_FALSE(third.Start(error));
  EXPECT_NE(error.find("File open error ("), std::string::npos) << error;
#ifndef _WIN32
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
#endif
}

}  // namespace

namespace {

TEST(DeviceSimulator, ASilentClientDelaysNoOtherAndIsClosedWhenIdle) {
  TempDir dir;
  const std::string package = dir.Write("update.tvf", Bytes(DevsimPackage()));
  RunningSimulator sim({"--listen", "127.0.5.9", "--expect", package, "--idle-ms", "1500"});
  RawClient silent("127.0.5.9");
  RawClient trickling("127.0.5.9");
  ASSERT_NE(silent.s, platform::kNoSocket);
  // A whole update goes through while both hold their connections.
  // A command line trickled a byte at a time, for ever: closed when the limit is up.
  std::atomic<bool> closed{false};
  std::thread trickle([&] {
    for (int i = 0; i < 60 && !closed; ++i) {
      trickling.Send("T");
      platform::SleepMilliseconds(100);
    }
  });
  Client client(package, "127.0.5.9");
  EXPECT_EQ(WriteComponents(client), (std::vector<int>{0, 0, 0})) << sim.log();
  EXPECT_EQ(silent.Replies(), "<closed>");
  EXPECT_EQ(trickling.Replies(), "<closed>");
  closed = true;
  trickle.join();
  EXPECT_NE(sim.log().find("idle: no command line within 1500 ms"), std::string::npos) << sim.log();
  EXPECT_NE(sim.log().find("idle: no whole command line within 1500 ms"), std::string::npos) << sim.log();
}

#ifndef _WIN32
// A client whose socket wakes the device without a byte of the stream
// (urgent data here) is closed when idle all the same: the limit runs from
// the connection, not from the last wake-up.
TEST(DeviceSimulator, AClientThatOnlyWakesItIsClosedWhenIdle) {
  RunningSimulator sim({"--listen", "127.0.5.30", "--idle-ms", "1000"});
  RawClient waking("127.0.5.30");
  ASSERT_NE(waking.s, platform::kNoSocket);
  std::string got = "<quiet>";
  for (int i = 0; i < 40 && got == "<quiet>"; ++i) {
    const char urgent = 'U';
    ASSERT_EQ(::send(waking.s, &urgent, 1, MSG_OOB), 1);
    got = waking.Replies(150);
  }
  EXPECT_EQ(got, "<closed>") << sim.log();
  EXPECT_NE(sim.log().find("idle: no command line within 1000 ms"), std::string::npos) << sim.log();
}
#endif

TEST(DeviceSimulator, DataThePackageDoesNotHoldIsAnsweredNg) {
  PackageContents versionOnly = DevsimPackage();
  versionOnly.software.clear();
  TempDir dir;
  const std::string package = dir.Write("update.tvf", Bytes(versionOnly));
  const struct {
    std::vector<std::string> flags;
    std::string sent;
    std::string replies;
    std::string logged;
  } cases[] = {
      {{"--expect", package}, std::string("VSTR VER UP START\r\n1.2\0\0\0\0\0", 27) + std::string(100, 'x'),
       "VER UP START OK\r\nFILE NG\r\n<quiet>", "longer than the component"},
      {{}, "VSTR VER UP START\r\n12345678" + std::string(100, 'x'), "VER UP START OK\r\nFILE NG\r\n<quiet>",
       "longer than the 8 bytes of a version string"},
      {{"--quiet-ms", "300"}, "VSTR VER UP START\r\n123", "VER UP START OK\r\nFILE NG\r\n<quiet>",
       "not the 8 bytes of a version string"},
      {{"--expect", package}, "TAVO VER UP START\r\n", "VER UP START NG\r\n<quiet>", "has no TAVO component"},
      {{"--long-line", "start"}, "TAVO VER UP START\r\n", std::string(40, 'X') + "<quiet>",
       "sent \"" + std::string(40, 'X') + "\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.logged);
    std::vector<std::string> args = {"--listen", "127.0.5.10"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunningSimulator sim(args);
    RawClient client("127.0.5.10");
    client.Send(c.sent);
    EXPECT_EQ(client.Replies(800), c.replies) << sim.log();
    EXPECT_NE(sim.log().find(c.logged), std::string::npos) << sim.log();
  }
}

// The client's close (or reset) right after the last data byte is readable
// as more data would be: it is neither more data nor an NG.
TEST(DeviceSimulator, TellsTheClientsEndAfterTheDataFromMoreData) {
  PackageContents versionOnly = DevsimPackage();
  versionOnly.software.clear();
  TempDir dir;
  const std::string package = dir.Write("update.tvf", Bytes(versionOnly));
  const std::string data("1.2\0\0\0\0\0", 8);
  const struct {
    const char* name;
    std::string sent;
    bool reset;
    const char* logged;
  } cases[] = {
      {"closed", data, false, "received 8 data bytes, as in the package\nsession 1: closed by the client after the last data byte\n"},
      {"reset", data, true, "received 8 data bytes, as in the package\nsession 1: reset by the client after the last data byte\n"},
      {"more data, then closed", data + "x", false, "received 8 data bytes, longer than the component\nsession 1: sent \"FILE NG\\r\\n\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunningSimulator sim({"--listen", "127.0.5.11", "--expect", package, "--sessions", "1"});
    RawClient client("127.0.5.11");
    ASSERT_NE(client.s, platform::kNoSocket);
    // The data only after the first reply, as Loadwright sends it: a reset
    // that came before the reply's send would be taken by that send.
    client.Send("VSTR VER UP START\r\n");
    EXPECT_EQ(client.Replies(300), "VER UP START OK\r\n<quiet>");
    client.Send(c.sent);
    client.End(c.reset);
    for (int i = 0; i < 100 && sim.log().find("served 1 session") == std::string::npos; ++i)
      platform::SleepMilliseconds(50);
    EXPECT_NE(sim.log().find(c.logged), std::string::npos) << sim.log();
  }
}

TEST(DeviceSimulator, AFleetIsADeviceForEachAddress) {
  TempDir dir;
  const std::string package = dir.Write("update.tvf", Bytes(DevsimPackage()));
  RunningSimulator sim({"--listen", "127.0.8.1-3", "--listen", "127.0.9.7", "--expect", package, "--out",
                        dir.path().string()});
  for (const char* address : {"127.0.8.1", "127.0.8.3", "127.0.9.7"}) {
    SCOPED_TRACE(address);
    Client client(package, address);
    EXPECT_EQ(WriteComponents(client), (std::vector<int>{0, 0, 0})) << sim.log();
    EXPECT_EQ(ReadAll(dir.File(std::string(address) + "/FPGA.bin")), DevsimPackage().fpga);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.File("127.0.8.2/TAVO.bin")));
  EXPECT_NE(sim.log().find("127.0.8.3 session 1: connected"), std::string::npos) << sim.log();

  SimulatorOptions options;
  bool help = false;
  std::string error;
  for (const char* bad : {"127.0.8.5-3", "127.0.8.1-256", "127.0.8-9"})
    EXPECT_FALSE(ParseSimulatorArguments({"--listen", bad}, options, help, error)) << bad;
  EXPECT_FALSE(ParseSimulatorArguments({"--refuse", "--sessions", "3"}, options, help, error));
  EXPECT_NE(error.find("has no end"), std::string::npos) << error;
}

}  // namespace
