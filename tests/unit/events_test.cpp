// What a person reads of a run: the devices in flight fitted to the
// terminal, each device's line when it ends, and the table at the end.
#include "events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "package/loader.h"
#include "packages.h"
#include "recording_view.h"
#include "report.h"
#include "temp_dir.h"

namespace {

using update::DeviceRun;
using update::Frame;

// Numbered from 1, so a cut frame shows which lines were kept; a count of 0 gives no lines.
std::vector<std::string> Lines(int count) {
  std::vector<std::string> lines;
  for (int i = 1; i <= count; ++i) lines.push_back("127.0.0." + std::to_string(i) + "  TAVO   50.0%");
  return lines;
}

// Two rows stay free, and a summary takes a row of its own. With 5 rows and 4 lines, three rows
// are usable: two devices and "and 2 more in flight". At least one row and one character are used,
// even on a terminal of one row or one column.
TEST(Frame, FitsTheDevicesInFlightToTheTerminal) {
  const struct {
    int columns, rows, lines;
    std::vector<std::string> frame;
  } cases[] = {
      {80, 24, 3, Lines(3)},
      {80, 5, 3, Lines(3)},  // three rows of the five: two stay for the lines above
      {80, 5, 4, {Lines(4)[0], Lines(4)[1], "and 2 more in flight"}},
      {80, 4, 3, {Lines(3)[0], "and 2 more in flight"}},
      {80, 3, 2, {"and 2 more in flight"}},
      {80, 1, 1, Lines(1)},
      {80, 24, 0, {}},
      {11, 24, 1, {"127.0.0.1 "}},  // one column less than the terminal: no line wraps
      {1, 24, 1, {"1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows) + ", " + std::to_string(c.lines));
    platform::TerminalInfo terminal;
    terminal.columns = c.columns;
    terminal.rows = c.rows;
    EXPECT_EQ(Frame(Lines(c.lines), terminal), c.frame);
  }
}

TEST(ProgressLine, SaysTheComponentTheRateAndTheTimeLeft) {
  const struct {
    double seconds;
    int slot;
    std::uint32_t sent, length;
    std::uint64_t bytes;
    bool programming;
    const char* line;
  } cases[] = {
      {0.5, 0, 1000000, 2000000, 500000, false, "127.0.60.2  TAVO   50.0%  1000000/2000000  1.00 MB/s  1 s left"},
      {4, 1, 3000000, 3000000, 8000000, true, "127.0.60.2  FPGA  100.0%  3000000/3000000  2.00 MB/s  programming"},
      {0, 0, 0, 2000000, 0, false, "127.0.60.2  TAVO    0.0%  0/2000000  0.00 MB/s"},
      {1, -1, 0, 0, 0, false, "127.0.60.2  ----  100.0%  0/0  0.00 MB/s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    DeviceRun run;
    run.name = "127.0.60.2";
    // The expected rates hold only if the elapsed time is the end minus the start set here,
    // independent of the clock.
    run.state = DeviceRun::State::Done;
    run.started = std::chrono::steady_clock::time_point{};
    // The cast is needed because a time point plus a duration in double does not convert back to
    // the clock's own type.
    run.ended = run.started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                  std::chrono::duration<double>(c.seconds));
    run.slot = c.slot;
    run.sent = c.sent;
    run.length = c.length;
    run.bytes = c.bytes;
    run.programming = c.programming;
    EXPECT_EQ(update::ProgressLine(run), c.line);
  }
}

// A package with a software image and a version, no FPGA image.
struct Loaded {
  // The members below are built before this body runs, so dir and package are ready for use here.
  // A constructor cannot hold ASSERT_ macros, which return, hence EXPECT_TRUE.
  Loaded() {
    PackageContents contents = SamplePackage();
    contents.fpga.clear();
    const std::string path = dir.Write("p.tvf", Bytes(contents));
    RecordingView view;
    EXPECT_TRUE(LoadPackage(package, path.c_str(), view).Ok());
  }
  TempDir dir;
  UpdateJob package;
};

// A fleet on a terminal: every device in flight has its line where they all
// fit (in their order); where they do not, the counts come first, then the
// slowest (the least far through the package, then the longest under way),
// then how many more are in flight.
TEST(FleetFrame, ShowsEachDeviceInFlightWhereTheyFitElseTheCountsAndTheSlowest) {
  Loaded loaded;  // 3 bytes of software and the version's 8: 11 bytes, two components
  using State = DeviceRun::State;
  const auto now = std::chrono::steady_clock::now();
  const struct {
    State state;
    std::uint64_t bytes;  // of the attempt, all components
    bool softwareOk;
    int startedSecondsAgo;
    int outcome;
  } devices[] = {
      {State::Running, 3, true, 5, 0},  // .1: software written, its version under way
      {State::Running, 0, false, 2, 0},   // .2: nothing sent, the latest started
      {State::Done, 11, true, 9, 0},      // .3: written
      {State::Running, 0, false, 8, 0},   // .4: nothing sent, under way longest: the slowest
      {State::Done, 0, false, 9, 3},      // .5: failed
      {State::Running, 2, false, 4, 0},   // .6: part of its software
      {State::Waiting, 0, false, 0, 0},   // .7
      {State::Retrying, 0, false, 0, 3},  // .8
      {State::Running, 1, false, 3, 0},   // .9: a byte of its software
      {State::Running, 11, true, 1, 0},   // .10: all its data sent, its version to be confirmed
  };
  std::vector<DeviceRun> runs(std::size(devices));
  std::vector<DeviceRun*> fleet;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    DeviceRun& run = runs[i];
    run.name = "127.0.60." + std::to_string(i + 1);
    run.state = devices[i].state;
    run.bytes = devices[i].bytes;
    run.outcome = devices[i].outcome;
    run.marks[0] = devices[i].softwareOk ? StatusMark::Ok : StatusMark::Pending;
    run.marks[2] = StatusMark::Pending;
    run.slot = devices[i].softwareOk ? 2 : 0;
    run.started = now - std::chrono::seconds(devices[i].startedSecondsAgo);
    fleet.push_back(&run);
  }
  const std::string counts =
      "10 devices: 6 in flight, 1 written, 1 failed, 1 to start, 1 to try again; the slowest in flight:";
  const std::vector<std::string> all = {"127.0.60.1", "127.0.60.2", "127.0.60.4",
                                        "127.0.60.6", "127.0.60.9", "127.0.60.10"};
  const struct {
    int rows;
    std::vector<std::string> frame;  // a device's line by its address
  } cases[] = {
      {24, all},
      {8, all},  // six rows for six devices
      {7, {counts, "127.0.60.4", "127.0.60.2", "127.0.60.9", "and 3 more in flight"}},
      {5, {counts, "127.0.60.4", "and 5 more in flight"}},
      {4, {counts, "and 6 more in flight"}},
      {3, {counts}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " rows");
    platform::TerminalInfo terminal;
    terminal.columns = 200;
    terminal.rows = c.rows;
    const std::vector<std::string> frame = update::FleetFrame(fleet, loaded.package, terminal);
    ASSERT_EQ(frame.size(), c.frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i) {
      if (c.frame[i].rfind("127.", 0) == 0) EXPECT_EQ(frame[i].rfind(c.frame[i] + "  ", 0), 0u) << frame[i];
      else EXPECT_EQ(frame[i], c.frame[i]);
    }
  }
}

TEST(DeviceLines, SayWhatBecameOfADevice) {
  Loaded loaded;
  DeviceRun run;
  run.name = "127.0.0.9";
  run.state = DeviceRun::State::Done;
  run.attempt = 1;
  run.outcome = Outcome::kConnectFailed;
  run.reason = "Connection refused";
  run.marks[0] = StatusMark::Pending;
  run.marks[2] = StatusMark::Pending;
  EXPECT_EQ(update::DoneLine(run, loaded.package),
            "127.0.0.9 FAILED: 3 server connect error (Connection refused) "
            "(TAVO=pending FPGA=absent VSTR=pending, 0.0 s)");
  run.state = DeviceRun::State::Retrying;
  run.retryInSeconds = 4.96;
  EXPECT_EQ(update::DoneLine(run, loaded.package),
            "127.0.0.9 FAILED: 3 server connect error (Connection refused) "
            "(TAVO=pending FPGA=absent VSTR=pending, 0.0 s): attempt 1, again in 5.0 s");
  run.state = DeviceRun::State::Done;
  run.attempt = 2;
  EXPECT_EQ(update::StartLine(run), "127.0.0.9 started (attempt 2)");
  run.attempt = 1;
  EXPECT_EQ(update::StartLine(run), "127.0.0.9 started");

  EXPECT_EQ(update::TableHeading(),
            "address         outcome  message                                  marks                              "
            "        time        bytes\n");
  EXPECT_EQ(update::TableRow(run, loaded.package, update::record::Held{}),
            "127.0.0.9             3  server connect error                     "
            "TAVO=pending FPGA=absent VSTR=pending      0.0s            0\n");
  update::record::Held held;
  held.written = true;
  held.run = "r1";
  held.time = "2026-12-17T08:00:01.000Z";
  EXPECT_EQ(update::TableRow(run, loaded.package, held),
            "127.0.0.9             0  already written (run r1, 2026-12-17T08:00:01.000Z)\n");
  EXPECT_EQ(update::CheckLine("127.0.0.9", held), "127.0.0.9 already written (run r1, 2026-12-17T08:00:01.000Z)");
  EXPECT_EQ(update::CheckLine("127.0.0.9", update::record::Held{}), "127.0.0.9 would write");
  // The dry run's event names the writing run and its time as the line does; a device to write has neither.
  const std::string written = update::CheckEvent("127.0.0.9", held).Render();
  EXPECT_NE(written.find(R"("would_write":false)"), std::string::npos) << written;
  EXPECT_NE(written.find(R"("written_run":"r1","written_time":"2026-12-17T08:00:01.000Z")"), std::string::npos)
      << written;
  const std::string toWrite = update::CheckEvent("127.0.0.9", update::record::Held{}).Render();
  EXPECT_NE(toWrite.find(R"("would_write":true)"), std::string::npos) << toWrite;
  EXPECT_EQ(toWrite.find("written_"), std::string::npos) << toWrite;
}

// The record's times, every field of the civil date at its edges: each
// month's last day, leap days, the ends of a day, before 1970.
TEST(UtcTimestamp, WritesEveryFieldOfTheCivilDate) {
  const struct {
    long long milliseconds;
    const char* text;
  } cases[] = {
      {0LL, "1970-01-01T00:00:00.000Z"},
      {-1LL, "1969-12-31T23:59:59.999Z"},
      {-11676096000000LL, "1600-01-01T00:00:00.000Z"},
      {951827696789LL, "2000-02-29T12:34:56.789Z"},
      {1709251200000LL, "2024-03-01T00:00:00.000Z"},
      {1772266150011LL, "2026-02-28T08:09:10.011Z"},
      {1777593599000LL, "2026-04-30T23:59:59.000Z"},
      {1780189323004LL, "2026-05-31T01:02:03.004Z"},
      {1781518830123LL, "2026-06-15T10:20:30.123Z"},
      {1785538800000LL, "2026-07-31T23:00:00.000Z"},
      {1785545940000LL, "2026-08-01T00:59:00.000Z"},
      {1790726459000LL, "2026-09-30T00:00:59.000Z"},
      {1793404800000LL, "2026-10-31T00:00:00.000Z"},
      {1795996800000LL, "2026-11-30T00:00:00.000Z"},
      {1798761599999LL, "2026-12-31T23:59:59.999Z"},
      {1801353600000LL, "2027-01-31T00:00:00.000Z"},
      {4107542400000LL, "2100-03-01T00:00:00.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(update::UtcTimestamp(c.milliseconds), c.text) << c.milliseconds;
}

}  // namespace
