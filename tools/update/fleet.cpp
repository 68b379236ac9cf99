#include "fleet.h"

#include <algorithm>
#include <random>
#include <thread>

#include "device/protocol.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace update {

double DeviceRun::Seconds() const {
  if (state == State::Waiting || state == State::NotStarted) return 0;
  const auto end = state == State::Running ? std::chrono::steady_clock::now() : ended;
  return std::chrono::duration<double>(end - started).count();
}

namespace {

std::string Seconds(int milliseconds) {
  const int tenths = (milliseconds + 50) / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

// The update run's front end for one device: its address, the one choice of
// commands, and its marks and progress kept for the display.
class DeviceHost final : public UpdateHost {
 public:
  DeviceHost(DeviceRun& run, bool safeboot) : run_(run), safeboot_(safeboot) {}
  void GetAddress(std::uint8_t octets[4]) override {
    for (int i = 0; i < 4; ++i) octets[i] = run_.address[static_cast<std::size_t>(i)];
  }
  bool IsSafebootChecked() override { return safeboot_; }
  void Transferred(std::uint32_t sent, std::uint32_t length) override {
    std::lock_guard<std::mutex> hold(run_.lock);
    run_.bytes += sent - run_.sent;
    run_.sent = sent;
    if (run_.slot >= 0) run_.slotSent[run_.slot] = sent;
    run_.length = length;
  }
  void Programming() override {
    std::lock_guard<std::mutex> hold(run_.lock);
    run_.programming = true;
  }
  void SetMark(int slot, StatusMark mark) override {
    std::lock_guard<std::mutex> hold(run_.lock);
    run_.marks[slot] = mark;
  }
  void ShowOutcome(const OutcomeMessage&) override {}

 private:
  DeviceRun& run_;
  const bool safeboot_;
};

// The real sessions; the pause and the next connection give way to an
// interrupt. Keeps what the last session saw for the device's report.
class FleetPort final : public TransferPort {
 public:
  FleetPort(const SessionOptions& options, DeviceRun& run, const std::atomic<bool>& stop)
      : TransferPort(options), run_(run), stop_(stop) {
    options_.detail = &detail;
  }
  int Open(UpdateJob& job, SessionQueries& queries) override {
    detail = SessionDetail{};
    {
      std::lock_guard<std::mutex> hold(run_.lock);
      run_.slot = SlotOfPhase(job.phase);
      run_.sent = 0;
      run_.length = job.payload.length;
      run_.programming = false;
    }
    if (stop_) return Outcome::kConnectFailed;  // nothing more is sent once interrupted
    return TransferPort::Open(job, queries);
  }
  int Run(UpdateJob& job, UpdateHost& host) override {
    const int outcome = TransferPort::Run(job, host);
    std::lock_guard<std::mutex> hold(run_.lock);
    if (detail.commandSent) run_.anySent = true;
    // A device that took the command may have begun, whatever came back but its refusal.
    if (detail.commandSent && !detail.commandRefused) run_.reached = true;
    // Bytes the device never took are not counted as sent.
    if (detail.untakenBytes > 0 && run_.slot >= 0) {
      const auto untaken = static_cast<std::uint32_t>(detail.untakenBytes);
      run_.slotSent[run_.slot] = run_.sent > untaken ? run_.sent - untaken : 0;
      run_.bytes -= run_.sent - run_.slotSent[run_.slot];
    }
    if (run_.slot >= 0 && run_.slotSent[run_.slot] > 0) run_.reached = true;
    return outcome;
  }
  void Pause(unsigned milliseconds) override {
    // Slices of a tenth of a second: an interrupt ends the pause at once, and a
    // thousand devices pausing wake few times.
    for (unsigned slept = 0; slept < milliseconds && !stop_; slept += 100) platform::SleepMilliseconds(100);
  }

  SessionDetail detail;

 private:
  DeviceRun& run_;
  const std::atomic<bool>& stop_;
};

// What the system or the device did, said in a person's words, for a failed device.
std::string ReasonFor(int outcome, const SessionDetail& detail, const DeviceRun& run,
                      const SessionOptions& options) {
  std::string system = detail.systemError != 0 ? platform::SocketErrorText(detail.systemError) : "";
  switch (outcome) {
    case Outcome::kSocketCreateFailed:
      if (platform::IsResourceError(detail.systemError))
        return system + ": the process may open no more sockets (write fewer devices at once)";
      return system;
    case Outcome::kConnectFailed:
      if (detail.timedOut) return "no answer to the connection within " + Seconds(options.connectWaitMilliseconds);
      return system;
    case Outcome::kCommandSendFailed:
    case Outcome::kDataSendFailed:
      if (detail.timedOut)
        return "the device took nothing for " + Seconds(options.replyWaitMilliseconds) + " (it stopped taking data)";
      return system;
    case Outcome::kReceiveFailed:
      if (detail.timedOut && detail.untakenBytes > 0 && run.slot >= 0)
        return "the device stopped taking data after " + std::to_string(run.slotSent[run.slot]) + " of " +
               std::to_string(run.length) + " bytes of " + kCommandWords[run.slot];
      if (detail.timedOut) return "no whole reply line within " + Seconds(options.replyWaitMilliseconds);
      return system.empty() ? "the device closed the connection or sent a broken line" : system;
    default:
      return "";
  }
}

void Describe(DeviceRun& run, int outcome, const SessionDetail& detail, const SessionOptions& session);

void WriteDevice(const UpdateJob& package, DeviceRun& run, const FleetOptions& options,
                 const std::atomic<bool>& stop) {
  UpdateJob job = package.SharePackage();
  DeviceHost host(run, options.safeboot);
  SessionOptions session = SessionOptionsOf(options);
  session.cancel = &stop;
  FleetPort port(session, run, stop);
  const int outcome = RunComponents(job, host, port);
  std::lock_guard<std::mutex> hold(run.lock);
  // What happened is kept first, without asking for memory: the words
  // below may not be had when memory runs out, the outcome always is.
  run.outcome = outcome;
  run.interrupted = stop && outcome != Outcome::kWritten;
  run.ended = std::chrono::steady_clock::now();
  try {
    Describe(run, outcome, port.detail, session);
  } catch (const std::exception&) {
    run.message.clear();  // the report gives the window's message then
  }
}

// After a reset whose lost bytes the system cannot count (the Windows
// build), the bytes reported are those handed over: said so.
std::string TakenUntold(const DeviceRun& run, const SessionDetail& detail) {
  if (!detail.reset || detail.untakenBytes >= 0 || run.slot < 0 || run.slotSent[run.slot] == 0) return "";
  return "the system cannot tell how many of the " + std::to_string(run.slotSent[run.slot]) + " bytes of " +
         kCommandWords[run.slot] + " sent the device took";
}

void Describe(DeviceRun& run, int outcome, const SessionDetail& detail, const SessionOptions& session) {
  const std::string untold = TakenUntold(run, detail);
  if (run.interrupted) {
    run.reason = untold;
    const char* word = run.slot >= 0 ? kCommandWords[run.slot] : "TAVO";
    const bool componentStarted = detail.commandSent;
    if (!run.anySent && !componentStarted) run.message = "interrupted before any byte was sent";
    else if (!componentStarted) run.message = std::string("interrupted before any byte of ") + word + " was sent";
    else if (run.slot >= 0 && run.slotSent[run.slot] == 0)
      run.message = std::string("interrupted during ") + word + ", before any of its data was sent";
    else run.message = std::string("interrupted during ") + word + ": the device may hold a partial image";
  } else {
    run.message = MessageForOutcome(outcome).text;
    if (outcome != Outcome::kWritten) run.reason = ReasonFor(outcome, detail, run, session);
    if (!untold.empty()) run.reason += (run.reason.empty() ? "" : "; ") + untold;
  }
}

}  // namespace

SessionOptions SessionOptionsOf(const FleetOptions& options) {
  SessionOptions session;
  const double connect = options.connectWaitSeconds > 0 ? options.connectWaitSeconds
                                                        : std::min(kConnectWaitSeconds, options.replyWaitSeconds);
  session.replyWaitMilliseconds = static_cast<int>(options.replyWaitSeconds * 1000);
  session.connectWaitMilliseconds = static_cast<int>(connect * 1000);
  session.sendChunkBytes = kFleetSendBytes;
  return session;
}

const char* StopReasonName(StopReason reason) {
  switch (reason) {
    case StopReason::kStopAfter: return "stop after";
    case StopReason::kFailureThreshold: return "failure threshold";
    case StopReason::kLogLost: return "log cannot be written";
    case StopReason::kNone: break;
  }
  return "";
}

bool Retried(int outcome, bool reached, const FleetOptions& options) {
  if (outcome == Outcome::kWritten) return false;
  return options.retryAny || !reached;
}

double RetryWait(const FleetOptions& options, unsigned attempt, double jitter) {
  double wait = options.retryWaitSeconds;
  for (unsigned i = 1; i < attempt && wait < kRetryWaitMost; ++i) wait *= 2;
  wait *= jitter;
  return wait < kRetryWaitMost ? wait : kRetryWaitMost;
}

namespace {

// A device's state for its next attempt, as before the first.
void ResetForAttempt(DeviceRun& run, const UpdateJob& package) {
  for (int slot = 0; slot < kSlotCount; ++slot)
    run.marks[slot] = slot == kVersionStringSlot || !package.slots[slot].IsEmpty() ? StatusMark::Pending
                                                                                    : StatusMark::Absent;
  run.slot = -1;
  run.sent = run.length = 0;
  run.programming = false;
  run.bytes = 0;
  for (std::uint32_t& sent : run.slotSent) sent = 0;
  run.anySent = false;
  run.reached = false;
  run.outcome = Outcome::kNothingSent;
  run.interrupted = false;
  run.message.clear();
  run.reason.clear();
  run.retryInSeconds = 0;
}

using Clock = std::chrono::steady_clock;

// Which device goes next, shared by the workers: retries when they are due,
// new devices while no rule stops them.
class Queue {
 public:
  Queue(const UpdateJob& package, const std::vector<DeviceRun*>& devices, const FleetOptions& options,
        const std::atomic<bool>& stop, const std::function<bool(DeviceRun&)>& begin)
      : package_(package), devices_(devices), options_(options), stop_(stop), begin_(begin),
        random_(std::random_device{}()) {}

  // The next device to attempt, marked Running, its start recorded; null
  // when there is none left.
  DeviceRun* Next() {
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
      if (stop_ || stoppedBy_ == StopReason::kLogLost) return nullptr;
      DeviceRun* run = nullptr;
      bool retry = false;
      auto earliest = retrying_.end();
      for (auto it = retrying_.begin(); it != retrying_.end(); ++it)
        if (earliest == retrying_.end() || it->first < earliest->first) earliest = it;
      const auto now = Clock::now();
      if (earliest != retrying_.end() && earliest->first <= now) {
        run = earliest->second;
        retrying_.erase(earliest);
        retry = true;
      } else if (stoppedBy_ == StopReason::kNone && next_ < devices_.size()) {
        run = devices_[next_++];
      } else if (earliest != retrying_.end()) {
        // Tenths of a second at most: an interrupt ends the wait at once.
        ready_.wait_until(hold, std::min(earliest->first, now + std::chrono::milliseconds(100)));
        continue;
      } else {
        return nullptr;
      }
      DeviceRun::State before = DeviceRun::State::Waiting;
      {
        std::lock_guard<std::mutex> holdRun(run->lock);
        before = run->state;
        run->state = DeviceRun::State::Running;
        run->started = Clock::now();
        ++run->attempt;
      }
      // One start at a time, under the queue: none begins once one could not be recorded.
      bool recorded = false;
      try {
        recorded = begin_(*run);
      } catch (const std::exception&) {
      }
      std::lock_guard<std::mutex> holdRun(run->lock);
      if (recorded) {
        // Until now it kept what its last attempt did: a retry that never comes reports that.
        if (retry) ResetForAttempt(*run, package_);
        return run;
      }
      // Not written: it stays as it was, and nothing further starts.
      run->state = before;
      --run->attempt;
      stoppedBy_ = StopReason::kLogLost;
      ready_.notify_all();
      return nullptr;
    }
  }

  // The attempt of `run` ended: true when it is tried again (Retrying, with
  // its wait), false when it was its last (Done).
  bool Ended(DeviceRun& run) {
    std::lock_guard<std::mutex> hold(lock_);
    std::lock_guard<std::mutex> holdRun(run.lock);
    if (!stop_ && stoppedBy_ != StopReason::kLogLost && run.attempt <= options_.retries &&
        Retried(run.outcome, run.reached, options_) && !run.interrupted) {
      run.retryInSeconds =
          RetryWait(options_, run.attempt, std::uniform_real_distribution<double>(0.75, 1.25)(random_));
      run.state = DeviceRun::State::Retrying;
      return true;
    }
    run.state = DeviceRun::State::Done;
    ++ended_;
    if (run.outcome != Outcome::kWritten) ++failed_;
    if (stoppedBy_ != StopReason::kNone) return false;
    if (options_.stopAfter != 0 && failed_ >= options_.stopAfter) stoppedBy_ = StopReason::kStopAfter;
    if (options_.maxFailedPercent >= 0 && ended_ >= options_.minAttempted &&
        failed_ * 100.0 > options_.maxFailedPercent * ended_)
      stoppedBy_ = StopReason::kFailureThreshold;
    return false;
  }

  // Queues `run` for its next attempt once its wait is over (after its
  // ended attempt was reported, so that no worker takes it before).
  void Retry(DeviceRun& run) {
    std::lock_guard<std::mutex> hold(lock_);
    double wait = 0;
    {
      std::lock_guard<std::mutex> holdRun(run.lock);
      wait = run.retryInSeconds;
    }
    retrying_.emplace_back(Clock::now() + std::chrono::microseconds(static_cast<long long>(wait * 1e6)), &run);
    ready_.notify_all();
  }

  StopReason stoppedBy() {
    std::lock_guard<std::mutex> hold(lock_);
    return stoppedBy_;
  }

 private:
  const UpdateJob& package_;
  const std::vector<DeviceRun*>& devices_;
  const FleetOptions& options_;
  const std::atomic<bool>& stop_;
  const std::function<bool(DeviceRun&)>& begin_;
  std::mutex lock_;
  std::condition_variable ready_;
  std::size_t next_ = 0;
  std::vector<std::pair<Clock::time_point, DeviceRun*>> retrying_;
  unsigned ended_ = 0, failed_ = 0;
  StopReason stoppedBy_ = StopReason::kNone;
  std::mt19937 random_;
};

}  // namespace

FleetResult RunFleet(const UpdateJob& package, const std::vector<DeviceRun*>& devices, const FleetOptions& options,
                     const std::atomic<bool>& stop, const std::function<bool(DeviceRun&)>& changed) {
  for (DeviceRun* run : devices) ResetForAttempt(*run, package);
  Queue queue(package, devices, options, stop, changed);
  auto worker = [&] {
    while (DeviceRun* run = queue.Next()) {
      // Memory that runs out never ends the process: the device is reported
      // as far as it got, and the report says what it could not write.
      try {
        WriteDevice(package, *run, options, stop);
      } catch (const std::exception&) {
        std::lock_guard<std::mutex> holdRun(run->lock);
        run->outcome = Outcome::kNothingSent;
        run->ended = std::chrono::steady_clock::now();
      }
      const bool again = queue.Ended(*run);
      try {
        changed(*run);
      } catch (const std::exception&) {
      }
      if (again) queue.Retry(*run);
    }
  };
  FleetResult result;
  const unsigned count = options.parallel < devices.size() ? options.parallel : static_cast<unsigned>(devices.size());
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    try {
      workers.emplace_back(worker);
    } catch (const std::exception& e) {
      // The system gives no more threads (or no memory for one): the workers
      // there are share the devices. Nothing here may throw again while
      // threads run, or the process would end.
      try {
        result.threadError = e.what();
      } catch (const std::exception&) {
      }
      break;
    }
  }
  result.workers = static_cast<unsigned>(workers.size());
  if (workers.empty()) {
    result.workers = 1;
    worker();  // not even one thread: the devices one after another, here
  }
  for (std::thread& t : workers) t.join();
  result.stoppedBy = queue.stoppedBy();
  for (DeviceRun* run : devices) {
    std::lock_guard<std::mutex> hold(run->lock);
    // Its retry never came (an interrupt in the wait, or a log that could
    // not take its start): its last attempt, whose end is in the record, is its result.
    if (run->state == DeviceRun::State::Retrying) {
      run->state = DeviceRun::State::Done;
      run->retryCancelled = true;
      run->interrupted = stop;
      try {
        run->message = std::string(stop ? "interrupted while waiting to try again"
                                        : "not tried again: the log cannot be written") +
                       " (attempt " + std::to_string(run->attempt) + ": " +
                       (run->message.empty() ? MessageForOutcome(run->outcome).text : run->message) + ")";
      } catch (const std::exception&) {
      }
    }
    if (run->state == DeviceRun::State::Waiting) {
      run->state = DeviceRun::State::NotStarted;
      try {
        run->message = stop                                                  ? "not started: interrupted"
                       : result.stoppedBy == StopReason::kFailureThreshold ? "not started: failure threshold"
                       : result.stoppedBy == StopReason::kLogLost          ? "not started: the log cannot be written"
                                                                           : "not started: too many devices failed";
      } catch (const std::exception&) {
      }
    }
  }
  return result;
}

}  // namespace update
