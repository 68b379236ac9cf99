#include "fleet.h"

#include <thread>

#include "device/protocol.h"
#include "platform/socket.h"
#include "platform/system.h"

double DeviceRun::Seconds() const {
  if (state == State::Waiting || state == State::NotStarted) return 0;
  const auto end = state == State::Done ? ended : std::chrono::steady_clock::now();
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
    // Bytes the device never took are not counted as sent.
    if (detail.untakenBytes > 0 && run_.slot >= 0) {
      const auto untaken = static_cast<std::uint32_t>(detail.untakenBytes);
      run_.slotSent[run_.slot] = run_.sent > untaken ? run_.sent - untaken : 0;
      run_.bytes -= run_.sent - run_.slotSent[run_.slot];
    }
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
      if (detail.untakenBytes > 0 && run.slot >= 0)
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
  SessionOptions session = options.session;
  session.cancel = &stop;
  FleetPort port(session, run, stop);
  const int outcome = RunComponents(job, host, port);
  std::lock_guard<std::mutex> hold(run.lock);
  // What happened is kept first, without asking for memory: the words
  // below may not be had when memory runs out, the outcome always is.
  run.outcome = outcome;
  run.interrupted = stop && outcome != Outcome::kWritten;
  run.ended = std::chrono::steady_clock::now();
  run.state = DeviceRun::State::Done;
  try {
    Describe(run, outcome, port.detail, session);
  } catch (const std::exception&) {
    run.message.clear();  // the report gives the window's message then
  }
}

void Describe(DeviceRun& run, int outcome, const SessionDetail& detail, const SessionOptions& session) {
  if (run.interrupted) {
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
  }
}

}  // namespace

FleetResult RunFleet(const UpdateJob& package, std::vector<DeviceRun>& devices, const FleetOptions& options,
                     const std::atomic<bool>& stop, const std::function<void(DeviceRun&)>& changed) {
  for (DeviceRun& run : devices)
    for (int slot = 0; slot < kSlotCount; ++slot)
      run.marks[slot] = slot == kVersionStringSlot || !package.slots[slot].IsEmpty() ? StatusMark::Pending
                                                                                      : StatusMark::Absent;
  std::mutex queueLock;
  std::size_t next = 0;
  unsigned failed = 0;
  auto worker = [&] {
    for (;;) {
      DeviceRun* run = nullptr;
      {
        std::lock_guard<std::mutex> hold(queueLock);
        const bool enoughFailed = options.stopAfter != 0 && failed >= options.stopAfter;
        if (next >= devices.size() || stop || enoughFailed) return;
        run = &devices[next++];
        std::lock_guard<std::mutex> holdRun(run->lock);
        run->state = DeviceRun::State::Running;
        run->started = std::chrono::steady_clock::now();
      }
      // Memory that runs out never ends the process: the device is reported
      // as far as it got, and the report says what it could not write.
      try {
        changed(*run);
      } catch (const std::exception&) {
      }
      try {
        WriteDevice(package, *run, options, stop);
      } catch (const std::exception&) {
        std::lock_guard<std::mutex> holdRun(run->lock);
        if (run->state == DeviceRun::State::Running) {
          run->outcome = Outcome::kNothingSent;
          run->ended = std::chrono::steady_clock::now();
          run->state = DeviceRun::State::Done;
        }
      }
      {
        std::lock_guard<std::mutex> hold(queueLock);
        if (run->outcome != Outcome::kWritten) ++failed;
      }
      try {
        changed(*run);
      } catch (const std::exception&) {
      }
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
  for (DeviceRun& run : devices) {
    std::lock_guard<std::mutex> hold(run.lock);
    if (run.state == DeviceRun::State::Waiting) {
      run.state = DeviceRun::State::NotStarted;
      try {
        run.message = stop ? "not started: interrupted" : "not started: too many devices failed";
      } catch (const std::exception&) {
      }
    }
  }
  return result;
}
