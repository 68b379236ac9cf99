/*
 * Drives the update sequence with a port that answers from a script, and once with real sessions
 * against a simulator on another thread. A package built in memory is loaded into a job, the run
 * takes that job through its slots over the port, and a host object records marks and messages for
 * the assertions. The completion signal and the status line are not passed to the run: a second
 * signal object opened by the test reaches the same event, so it matters which handles are still
 * open. The closing tests cover the signal's lifetime and names, and package bytes shared between
 * jobs.
 */
#include "device/update_run.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "device/address.h"
#include "device/completion_signal.h"
#include "device/status_line.h"
#include "memory_file.h"
#include "package/loader.h"
#include "packages.h"
#include "recording_view.h"
#include "simulator.h"
#include "temp_dir.h"

namespace {

// A snapshot of the job taken when a connection is opened. The values are copied because the run
// reuses the same job fields for its next slot.
struct Connection {
  std::int32_t phase;
  std::uint32_t length;
};

// Sessions that answer from a script, one result per slot written.
struct ScriptedPort final : TransferPort {
  std::vector<int> openResults, runResults;  // consumed in order; 0 once they run out
  std::vector<Connection> connections;
  std::vector<unsigned> pauses;
  std::vector<std::int32_t> phasesAfter;

  // Takes the front result off the script. With {0, 6} the first session gets 0, the second 6, and
  // a third would get 0, so a case lists results only as far as its failure.
  static int Next(std::vector<int>& results) {
    if (results.empty()) return 0;
    int r = results.front();
    results.erase(results.begin());
    return r;
  }
  int Open(UpdateJob& job, SessionQueries&) override {
    // Recorded before the result is known, so a refused connection is in the list too.
    connections.push_back({job.phase, job.payload.length});
    return Next(openResults);
  }
  int Run(UpdateJob&, UpdateHost&) override { return Next(runResults); }
  void Pause(unsigned milliseconds) override { pauses.push_back(milliseconds); }
};

// A host whose progress goes to the status line, as the window's does.
struct StatusLineHost : UpdateHost {
  StatusLineProgress progress;
  void Transferred(std::uint32_t sent, std::uint32_t length) override { progress.Transferred(sent, length); }
  void Programming() override { progress.Programming(); }
};

struct RecordingHost final : StatusLineHost {
  StatusMark marks[kSlotCount] = {StatusMark::Pending, StatusMark::Pending, StatusMark::Pending};
  std::vector<std::string> messages;
  std::vector<OutcomeIcon> icons;
  bool signalWaitingAtMessage = false;

  void GetAddress(std::uint8_t octets[4]) override { ParseAddress("127.0.6.1", octets); }
  bool IsSafebootChecked() override { return false; }
  void SetMark(int slot, StatusMark mark) override { marks[slot] = mark; }
  // Opens a second handle while the run is still showing its outcome. Poll succeeds only if the
  // signal was raised earlier and the run still holds its own handle; otherwise Open would create
  // a fresh, non-signalled event.
  void ShowOutcome(const OutcomeMessage& message) override {
    CompletionSignal signal;
    signal.Open();
    signalWaitingAtMessage = signal.Poll();
    messages.push_back(message.text);
    icons.push_back(message.icon);
  }
};

// Loads the package and carries the marks that loading set over to the host, so a run starts from
// what the window would show. A failed ASSERT leaves only this helper; the calling test goes on
// with whatever the job then holds.
void LoadInto(UpdateJob& job, const PackageContents& contents, RecordingHost& host) {
  RecordingView view;
  std::vector<std::uint8_t> bytes = Bytes(contents);
  ASSERT_TRUE(LoadPackage(job, "p.tvf", view, OpenerOf(bytes)).Ok());
  for (int i = 0; i < kSlotCount; ++i) host.marks[i] = view.marks[i];
}

// Short names let a row of three marks read in slot order: software, Fpga, version string.
const StatusMark A = StatusMark::Absent, P = StatusMark::Pending, K = StatusMark::Ok, F = StatusMark::Failed;

TEST(UpdateRun, MarksAndOutcomeOfEachCase) {
  PackageContents full = SamplePackage();
  PackageContents versionOnly = SamplePackage();
  versionOnly.software.clear();
  versionOnly.fpga.clear();
  const struct {
    const char* name;
    PackageContents contents;
    std::vector<int> openResults, runResults;
    // Phases seen at Open. A slot without data is skipped, so the package with only a version
    // connects once, in phase 3.
    std::vector<std::int32_t> phasesConnected;
    // A refused connection leaves its slot Pending, while a session that fails after connecting
    // turns it Failed.
    std::vector<StatusMark> marks;
    // One pause follows each session that returned 0, the last one included. When the Fpga session
    // fails, only the software session has succeeded, so 1 is expected.
    std::size_t pauses;
    const char* message;
    OutcomeIcon icon;
  } cases[] = {
      {"only the version written", versionOnly, {}, {}, {3}, {A, A, K}, 1, "The update was completed.",
       OutcomeIcon::Information},
      {"full success", full, {}, {}, {1, 2, 3}, {K, K, K}, 3, "The update was completed.", OutcomeIcon::Information},
      {"refused connection", full, {3}, {}, {1}, {P, P, P}, 0, "server connect error", OutcomeIcon::Exclamation},
      {"no socket", full, {2}, {}, {1}, {P, P, P}, 0, "socket init error", OutcomeIcon::Exclamation},
      {"failing Fpga session", full, {}, {0, 6}, {1, 2}, {K, F, P}, 1, "TAVO update error", OutcomeIcon::Exclamation},
      {"failing version session after two", full, {}, {0, 0, 7}, {1, 2, 3}, {K, K, F}, 2, "data recive error",
       OutcomeIcon::Exclamation},
      {"refused version connection after two", full, {0, 0, 3}, {}, {1, 2, 3}, {K, K, P}, 2, "server connect error",
       OutcomeIcon::Exclamation},
      {"each session code has its message", full, {}, {4}, {1}, {F, P, P}, 0, "command send error",
       OutcomeIcon::Exclamation},
      {"data send error", full, {}, {5}, {1}, {F, P, P}, 0, "data send error", OutcomeIcon::Exclamation},
      {"file format error", full, {}, {8}, {1}, {F, P, P}, 0, "file format error", OutcomeIcon::Exclamation},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdateJob job;
    RecordingHost host;
    LoadInto(job, c.contents, host);
    ScriptedPort port;
    port.openResults = c.openResults;
    port.runResults = c.runResults;
    // What the run did is in the connections, the marks, the pauses, the
    // message and the signal (it returns 0 on every path, as the worker's routine).
    UpdateRun(job, host, port);
    std::vector<std::int32_t> phases;
    for (const Connection& k : port.connections) phases.push_back(k.phase);
    EXPECT_EQ(phases, c.phasesConnected);
    EXPECT_EQ(std::vector<StatusMark>(host.marks, host.marks + kSlotCount), c.marks);
    // Checks number and duration together: 3 pauses must read {500, 500, 500}.
    EXPECT_EQ(port.pauses, std::vector<unsigned>(c.pauses, 500u));
    EXPECT_EQ(host.messages, std::vector<std::string>{c.message});
    EXPECT_EQ(host.icons, std::vector<OutcomeIcon>{c.icon});
    // The phase returns to Ready after a failure as well, rather than staying at the slot that
    // failed.
    EXPECT_EQ(job.phase, UpdatePhase::Ready);
    // The signal was raised before the message and was still there for a late reader.
    EXPECT_TRUE(host.signalWaitingAtMessage);
  }
}

TEST(UpdateRun, EachConnectionViewsItsSlot) {
  UpdateJob job;
  RecordingHost host;
  LoadInto(job, SamplePackage(), host);
  ScriptedPort port;
  EXPECT_EQ(RunComponents(job, host, port), 0);
  ASSERT_EQ(port.connections.size(), 3u);
  // The slot lengths 3, 4 and 8 all differ, so a payload still viewing the previous slot would
  // show up here.
  EXPECT_EQ(port.connections[0].length, 3u);
  EXPECT_EQ(port.connections[1].length, 4u);
  EXPECT_EQ(port.connections[2].length, 8u);
  // The payload keeps viewing the last slot written, without owning it.
  EXPECT_EQ(job.payload.data, job.slots[kVersionStringSlot].data.get());
}

TEST(UpdateRun, NothingSentWhenNoPackageIsReady) {
  UpdateJob job;  // phase None
  RecordingHost host;
  ScriptedPort port;
  EXPECT_EQ(RunComponents(job, host, port), Outcome::kNothingSent);
  UpdateRun(job, host, port);
  EXPECT_TRUE(port.connections.empty());
  EXPECT_EQ(host.messages.back(), "unknown error");
  // Codes 1 and 9 lie just outside the range 2 to 8 that the table above exercises, and both fall
  // back to the same text.
  EXPECT_STREQ(MessageForOutcome(1).text, "unknown error");
  EXPECT_STREQ(MessageForOutcome(9).text, "unknown error");
}

// Real sessions against the simulator, the pause cut short.
struct QuickPort final : TransferPort {
  void Pause(unsigned) override { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
};

// A host whose message waits, as a user would, until the progress window has gone.
struct WaitingHost final : StatusLineHost {
  // Owned by the test, which must keep it alive until the worker is joined. It is atomic because
  // the test sets it while the worker polls it.
  std::atomic<bool>* windowClosed;
  // Guards the worker's writes. The test reads marks and message without it, which is sound only
  // after joining the worker.
  std::mutex lock;
  std::vector<StatusMark> marks = std::vector<StatusMark>(kSlotCount, StatusMark::Pending);
  std::string message;

  explicit WaitingHost(std::atomic<bool>* closed) : windowClosed(closed) {}
  void GetAddress(std::uint8_t octets[4]) override { ParseAddress("127.0.6.2", octets); }
  bool IsSafebootChecked() override { return false; }
  void SetMark(int slot, StatusMark mark) override {
    std::lock_guard<std::mutex> hold(lock);
    marks[slot] = mark;
  }
  void ShowOutcome(const OutcomeMessage& m) override {
    {
      // The inner scope releases the lock before the wait below, which can last 20 seconds.
      std::lock_guard<std::mutex> hold(lock);
      message = m.text;
    }
    // Bounds the wait, so the worker can return even if the flag is never set.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!*windowClosed && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
};

TEST(UpdateRun, ManyRunsAgainstADeviceNeverLoseTheSignal) {
  PackageContents contents = SamplePackage();
  contents.software = Pattern(5000, 3);
  TempDir dir;
  devsim::SimulatorOptions options;
  // Must be the address that WaitingHost::GetAddress gives, or the sessions would not reach the
  // simulator.
  options.addresses.push_back({127, 0, 6, 2});
  options.expectPackage = dir.Write("expected.tvf", Bytes(contents));
  devsim::Simulator simulator(options, [](const std::string&) {});
  std::string error;
  ASSERT_TRUE(simulator.Start(error)) << error;
  std::thread device([&] { simulator.Run(); });

  const int kRuns = 12;
  int seen = 0;
  for (int run = 0; run < kRuns; ++run) {
    UpdateJob job;
    RecordingHost loaded;
    LoadInto(job, contents, loaded);
    std::atomic<bool> windowClosed{false};
    WaitingHost host(&windowClosed);
    // Written before the worker starts: the loop below accepts only this text and the two progress
    // forms, and a later write could replace the worker's progress.
    StatusLine::Write("Connecting ....");
    QuickPort port;
    std::thread worker([&] { UpdateRun(job, host, port); });
    // The progress window opens the signal early on some runs and late on others.
    std::this_thread::sleep_for(std::chrono::milliseconds(run % 3 == 0 ? 0 : run * 3));
    // Runs 0, 3, 6 and 9 get here without a delay, run 1 after 3 ms and run 11 after 33 ms. The
    // signal may already be raised by then; the worker, held in ShowOutcome, keeps its handle open
    // so that it can still be found.
    CompletionSignal signal;
    signal.Open();
    char status[kStatusLineSize];
    bool raised = false;
    // At 1 ms or more per tick, a lost signal ends the loop after at least 20 seconds instead of
    // hanging the test.
    for (int tick = 0; tick < 20000 && !raised; ++tick) {
      StatusLine::Read(status);
      EXPECT_TRUE(std::string(status) == "Connecting ...." || std::string(status) == "Programing ...." ||
                  std::string(status).rfind("Transfer.. [", 0) == 0)
          << status;
      raised = signal.Poll();
      if (!raised) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(raised) << "run " << run;
    seen += raised ? 1 : 0;
    EXPECT_FALSE(signal.Poll()) << "raised twice in run " << run;
    // Has to come before the join, since the worker is waiting in ShowOutcome for this flag.
    windowClosed = true;
    worker.join();
    EXPECT_EQ(host.message, "The update was completed.") << "run " << run;
    EXPECT_EQ(host.marks, std::vector<StatusMark>(kSlotCount, StatusMark::Ok));
  }
  EXPECT_EQ(seen, kRuns);
  // Stop lets Run return; joining first would wait on a device thread that is still serving.
  simulator.Stop();
  device.join();
}

TEST(CompletionSignal, AutoResetsAndOutlivesOneSide) {
  CompletionSignal worker, window;
  ASSERT_TRUE(worker.Open());
  worker.Raise();
  ASSERT_TRUE(window.Open());
  // A successful Poll also resets the event, so the second one finds nothing.
  EXPECT_TRUE(window.Poll());
  EXPECT_FALSE(window.Poll());
  worker.Raise();
  worker.Close();  // the event lives on with the window's handle
  EXPECT_TRUE(window.Poll());
  // The worker's handle is already closed, so this closes the last one and the event goes with it.
  window.Close();
  CompletionSignal fresh;
  fresh.Open();
  EXPECT_FALSE(fresh.Poll());  // created anew, non-signalled
}

}  // namespace

namespace {

TEST(CompletionSignal, EachRunHasItsOwn) {
  CompletionSignal first(CompletionSignalNameForRun(7, 1)), second(CompletionSignalNameForRun(7, 2)), bare;
  ASSERT_TRUE(first.Open());
  ASSERT_TRUE(second.Open());
  ASSERT_TRUE(bare.Open());
  // Raises the signal with the default name and the one for run 1. If either shared its name with
  // `second`, the Poll on `second` would succeed.
  bare.Raise();
  first.Raise();
  EXPECT_FALSE(second.Poll());
  EXPECT_TRUE(first.Poll());
  EXPECT_NE(CompletionSignalNameForRun(7, 1), CompletionSignalNameForRun(8, 1));
}

}  // namespace

namespace {

TEST(UpdateJob, OnePackageIsSharedByManyJobsWithoutCopies) {
  UpdateJob loaded;
  RecordingHost host;
  LoadInto(loaded, SamplePackage(), host);
  UpdateJob first = loaded.SharePackage(), second = loaded.SharePackage();
  for (int slot = 0; slot < kSlotCount; ++slot) {
    // Comparing addresses rather than bytes is what shows that nothing was copied.
    EXPECT_EQ(first.slots[slot].data.get(), loaded.slots[slot].data.get());
    EXPECT_EQ(second.slots[slot].length, loaded.slots[slot].length);
  }
  EXPECT_EQ(first.phase, UpdatePhase::Ready);
  // A shared job starts without a socket, so the jobs have the package in common but no
  // connection.
  EXPECT_EQ(first.connection, platform::kNoSocket);
  // Each job runs on its own; the package outlives the job it was loaded into.
  const std::uint8_t* software = loaded.slots[kSoftwareSlot].data.get();
  // Drops only this job's hold on the bytes; `first` and `second` still keep them alive, so the
  // pointer saved above stays valid for the comparison.
  loaded.slots[kSoftwareSlot].Empty();
  ScriptedPort port;
  EXPECT_EQ(RunComponents(first, host, port), 0);
  EXPECT_EQ(first.slots[kSoftwareSlot].data.get(), software);
  EXPECT_EQ(port.connections.size(), 3u);
}

}  // namespace
