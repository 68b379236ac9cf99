#include "fleet.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <random>

#include "device/protocol.h"
#include "device/session_protocol.h"
#include "platform/socket.h"
#include "tools/common/event_loop.h"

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

// The reply bytes of every device are read through this, one device at a time.
constexpr std::size_t kReadBlock = kReplyReadBytes;
// Socket calls one device makes before it lets the others have the loop.
constexpr int kCallsPerTurn = 16;
// How often the loop looks at the interrupt flag, at the longest.
constexpr int kTurnMilliseconds = 100;

class Fleet;

// One device's attempts, each the update run's order of components over
// the session's rules, carried out on the fleet's loop: it waits for
// nothing but its socket and its one timer.
class DeviceWriter final : public EventLoop::Client {
 public:
  DeviceWriter(Fleet& fleet, DeviceRun& run);

  // The attempt begins: its state and start have been reported.
  void Begin();
  // An interrupt: the session under way ends at once (with a reset once
  // anything was sent), a pause or a wait for a connection too.
  void Stop();
  // Its turn to connect came (the fleet bounds the connects under way).
  void Connect();
  // Its wait before its next attempt is over.
  bool retryDue() const { return retryDue_; }
  DeviceRun& run() { return run_; }

  void OnReady(unsigned events) override;
  void OnTimer() override;

 private:
  enum class Phase {
    Idle,        // no attempt under way
    ToConnect,   // waiting for its turn to connect
    Socket,      // its socket in the session's hands (connecting, sending, receiving)
    Pausing,     // the pause after a component
    Retrying,    // the wait before its next attempt
  };

  // Runs `step` as a guarded whole: memory that runs out ends this attempt, never the run.
  template <typename Step>
  void Guarded(Step step);
  // The update run's next step.
  void Follow(UpdateSequence::Next next);
  // The session's steps, carried out as far as the socket lets them.
  void Carry(SessionStep step);
  // What a session's end means for the run: the connect's, or the session's.
  void SessionEnded(const SessionStep& end);
  // The attempt is over: its outcome kept (and said in words, unless it was
  // abandoned), then reported, and tried again when the rules say so.
  void Finish(int outcome, bool described);
  void Abandon();
  void WaitFor(unsigned wanted, Clock::time_point deadline);
  void Drained() {
    if (!hungUp_) readable_ = false;
  }
  void CloseSocket(const SessionStep& end);

  Fleet& fleet_;
  DeviceRun& run_;
  DeviceHost host_;
  Phase phase_ = Phase::Idle;
  // The attempt's own: its job (the package's buffers shared), the run's
  // order, the component's session and what it saw.
  std::unique_ptr<UpdateJob> job_;
  std::unique_ptr<UpdateSequence> sequence_;
  std::unique_ptr<SessionProtocol> session_;
  SessionDetail detail_;
  bool sessionBegun_ = false;  // past the connect: an End is RunSession's
  platform::SocketHandle socket_ = platform::kNoSocket;
  bool readable_ = false, writable_ = false, hungUp_ = false;
  Clock::time_point pauseEnd_{};
  bool retryDue_ = false;
};

// The run: which device goes next (retries when they are due, new devices
// while no rule stops them), how many at once, how many connecting, and
// the loop they share.
class Fleet {
 public:
  Fleet(const UpdateJob& package, const std::vector<DeviceRun*>& devices, const FleetOptions& options,
        const std::atomic<bool>& stop, const std::function<bool(DeviceRun&)>& changed)
      : package_(package), devices_(devices), options_(options), session_(SessionOptionsOf(options)), stop_(stop),
        changed_(changed), random_(std::random_device{}()) {}

  FleetResult Run();

  EventLoop& loop() { return loop_; }
  const UpdateJob& package() const { return package_; }
  const FleetOptions& options() const { return options_; }
  const SessionOptions& session() const { return session_; }
  bool stopping() const { return stop_; }
  char* scratch() { return scratch_; }

  // A writer asks to connect; it is told when its turn comes.
  void AskToConnect(DeviceWriter& writer);
  // A writer's connect is over (made or not), or it gave up its turn.
  void ConnectEnded() { --connecting_; }
  // A writer's attempt ended (its outcome and words kept): true when it is
  // tried again (Retrying, with its wait), false when that was its last.
  bool AttemptEnded(DeviceRun& run);
  void RetryDue(DeviceWriter& writer) { due_.push_back(&writer); }
  // Reports the device's change (a start or an end): whether the report
  // took it. Memory that runs out loses the report, never the run.
  bool Changed(DeviceRun& run) {
    try {
      return changed_(run);
    } catch (const std::exception&) {
      return false;
    }
  }

 private:
  // Starts attempts while there is room: due retries first, then new devices.
  void StartAttempts();
  void StartConnects();
  void Start(DeviceWriter& writer, bool retry);
  // Before the first turn: the system's own limits said.
  bool Open(FleetResult& result);

  const UpdateJob& package_;
  const std::vector<DeviceRun*>& devices_;
  const FleetOptions& options_;
  const SessionOptions session_;
  const std::atomic<bool>& stop_;
  const std::function<bool(DeviceRun&)>& changed_;
  EventLoop loop_;
  std::vector<std::unique_ptr<DeviceWriter>> writers_;
  std::size_t next_ = 0;       // the next new device
  std::size_t inFlight_ = 0;   // attempts under way
  std::size_t retrying_ = 0;   // attempts waiting to be tried again
  std::vector<DeviceWriter*> due_;  // retries due, in the order they came due
  std::deque<DeviceWriter*> toConnect_;
  unsigned connecting_ = 0;
  unsigned ended_ = 0, failed_ = 0;
  StopReason stoppedBy_ = StopReason::kNone;
  bool stopped_ = false;  // the interrupt was carried to every writer
  std::mt19937 random_;
  char scratch_[kReadBlock];
};

DeviceWriter::DeviceWriter(Fleet& fleet, DeviceRun& run)
    : fleet_(fleet), run_(run), host_(run, fleet.options().safeboot) {}

template <typename Step>
void DeviceWriter::Guarded(Step step) {
  try {
    step();
  } catch (const std::exception&) {
    Abandon();
  }
}

// The attempt cannot go on (no memory for it): its connection reset, and it
// is reported as far as it got, with the window's message for no outcome.
void DeviceWriter::Abandon() {
  if (phase_ == Phase::Idle || phase_ == Phase::Retrying) return;
  if (socket_ != platform::kNoSocket) {
    fleet_.loop().Forget(socket_);
    platform::ResetSocket(socket_);
    socket_ = platform::kNoSocket;
  }
  if (phase_ == Phase::Socket && !sessionBegun_) fleet_.ConnectEnded();
  fleet_.loop().CancelTimer(*this);
  Finish(Outcome::kNothingSent, false);
}

void DeviceWriter::Begin() {
  Guarded([this] {
    retryDue_ = false;
    job_ = std::make_unique<UpdateJob>(fleet_.package().SharePackage());
    sequence_ = std::make_unique<UpdateSequence>(*job_, host_);
    Follow(sequence_->Begin());
  });
}

void DeviceWriter::Follow(UpdateSequence::Next next) {
  using Kind = UpdateSequence::Next::Kind;
  switch (next.kind) {
    case Kind::Open: {
      // A component's connection: what the last one saw is forgotten.
      detail_ = SessionDetail{};
      sessionBegun_ = false;
      {
        std::lock_guard<std::mutex> hold(run_.lock);
        run_.slot = SlotOfPhase(job_->phase);
        run_.sent = 0;
        run_.length = job_->payload.length;
        run_.programming = false;
      }
      // Nothing more is sent once interrupted.
      if (fleet_.stopping()) return Follow(sequence_->Opened(Outcome::kConnectFailed));
      phase_ = Phase::ToConnect;
      return fleet_.AskToConnect(*this);
    }
    case Kind::Run:
      phase_ = Phase::Socket;
      sessionBegun_ = true;
      return Carry(session_->Begin(*job_, host_.IsSafebootChecked(), fleet_.loop().Now()));
    case Kind::Pause:
      // An interrupt ends the pause at once (Stop).
      phase_ = Phase::Pausing;
      pauseEnd_ = fleet_.loop().Now() + std::chrono::milliseconds(next.milliseconds);
      fleet_.loop().SetTimer(*this, pauseEnd_);
      return;
    case Kind::Done: return Finish(next.outcome, true);
  }
}

void DeviceWriter::Connect() {
  Guarded([this] {
    if (phase_ != Phase::ToConnect) return fleet_.ConnectEnded();
    phase_ = Phase::Socket;
    SessionOptions withDetail = fleet_.session();
    withDetail.detail = &detail_;
    session_ = std::make_unique<SessionProtocol>(withDetail, host_);
    readable_ = writable_ = hungUp_ = false;
    Carry(session_->Open(run_.address.data(), fleet_.loop().Now()));
  });
}

void DeviceWriter::WaitFor(unsigned wanted, Clock::time_point deadline) {
  fleet_.loop().Want(socket_, wanted);
  if (deadline != SessionStep::kNoDeadline) fleet_.loop().SetTimer(*this, deadline);
}

void DeviceWriter::Carry(SessionStep step) {
  using Kind = SessionStep::Kind;
  const Clock::time_point now = fleet_.loop().Now();
  for (int calls = 0;; ++calls) {
    if (calls == kCallsPerTurn) {
      // The others' turn; this one goes on from the same step next turn.
      fleet_.loop().SetTimer(*this, now);
      return;
    }
    switch (step.kind) {
      case Kind::MakeSocket:
        socket_ = platform::CreateNonBlockingTcpSocket();
        if (socket_ == platform::kNoSocket) {
          step = session_->SocketFailed(platform::LastSocketError());
        } else if (!fleet_.loop().Watch(socket_, *this, platform::SocketReady::kWrite)) {
          const int error = platform::LastSocketError();
          platform::CloseSocket(socket_);
          socket_ = platform::kNoSocket;
          step = session_->SocketFailed(error);
        } else {
          step = session_->SocketMade(now);
        }
        break;
      case Kind::Connect: {
        const int r = platform::StartConnectNow(socket_, step.address, kDevicePort);
        if (r == 1) step = session_->Connected();
        else if (r < 0) step = session_->Failed(platform::LastSocketError());
        else return WaitFor(platform::SocketReady::kWrite, step.deadline);
        break;
      }
      case Kind::Opened:
        // A connection just made has room to send.
        writable_ = true;
        fleet_.ConnectEnded();
        return Follow(sequence_->Opened(Outcome::kWritten));
      case Kind::Send: {
        if (!writable_) return WaitFor(platform::SocketReady::kWrite, step.deadline);
        const int n = platform::SendNow(socket_, step.data, static_cast<int>(step.length));
        if (n == platform::kWouldBlock) {
          writable_ = false;
          return WaitFor(platform::SocketReady::kWrite, step.deadline);
        }
        step = n < 0 ? session_->Failed(platform::LastSocketError()) : session_->Sent(static_cast<std::size_t>(n), now);
        break;
      }
      case Kind::Receive: {
        if (!readable_) return WaitFor(platform::SocketReady::kRead, step.deadline);
        const std::size_t ask = step.length < kReadBlock ? step.length : kReadBlock;
        const int n = platform::ReceiveNow(socket_, fleet_.scratch(), static_cast<int>(ask));
        if (n == platform::kWouldBlock) {
          readable_ = false;
          return WaitFor(platform::SocketReady::kRead, step.deadline);
        }
        if (n > 0 && static_cast<std::size_t>(n) < ask) Drained();
        step = n < 0    ? session_->Failed(platform::LastSocketError())
               : n == 0 ? session_->Closed()
                        : session_->Received(fleet_.scratch(), static_cast<std::size_t>(n), now);
        break;
      }
      case Kind::End: return SessionEnded(step);
    }
  }
}

void DeviceWriter::CloseSocket(const SessionStep& end) {
  if (socket_ == platform::kNoSocket) return;
  fleet_.loop().Forget(socket_);
  CloseConnection(socket_, end, &detail_);
  socket_ = platform::kNoSocket;
}

void DeviceWriter::SessionEnded(const SessionStep& end) {
  CloseSocket(end);
  fleet_.loop().CancelTimer(*this);
  if (!sessionBegun_) {
    fleet_.ConnectEnded();
    return Follow(sequence_->Opened(end.outcome));
  }
  {
    std::lock_guard<std::mutex> hold(run_.lock);
    if (detail_.commandSent) run_.anySent = true;
    // A device that took the command may have begun, whatever came back but its refusal.
    if (detail_.commandSent && !detail_.commandRefused) run_.reached = true;
    // Bytes the device never took are not counted as sent.
    if (detail_.untakenBytes > 0 && run_.slot >= 0) {
      const auto untaken = static_cast<std::uint32_t>(detail_.untakenBytes);
      run_.slotSent[run_.slot] = run_.sent > untaken ? run_.sent - untaken : 0;
      run_.bytes -= run_.sent - run_.slotSent[run_.slot];
    }
    if (run_.slot >= 0 && run_.slotSent[run_.slot] > 0) run_.reached = true;
  }
  Follow(sequence_->Ran(end.outcome));
}

void DeviceWriter::Finish(int outcome, bool described) {
  phase_ = Phase::Idle;
  {
    std::lock_guard<std::mutex> hold(run_.lock);
    // What happened is kept first, without asking for memory: the words
    // below may not be had when memory runs out, the outcome always is.
    run_.outcome = outcome;
    run_.interrupted = described && fleet_.stopping() && outcome != Outcome::kWritten;
    run_.ended = Clock::now();
    try {
      if (described) Describe(run_, outcome, detail_, fleet_.session());
    } catch (const std::exception&) {
      run_.message.clear();  // the report gives the window's message then
    }
  }
  session_.reset();
  sequence_.reset();
  job_.reset();
  const bool again = fleet_.AttemptEnded(run_);
  fleet_.Changed(run_);
  if (!again) return;
  phase_ = Phase::Retrying;
  double wait = 0;
  {
    std::lock_guard<std::mutex> hold(run_.lock);
    wait = run_.retryInSeconds;
  }
  fleet_.loop().SetTimer(*this, Clock::now() + std::chrono::microseconds(static_cast<long long>(wait * 1e6)));
}

void DeviceWriter::OnReady(unsigned events) {
  if ((events & platform::SocketReady::kRead) != 0) readable_ = true;
  if ((events & platform::SocketReady::kWrite) != 0) writable_ = true;
  if ((events & platform::SocketReady::kHangUp) != 0) hungUp_ = true;
  if (phase_ != Phase::Socket || !session_) return;
  Guarded([this] {
    const SessionStep& step = session_->step();
    // A connect under way ended: made, or failed (its error tells which).
    if (step.kind == SessionStep::Kind::Connect) {
      if (!writable_) return;
      if (!hungUp_) return Carry(session_->Connected());
      const int error = platform::ConnectError(socket_);
      return Carry(error == 0 ? session_->Connected() : session_->Failed(error));
    }
    Carry(step);
  });
}

void DeviceWriter::OnTimer() {
  Guarded([this] {
    const Clock::time_point now = fleet_.loop().Now();
    switch (phase_) {
      case Phase::Socket: {
        if (!session_) return;
        // A wait that ran out fails; one not yet over goes on.
        const SessionStep step = session_->Waited(now);
        if (step.kind == SessionStep::Kind::End) return Carry(step);
        if (step.deadline != SessionStep::kNoDeadline) fleet_.loop().SetTimer(*this, step.deadline);
        // A turn given back to the others: on from where it was.
        if (step.kind != SessionStep::Kind::Connect) Carry(step);
        return;
      }
      case Phase::Pausing:
        if (now < pauseEnd_) return fleet_.loop().SetTimer(*this, pauseEnd_);
        return Follow(sequence_->Paused());
      case Phase::Retrying:
        retryDue_ = true;
        fleet_.RetryDue(*this);
        return;
      default: return;
    }
  });
}

void DeviceWriter::Stop() {
  Guarded([this] {
    switch (phase_) {
      case Phase::ToConnect:
        // Its turn never comes: the component is not connected.
        phase_ = Phase::Idle;
        return Follow(sequence_->Opened(Outcome::kConnectFailed));
      case Phase::Socket:
        if (session_) Carry(session_->Cancelled());
        return;
      case Phase::Pausing:
        fleet_.loop().CancelTimer(*this);
        return Follow(sequence_->Paused());
      default: return;
    }
  });
}

void Fleet::AskToConnect(DeviceWriter& writer) { toConnect_.push_back(&writer); }

void Fleet::StartConnects() {
  // A writer that an interrupt ended while in the queue gives its turn back at once.
  while (connecting_ < options_.connects && !toConnect_.empty()) {
    DeviceWriter* writer = toConnect_.front();
    toConnect_.pop_front();
    ++connecting_;
    writer->Connect();
  }
}

void Fleet::Start(DeviceWriter& writer, bool retry) {
  DeviceRun& run = writer.run();
  DeviceRun::State before = DeviceRun::State::Waiting;
  {
    std::lock_guard<std::mutex> hold(run.lock);
    before = run.state;
    run.state = DeviceRun::State::Running;
    run.started = Clock::now();
    ++run.attempt;
  }
  // Its start is in the record before any byte goes to the device.
  const bool recorded = Changed(run);
  {
    std::lock_guard<std::mutex> hold(run.lock);
    if (!recorded) {
      // Not written: it stays as it was, and nothing further starts.
      run.state = before;
      --run.attempt;
      stoppedBy_ = StopReason::kLogLost;
      return;
    }
    // Until now it kept what its last attempt did: a retry that never comes reports that.
    if (retry) ResetForAttempt(run, package_);
  }
  ++inFlight_;
  writer.Begin();
}

void Fleet::StartAttempts() {
  while (!stop_ && stoppedBy_ != StopReason::kLogLost && inFlight_ < options_.parallel) {
    if (!due_.empty()) {
      DeviceWriter* writer = due_.front();
      due_.erase(due_.begin());
      --retrying_;
      Start(*writer, true);
    } else if (stoppedBy_ == StopReason::kNone && next_ < writers_.size()) {
      Start(*writers_[next_++], false);
    } else {
      return;
    }
  }
}

bool Fleet::AttemptEnded(DeviceRun& run) {
  --inFlight_;
  std::lock_guard<std::mutex> holdRun(run.lock);
  if (!stop_ && stoppedBy_ != StopReason::kLogLost && run.attempt <= options_.retries &&
      Retried(run.outcome, run.reached, options_) && !run.interrupted) {
    run.retryInSeconds =
        RetryWait(options_, run.attempt, std::uniform_real_distribution<double>(0.75, 1.25)(random_));
    run.state = DeviceRun::State::Retrying;
    ++retrying_;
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

FleetResult Fleet::Run() {
  FleetResult result;
  if (!loop_.Open(result.loopError)) return result;
  writers_.reserve(devices_.size());
  for (DeviceRun* run : devices_) writers_.push_back(std::make_unique<DeviceWriter>(*this, *run));
  for (;;) {
    if (stop_ && !stopped_) {
      // Every session in flight ends now, each with a reset once it sent anything.
      stopped_ = true;
      for (const auto& writer : writers_) writer->Stop();
    }
    StartAttempts();
    StartConnects();
    const bool more = !stop_ && next_ < writers_.size() && stoppedBy_ == StopReason::kNone;
    // A log that lost a start ends the retries still to come as well.
    const bool retries = retrying_ != 0 && stoppedBy_ != StopReason::kLogLost;
    if (inFlight_ == 0 && (stop_ || (!retries && !more))) break;
    // Attempts that ended at once (a refused connect) leave room for more
    // now: then the loop only looks at its sockets, and starts them.
    const bool room = !stop_ && inFlight_ < options_.parallel && (more || (!due_.empty() && retries));
    const bool connects = connecting_ < options_.connects && !toConnect_.empty();
    loop_.Turn(room || connects ? 0 : kTurnMilliseconds);
  }
  result.stoppedBy = stoppedBy_;
  return result;
}

}  // namespace

FleetResult RunFleet(const UpdateJob& package, const std::vector<DeviceRun*>& devices, const FleetOptions& options,
                     const std::atomic<bool>& stop, const std::function<bool(DeviceRun&)>& changed) {
  for (DeviceRun* run : devices) ResetForAttempt(*run, package);
  FleetResult result;
  // The fleet's sockets hold the system's socket library for as long as it
  // runs, whoever called it (a failed start fails each socket, said so).
  platform::AddSocketLibraryUser();
  try {
    auto fleet = std::make_unique<Fleet>(package, devices, options, stop, changed);
    result = fleet->Run();
  } catch (const std::exception& e) {
    // No memory for the fleet itself: nothing more starts; what ran is reported.
    result.loopError = e.what();
  }
  platform::ReleaseSocketLibraryUser();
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
                                   : result.stoppedBy == StopReason::kLogLost
                                       ? "not tried again: the log cannot be written"
                                       : "not tried again: " + result.loopError) +
                       " (attempt " + std::to_string(run->attempt) + ": " +
                       (run->message.empty() ? MessageForOutcome(run->outcome).text : run->message) + ")";
      } catch (const std::exception&) {
      }
    }
    if (run->state == DeviceRun::State::Waiting) {
      run->state = DeviceRun::State::NotStarted;
      try {
        run->message = !result.loopError.empty() ? "not started: " + result.loopError
                       : stop                    ? "not started: interrupted"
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
