#include "fleet.h"

#include <thread>

#include "device/address.h"
#include "device/protocol.h"
#include "platform/system.h"

double DeviceRun::Seconds() const {
  if (state == State::Waiting || state == State::NotStarted) return 0;
  const auto end = state == State::Done ? ended : std::chrono::steady_clock::now();
  return std::chrono::duration<double>(end - started).count();
}

namespace {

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

// The real sessions; the pause and the next connection give way to an interrupt.
class FleetPort final : public TransferPort {
 public:
  FleetPort(const SessionOptions& options, DeviceRun& run, const std::atomic<bool>& stop)
      : TransferPort(options), run_(run), stop_(stop) {}
  int Open(UpdateJob& job, SessionQueries& queries) override {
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
  void Pause(unsigned milliseconds) override {
    for (unsigned slept = 0; slept < milliseconds && !stop_; slept += 50) platform::SleepMilliseconds(50);
  }

 private:
  DeviceRun& run_;
  const std::atomic<bool>& stop_;
};

void WriteDevice(const UpdateJob& package, DeviceRun& run, const FleetOptions& options,
                 const std::atomic<bool>& stop) {
  UpdateJob job = package.SharePackage();
  DeviceHost host(run, options.safeboot);
  SessionOptions session = options.session;
  session.cancel = &stop;
  FleetPort port(session, run, stop);
  const int outcome = RunComponents(job, host, port);
  std::lock_guard<std::mutex> hold(run.lock);
  run.outcome = outcome;
  run.interrupted = stop && outcome != Outcome::kWritten;
  if (run.interrupted) {
    const char* caption = run.slot >= 0 ? kCommandWords[run.slot] : "the first component";
    run.message = std::string("interrupted during ") + caption + ": the device may hold a partial image";
  } else {
    run.message = MessageForOutcome(outcome).text;
  }
  run.ended = std::chrono::steady_clock::now();
  run.state = DeviceRun::State::Done;
}

}  // namespace

void RunFleet(const UpdateJob& package, std::vector<DeviceRun>& devices, const FleetOptions& options,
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
      changed(*run);
      WriteDevice(package, *run, options, stop);
      {
        std::lock_guard<std::mutex> hold(queueLock);
        if (run->outcome != Outcome::kWritten) ++failed;
      }
      changed(*run);
    }
  };
  const unsigned count = options.parallel < devices.size() ? options.parallel : static_cast<unsigned>(devices.size());
  std::vector<std::thread> workers;
  for (unsigned i = 0; i < count; ++i) workers.emplace_back(worker);
  for (std::thread& t : workers) t.join();
  for (DeviceRun& run : devices) {
    std::lock_guard<std::mutex> hold(run.lock);
    if (run.state == DeviceRun::State::Waiting) {
      run.state = DeviceRun::State::NotStarted;
      run.message = stop ? "not started: interrupted" : "not started: too many devices failed";
    }
  }
}
