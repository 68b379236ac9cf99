#include "device/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "device/address.h"
#include "device/status_line.h"
#include "fake_device.h"
#include "packages.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace {

const char kOk[] = "VER UP START OK\r\n";

// What a good device answers after each component's data, by phase.
const struct {
  // The phase before Safeboot adds ten to it. Phase 2 has no FILE OK step and phase 3 has no WRITE
  // START step.
  int phase;
  std::vector<const char*> replies;
} kRepliesAfterData[] = {
    {1, {"FILE OK\r\n", "WRITE START\r\n", "WRITE OK\r\n"}},
    {2, {"WRITE START\r\n", "WRITE OK\r\n"}},
    {3, {"FILE OK\r\n", "WRITE OK\r\n"}},
};

// The device's side of a good session for the component of `phase` (1 to 3).
std::vector<DeviceStep> GoodScript(int phase, std::size_t length) {
  // Cases below replace single steps by index: 0 reads the command, 1 is the first reply, 2 reads
  // the data and 3 is the first reply after the data.
  std::vector<DeviceStep> script = {Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(length)};
  for (const auto& entry : kRepliesAfterData)
    if (entry.phase == phase)
      for (const char* reply : entry.replies) script.push_back(Device::Reply(reply));
  return script;
}

// The job's payload view points into the payload vector here, so the vector must not be resized
// after construction, and a copy of this struct would still point at the original's bytes.
struct SessionRun {
  UpdateJob job;
  FixedQueries queries;
  StatusLineProgress progress;
  std::vector<std::uint8_t> payload;
  int outcome = -1;

  // The result of ParseAddress is not checked, so callers must pass a well-formed address.
  SessionRun(const char* address, int phase, std::size_t length, bool safeboot = false) {
    ParseAddress(address, queries.octets);
    queries.safeboot = safeboot;
    payload = Pattern(length);
    job.phase = phase;
    job.payload = PayloadView{payload.data(), static_cast<std::uint32_t>(payload.size())};
  }

  // OpenConnection reports success with kWritten too, so that value here means "go on"; any other
  // outcome is returned without starting a session.
  int Run(const SessionOptions& options = {}) {
    outcome = OpenConnection(job, queries);
    if (outcome == Outcome::kWritten) outcome = RunSession(job, queries, progress, options);
    return outcome;
  }
};

std::string AsText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(RunSession, WritesEachComponentWithAndWithoutSafeboot) {
  const struct {
    int phase;
    bool safeboot;
    const char* command;
  } cases[] = {
      {1, false, "TAVO VER UP START\r\n"},  {2, false, "FPGA VER UP START\r\n"},
      {3, false, "VSTR VER UP START\r\n"},  {1, true, "TAVO BACK UP START\r\n"},
      {2, true, "FPGA BACK UP START\r\n"}, {3, true, "VSTR BACK UP START\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const std::size_t length = c.phase == 3 ? 8 : 3000;
    SessionRun run("127.0.4.1", c.phase, length, c.safeboot);
    FakeDevice device("127.0.4.1", GoodScript(c.phase, length));
    ASSERT_TRUE(device.listening());
    EXPECT_EQ(run.Run(), Outcome::kWritten);
    device.Finish();
    EXPECT_EQ(device.command, c.command);
    EXPECT_EQ(device.data, AsText(run.payload));
    EXPECT_TRUE(device.clientClosedFirst);
    EXPECT_EQ(device.clientEnd, FakeDevice::ClientEnd::Closed);
    EXPECT_EQ(run.job.connection, platform::kNoSocket);
    EXPECT_EQ(run.job.phase, c.phase + (c.safeboot ? 10 : 0));
  }
}

struct OutcomeCase {
  const char* name;
  int phase;
  // A function rather than a finished list, because the test picks the payload length from the
  // phase and ReadData needs that same length.
  std::function<std::vector<DeviceStep>(std::size_t length)> script;
  int outcome;
  bool silent = false;  // the stall limit ends it
};

// A lambda cannot deduce its return type from a braced list, so this gives the list its vector
// type.
std::vector<DeviceStep> Steps(std::initializer_list<DeviceStep> steps) { return steps; }

const OutcomeCase kOutcomeCases[] = {
    {"first reply NG", 1, [](std::size_t) { return Steps({Device::ReadCommand(), Device::Reply("VER UP START NG\r\n")}); },
     Outcome::kNotConfirmed},
    {"first reply of 40 bytes without LF", 1,
     [](std::size_t) { return Steps({Device::ReadCommand(), Device::Reply(std::string(40, 'V'))}); },
     Outcome::kReceiveFailed, true},
    {"first reply of 31 characters and LF is read whole", 3,
     [](std::size_t n) {
       auto s = GoodScript(3, n);
       // 15 characters, 16 dots and LF make 32 bytes, exactly what a ReplyBuffer takes.
       s[1] = Device::Reply("VER UP START OK" + std::string(16, '.') + "\n");
       return s;
     },
     Outcome::kWritten},
    {"zero byte ahead of the first reply", 1,
     [](std::size_t) { return Steps({Device::ReadCommand(), Device::Reply(std::string("\0VER UP START OK\r\n", 18))}); },
     Outcome::kNotConfirmed},
    {"first reply without CR", 3,
     [](std::size_t n) {
       auto s = GoodScript(3, n);
       s[1] = Device::Reply("VER UP START OK\n");
       return s;
     },
     Outcome::kWritten},
    {"FILE NG is a refusal", 1,
     [](std::size_t n) {
       // A wrong line where FILE OK is awaited gives kRefused. At the first reply, at WRITE START
       // and at WRITE OK a wrong line gives kNotConfirmed instead.
       return Steps({Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(n), Device::Reply("FILE NG\r\n")});
     },
     Outcome::kRefused},
    {"WRITE OK where WRITE START is awaited", 1,
     [](std::size_t n) {
       return Steps({Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(n), Device::Reply("FILE OK\r\n"),
                     Device::Reply("WRITE OK\r\n")});
     },
     Outcome::kNotConfirmed},
    {"Fpga never waits for FILE OK", 2,
     [](std::size_t n) {
       // FILE OK is a wrong line here, because the first line awaited after phase 2's data is
       // WRITE START.
       return Steps({Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(n), Device::Reply("FILE OK\r\n")});
     },
     Outcome::kNotConfirmed},
    {"WRITE NG at the end", 2,
     [](std::size_t n) {
       return Steps({Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(n), Device::Reply("WRITE START\r\n"),
                     Device::Reply("WRITE NG\r\n")});
     },
     Outcome::kNotConfirmed},
    {"line of 30 characters, CR and LF is read whole", 3,
     [](std::size_t n) {
       auto s = GoodScript(3, n);
       // 7 characters and 23 dots make 30; CR and LF bring the line to 32 bytes, the longest one
       // with CR LF that still fits.
       s[3] = Device::Reply("FILE OK" + std::string(23, '.') + "\r\n");
       return s;
     },
     Outcome::kWritten},
    {"line of 31 characters, CR and LF overflows at the CR", 3,
     [](std::size_t n) {
       auto s = GoodScript(3, n);
       // One dot more than the case above: 31 characters, so the CR is the 32nd byte and the read
       // fails before it gets to the LF.
       s[3] = Device::Reply("FILE OK" + std::string(24, '.') + "\r\n");
       return s;
     },
     Outcome::kReceiveFailed},
    {"replies ended by CR LF and a zero byte", 1,
     [](std::size_t n) {
       // Each line ends at its LF, so the zero bytes behind it are still unread when the next read
       // begins, and that read skips them as leading zeros. The lengths are spelled out because a
       // string built from the bare literal would stop at the first zero: 11 characters, CR LF and
       // three zeros make 16.
       return Steps({Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(n),
                     Device::Reply(std::string("FILE OK\r\n\0", 10)), Device::Reply(std::string("WRITE START\r\n\0\0\0", 16)),
                     Device::Reply(std::string("WRITE OK\r\n\0", 11))});
     },
     Outcome::kWritten},
    {"a zero byte ends a line in line mode", 3,
     [](std::size_t n) {
       // Each zero byte stands in for CR LF: the first read stops behind FILE OK and the second
       // begins at the W.
       return Steps({Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(n),
                     Device::Reply(std::string("FILE OK\0WRITE OK\0", 17))});
     },
     Outcome::kWritten},
    {"FILE OK and WRITE START in one segment", 1,
     [](std::size_t n) {
       // The first read must leave WRITE START for the next one although both lines have arrived
       // together. The pause holds WRITE OK back from that segment.
       return Steps({Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(n),
                     Device::Reply("FILE OK\r\nWRITE START\r\n"), Device::Pause(50), Device::Reply("WRITE OK\r\n")});
     },
     Outcome::kWritten},
    {"the first reply and more lines in one segment", 3,
     [](std::size_t n) {
       // All three replies are sent before the device reads any data. The first read must stop at
       // its LF, and the other two lines must stay unread until the session has sent the payload
       // and waits for them.
       return Steps({Device::ReadCommand(), Device::Reply(std::string(kOk) + "FILE OK\r\nWRITE OK\r\n"),
                     Device::ReadData(n)});
     },
     Outcome::kWritten},
    {"every reply split into single bytes", 2,
     [](std::size_t n) {
       // Cuts a reply into one-byte strings, so that a line has to be put together from many
       // receives.
       auto bytes = [](const std::string& s) {
         std::vector<std::string> parts;
         for (char c : s) parts.push_back(std::string(1, c));
         return parts;
       };
       return Steps({Device::ReadCommand(), Device::ReplySegments(bytes(kOk)), Device::ReadData(n),
                     Device::ReplySegments(bytes("WRITE START\r\n")), Device::ReplySegments(bytes("WRITE OK\r\n"))});
     },
     Outcome::kWritten},
    {"a reply line that is only CR LF", 3,
     [](std::size_t n) {
       // The line is empty, so it cannot begin with FILE OK; at that step the outcome is a
       // refusal, not a failed receive.
       return Steps({Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(n), Device::Reply("\r\n")});
     },
     Outcome::kRefused},
    {"closed before the first reply", 1, [](std::size_t) { return Steps({Device::ReadCommand(), Device::Close()}); },
     Outcome::kReceiveFailed},
    {"closed in the middle of a line", 1,
     [](std::size_t) { return Steps({Device::ReadCommand(), Device::Reply("VER UP"), Device::Close()}); },
     Outcome::kReceiveFailed},
    {"closed before WRITE OK", 2,
     [](std::size_t n) {
       // A connection closed while a reply is awaited counts as a failed receive; kNotConfirmed is
       // for lines that did arrive but say something else.
       return Steps({Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(n), Device::Reply("WRITE START\r\n"),
                     Device::Close()});
     },
     Outcome::kReceiveFailed},
    {"reset before the first reply", 1, [](std::size_t) { return Steps({Device::ReadCommand(), Device::Reset()}); },
     Outcome::kReceiveFailed},
    {"silent device", 1, [](std::size_t) { return Steps({Device::ReadCommand(), Device::Stall()}); },
     Outcome::kReceiveFailed, true},
    {"silent while programming", 3,
     [](std::size_t n) {
       return Steps({Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(n), Device::Reply("FILE OK\r\n"),
                     Device::Stall()});
     },
     Outcome::kReceiveFailed, true},
};

TEST(RunSession, EachReplyGivesItsOutcome) {
  for (const OutcomeCase& c : kOutcomeCases) {
    SCOPED_TRACE(c.name);
    // Short where silence ends the session, yet long past any reply a busy
    // machine delays; elsewhere only a hang catcher.
    SessionOptions options;
    options.replyWaitMilliseconds = c.silent ? 1500 : 60000;
    const std::size_t length = c.phase == 3 ? 8 : 1500;
    SessionRun run("127.0.4.2", c.phase, length);
    FakeDevice device("127.0.4.2", c.script(length));
    ASSERT_TRUE(device.listening());
    EXPECT_EQ(run.Run(options), c.outcome);
    EXPECT_EQ(run.job.connection, platform::kNoSocket);
    device.Finish();
    // Reset after anything but WRITE OK, where the device read on to the
    // client's end. (After WRITE OK the close is in order, though the system
    // resets it too when bytes behind the reply were left unread.)
    if (c.outcome != Outcome::kWritten && device.clientEnd != FakeDevice::ClientEnd::Unseen) {
      EXPECT_EQ(device.clientEnd, FakeDevice::ClientEnd::Reset);
    }
  }
}

// A session that gives up on a device leaves nothing queued for it: the
// device, reading again, finds less than the component and a reset. The
// window's session (the stall limit) and a tool's interrupted one.
TEST(RunSession, ASessionThatGivesUpLeavesNothingQueuedForTheDevice) {
  const struct {
    const char* name;
    int replyWaitMilliseconds;
    bool cancel;
  } cases[] = {
      {"the stall limit", 1000, false},
      {"the cancel flag", 60000, true},
  };
  constexpr std::size_t kLength = 16u << 20;  // far more than the sockets' buffers hold
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRun run("127.0.4.11", 1, kLength);
    FakeDevice device("127.0.4.11",
                      {Device::ReadCommand(), Device::Reply(kOk), Device::ReadData(4096), Device::HoldUntilTold()});
    ASSERT_TRUE(device.listening());
    std::atomic<bool> cancel{false};
    SessionOptions options;
    options.replyWaitMilliseconds = c.replyWaitMilliseconds;
    if (c.cancel) options.cancel = &cancel;
    std::thread interrupt([&] {
      if (!c.cancel) return;
      platform::SleepMilliseconds(500);
      cancel = true;
    });
    EXPECT_EQ(run.Run(options), Outcome::kDataSendFailed);
    interrupt.join();
    device.Resume();
    device.Finish();
    EXPECT_LT(device.data.size(), kLength);
    EXPECT_EQ(device.clientEnd, FakeDevice::ClientEnd::Reset);
  }
}

TEST(RunSession, PhaseWithoutCommandSendsNothing) {
  for (int phase : {0, 4, 10, 14, 255}) {
    SCOPED_TRACE(phase);
    SessionRun run("127.0.4.3", phase, 16);
    FakeDevice device("127.0.4.3", GoodScript(1, 16));
    EXPECT_EQ(run.Run(), Outcome::kRefused);
    device.Finish();
    EXPECT_EQ(device.command, "");
    EXPECT_TRUE(device.clientClosedFirst);
    EXPECT_EQ(device.clientEnd, FakeDevice::ClientEnd::Closed);  // nothing sent: an orderly close
  }
}

TEST(RunSession, SafebootOnPhaseWithoutCommandAddsTenFirst) {
  // 3 + 10 = 13 is the backup version string; 4 + 10 = 14 has no command.
  SessionRun run("127.0.4.4", 4, 8, true);
  FakeDevice device("127.0.4.4", GoodScript(1, 8));
  EXPECT_EQ(run.Run(), Outcome::kRefused);
  // The raised phase stays in the job even when no command was found for it.
  EXPECT_EQ(run.job.phase, 14);
}

TEST(OpenConnection, RefusedConnectionIsOutcomeThree) {
  SessionRun run("127.0.4.5", 1, 16);  // nobody listens there
  EXPECT_EQ(OpenConnection(run.job, run.queries), Outcome::kConnectFailed);
  // After a failed connect the job holds no handle, so the caller has nothing to close.
  EXPECT_EQ(run.job.connection, platform::kNoSocket);
}

TEST(RunSession, ResetBeforeTheCommandIsOutcomeFour) {
  SessionRun run("127.0.4.6", 1, 16);
  FakeDevice device("127.0.4.6", {Device::ResetWhenTold()});
  // The Safeboot query comes after the connect and before the command is sent.
  run.queries.onSafebootQuery = [&] {
    // This runs inside RunSession, after OpenConnection has stored the socket. The lambda captures
    // by reference and so sees the open connection rather than the empty handle from when it was
    // set. Without the wait below, the send could still succeed before the reset arrived, and the
    // session would fail later with another outcome.
    device.ResetNow();
    // The reset has reached the client once its socket reports it.
    platform::WaitReadable(run.job.connection, 5000);
  };
  EXPECT_EQ(run.Run(), Outcome::kCommandSendFailed);
}

// Collects the status texts in the order they are written, for as long as it lives. There is one
// observer slot for the whole process, so two recorders must not overlap: the second would
// displace the first, and the end of either would clear the slot.
class StatusRecorder {
 public:
  StatusRecorder() {
    StatusLine::SetObserverForTests([this](const char* text) {
      std::lock_guard<std::mutex> hold(lock_);
      texts_.push_back(text);
    });
  }
  // The observer holds this object's address, so it is removed before lock_ and texts_ are
  // destroyed.
  ~StatusRecorder() { StatusLine::SetObserverForTests(nullptr); }
  // Returns a copy made under the lock, so the caller can compare it while later texts are still
  // being added.
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> hold(lock_);
    return texts_;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> texts_;
};

TEST(RunSession, StatusTextsFollowEachChunk) {
  const struct {
    std::size_t length;
    std::vector<std::string> texts;
  } cases[] = {
      {1024, {"Transfer.. [      1024/      1024]", "Programing ...."}},
      {1025, {"Transfer.. [      1024/      1025]", "Transfer.. [      1025/      1025]", "Programing ...."}},
      {2048, {"Transfer.. [      1024/      2048]", "Transfer.. [      2048/      2048]", "Programing ...."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    // Written before the recorder exists, so this text is not among those compared.
    StatusLine::Write("Connecting ....");
    StatusRecorder recorder;
    SessionRun run("127.0.4.8", 2, c.length);
    FakeDevice device("127.0.4.8", GoodScript(2, c.length));
    EXPECT_EQ(run.Run(), Outcome::kWritten);
    EXPECT_EQ(recorder.texts(), c.texts);
    char now[kStatusLineSize];
    StatusLine::Read(now);
    EXPECT_STREQ(now, "Programing ....");
  }
}

TEST(RunSession, FailureBeforeTheDataLeavesTheStatusLine) {
  // Earlier tests leave their own text in the shared line, so a known one is set before the
  // session starts.
  StatusLine::Write("Connecting ....");
  SessionRun run("127.0.4.9", 1, 100);
  FakeDevice device("127.0.4.9", {Device::ReadCommand(), Device::Reply("VER UP START NG\r\n")});
  EXPECT_EQ(run.Run(), Outcome::kNotConfirmed);
  char now[kStatusLineSize];
  StatusLine::Read(now);
  EXPECT_STREQ(now, "Connecting ....");
}

// A fleet's sessions take and give back the socket library by the hundred
// at once; none of that may close a connection still in use (Wine counts
// those takers without a lock, and closes every socket when it reads none).
TEST(SocketLibrary, SessionsComingAndGoingAtOnceCloseNoOtherConnection) {
  // This start is held until the end of the test, so the threads' takes and releases should never
  // bring the count of users down to none.
  ASSERT_TRUE(platform::StartSocketLibrary());
  const std::uint8_t address[4] = {127, 0, 4, 10};
  const platform::SocketHandle held = platform::Listen(address, 0, 1);
  ASSERT_NE(held, platform::kNoSocket);
  // Kept for the check after the threads: the same handle must still report this port.
  const std::uint16_t port = platform::LocalPort(held);
  constexpr int kSessions = 16;
  std::vector<std::thread> sessions;
  sessions.reserve(kSessions);
  for (int t = 0; t < kSessions; ++t)
    sessions.emplace_back([] {
      // Each thread gives back what it takes, so the count ends where it began. 16 threads with
      // 20000 pairs each make 320000 chances for two changes to meet.
      for (int i = 0; i < 20000; ++i) {
        platform::AddSocketLibraryUser();
        platform::ReleaseSocketLibraryUser();
      }
    });
  // The port is checked only after every thread has finished its pairs.
  for (auto& session : sessions) session.join();
  EXPECT_EQ(platform::LocalPort(held), port) << "the listening socket was closed under it";
  // The socket is closed while the library is still started; the test's own use of the library
  // ends last.
  platform::CloseSocket(held);
  platform::StopSocketLibrary();
}

// Without a window to tell, a transfer's counts are formatted when the line is read; a text written after them
// replaces them.
TEST(StatusLine, ReadsTheCountsWrittenLastAndTheTextThatReplacesThem) {
  char now[kStatusLineSize];
  StatusLine::WriteTransfer(1024, 2048);
  StatusLine::Read(now);
  EXPECT_STREQ(now, "Transfer.. [      1024/      2048]");
  StatusLine::WriteTransfer(2048, 2048);
  StatusLine::Write("Programing ....");
  StatusLine::Read(now);
  EXPECT_STREQ(now, "Programing ....");
}

TEST(StatusLine, CutsLongTextsAt255Characters) {
  StatusLine::Write(std::string(300, 'x').c_str());
  char now[kStatusLineSize];
  StatusLine::Read(now);
  // 255 characters and the closing zero need 256 bytes, so kStatusLineSize must not be smaller
  // than that.
  EXPECT_EQ(std::string(now), std::string(255, 'x'));
}

}  // namespace
