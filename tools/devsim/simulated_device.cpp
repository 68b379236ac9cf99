#include "simulated_device.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "device/protocol.h"
#include "platform/files.h"
#include "tools/common/escape.h"

namespace devsim {

namespace {

using Clock = EventLoop::Clock;
using platform::SocketReady::kRead;
using platform::SocketReady::kWrite;

const char* const kOkTexts[] = {Reply::kStartOk, Reply::kFileOk, Reply::kWriteStart, Reply::kWriteOk};
const char* const kNgTexts[] = {Reply::kStartNg, Reply::kFileNg, Reply::kWriteNg, Reply::kWriteNg};

// The pause after each byte of a reply sent byte by byte (--split).
constexpr auto kSplitPause = std::chrono::milliseconds(2);
// How long after the component's last byte more data (or the client's end) counts as following it.
constexpr auto kAfterDataWindow = std::chrono::milliseconds(20);
// Reads or writes of one session before it lets the others have the loop.
constexpr int kCallsPerTurn = 16;
constexpr std::size_t kFloodChunk = 4096;

constexpr Clock::time_point kNever = Clock::time_point::max();

// A protocol line as the log shows it, in quotes.
std::string Printable(const std::string& bytes) {
  EscapeRules rules;
  rules.quoted = true;
  rules.lineEnds = true;
  return Escaped(bytes, rules);
}

// How a client's connection ended, after a call that gave no bytes
// (`received`, and the error the call left).
const char* ClientEnd(int received, int error) {
  return received < 0 && platform::IsConnectionReset(error) ? "reset by the client" : "closed by the client";
}

// The loop's one thread reads every session's data through this.
char* Scratch() {
  static thread_local char buffer[65536];
  return buffer;
}
constexpr std::size_t kScratchSize = 65536;

}  // namespace

SimulatedDevice::SimulatedDevice(const DeviceBehaviour& behaviour, std::shared_ptr<const UpdateJob> expected,
                                 std::shared_ptr<platform::WritingFolder> out, Log log)
    : behaviour_(behaviour), expected_(std::move(expected)), out_(std::move(out)), log_(std::move(log)) {}

// One connection: the command, the data, the replies. Each step goes as far
// as the socket lets it and then waits for the socket or its one deadline.
class SimulatedDevice::Session final : public DeviceSession {
 public:
  Session(SimulatedDevice& owner, EventLoop& loop, platform::SocketHandle connection, std::string logPrefix,
          bool faulty)
      : device_(owner), b_(owner.behaviour_), loop_(loop), socket_(connection), prefix_(std::move(logPrefix)),
        faulty_(faulty) {}

  bool Ended() const override { return phase_ == Phase::Ended; }

  void Begin() {
    Guarded([this] {
      Log("connected");
      commandDeadline_ = loop_.Now() + Idle();
      phase_ = Phase::Command;
      Await(kRead, loop_.Now() + Idle());
      CommandStep();
    });
  }

  void OnReady(unsigned events) override {
    if (phase_ == Phase::Ended) return;
    if ((events & kRead) != 0) readable_ = true;
    if ((events & kWrite) != 0) writable_ = true;
    if ((events & platform::SocketReady::kHangUp) != 0) hungUp_ = true;
    Guarded([this] { Advance(); });
  }

  void OnTimer() override {
    if (phase_ == Phase::Ended) return;
    Guarded([this] {
      if (deadline_ != kNever && loop_.Now() >= deadline_) {
        deadline_ = kNever;
        TimeUp();
        return;
      }
      // Early, or a turn given back to the others: on from where it was.
      if (deadline_ != kNever) loop_.SetTimer(*this, deadline_);
      Advance();
    });
  }

  void Stop() override {
    switch (phase_) {
      case Phase::Ended: return;
      case Phase::Data:
      case Phase::RatePause:
        Log("stopped after " + std::to_string(got_.length) + " data bytes");
        CloseKept(false);
        break;
      case Phase::AfterData:
        CloseKept(!got_.tooLong);
        Log("stopped");
        break;
      case Phase::Stalled:
        Log("stopped");
        CloseKept(false);
        break;
      case Phase::Flooding: Log("sent " + std::to_string(flooded_) + " zero bytes, stopped"); break;
      default: Log("stopped"); break;
    }
    End();
  }

 private:
  enum class Phase {
    Command,      // reading the command line
    Saying,       // a reply sent byte by byte
    Data,         // reading the component's data
    RatePause,    // the data read no faster than the rate
    AfterData,    // whether more follows the component's last byte
    Stalled,      // reading no more data, until stopped
    Programming,  // the time before WRITE OK
    JoinWait,     // the time before the joined replies
    Flooding,     // zero bytes without end
    AwaitClose,   // the client's close
    Ended,
  };
  // What comes after a reply said.
  enum class Then { Data, NextReply, AwaitClose };
  enum class Said { Now, Paced, Held, Skipped, Silent, Flooding };

  // Where a component's data goes: compared with the package, and kept.
  struct Received {
    std::uint64_t length = 0;
    bool matches = true;
    bool tooLong = false;
    const char* endedBy = nullptr;  // the client closed or reset just after the last data byte
    std::unique_ptr<platform::WritingFile> file;
    std::string name, path;
    std::string storeError;  // why the component could not be kept (empty: kept, or not asked)
  };

  void Log(const std::string& text) { device_.log_(prefix_ + text); }
  Clock::duration Idle() const { return std::chrono::milliseconds(b_.idleMilliseconds); }

  // Runs a step; memory that runs out ends this session (never with a confirmation), the others go on.
  template <typename Step>
  void Guarded(Step step) {
    try {
      step();
    } catch (const std::exception& e) {
      try {
        Log(std::string("ended early: ") + e.what());
      } catch (const std::exception&) {
      }
      End();
    }
  }

  // Waits for `wanted` of the socket, or for `deadline`.
  void Await(unsigned wanted, Clock::time_point deadline) {
    loop_.Want(socket_, wanted);
    deadline_ = deadline;
    if (deadline != kNever) loop_.SetTimer(*this, deadline);
  }

  // A read gave less than asked: nothing more is there until the socket is
  // ready again, unless it has ended (told once), when reading goes on to the end.
  void Drained() {
    if (!hungUp_) readable_ = false;
  }

  // Lets the other sessions have the loop; this one goes on next turn.
  void Yield() { loop_.SetTimer(*this, loop_.Now()); }

  void Advance() {
    switch (phase_) {
      case Phase::Command: return CommandStep();
      case Phase::Data: return DataStep();
      case Phase::AfterData: return AfterDataStep();
      case Phase::Flooding: return FloodStep();
      case Phase::AwaitClose: return AwaitCloseStep();
      default: return;  // only its timer moves it on
    }
  }

  void TimeUp() {
    switch (phase_) {
      case Phase::Command:
        Log(std::string(command_.empty() ? "idle: no command line within " : "idle: no whole command line within ") +
            std::to_string(b_.idleMilliseconds) + " ms, closed");
        return End();
      case Phase::Saying: return SayNextByte();
      case Phase::Data:
        if (loop_.Now() >= quietDue_) return DataEnded(true);  // quiet: the data has ended
        Log("idle: no data for " + std::to_string(b_.idleMilliseconds) + " ms after " + std::to_string(got_.length) +
            " data bytes, closed");
        return DataEnded(false);
      case Phase::RatePause:
        phase_ = Phase::Data;
        if (ReceiveData(rateAsk_)) DataStep();
        return;
      case Phase::AfterData: return DataEnded(true);
      case Phase::Programming: return NextReply();
      case Phase::JoinWait:
        if (!Say(joined_, Then::AwaitClose)) AwaitClose();
        return;
      case Phase::AwaitClose:
        Log("idle: the client did not close within " + std::to_string(b_.idleMilliseconds) + " ms, closed");
        return End();
      default: return;
    }
  }

  // The connection closed (or reset), and the session done.
  void End() {
    if (open_) {
      loop_.Forget(socket_);
      platform::CloseSocket(socket_);
      open_ = false;
    }
    loop_.CancelTimer(*this);
    phase_ = Phase::Ended;
  }

  // ---- sending

  void SendAll(const std::string& bytes) {
    // Replies are a few bytes: the socket takes them whole (what it cannot take is lost, as a device's would be).
    if (!bytes.empty()) platform::SendNow(socket_, bytes.data(), static_cast<int>(bytes.size()));
  }

  // Sends `bytes`, byte by byte with a pause after each under --split.
  // True when that is under way and `then` comes when it is done; false
  // when they went at once and the caller goes on.
  bool Say(const std::string& bytes, Then then) {
    if (!b_.split) {
      SendAll(bytes);
      return false;
    }
    outbox_ = bytes;
    outAt_ = 0;
    then_ = then;
    phase_ = Phase::Saying;
    SayNextByte();
    return true;
  }

  void SayNextByte() {
    if (outAt_ == outbox_.size()) return Continue(then_);
    SendAll(outbox_.substr(outAt_++, 1));
    Await(0, loop_.Now() + kSplitPause);
  }

  void Continue(Then then) {
    switch (then) {
      case Then::Data: return StartData();
      case Then::NextReply: return NextReply();
      case Then::AwaitClose: return AwaitClose();
    }
  }

  void SendLine(const std::string& line, Then then) {
    Log("sent \"" + Printable(line) + "\"");
    if (!Say(line, then)) Continue(then);
  }

  const StepFault* FaultAt(ReplyStep step) const {
    if (!faulty_) return nullptr;
    for (const StepFault& f : b_.stepFaults)
      if (f.step == step && (f.word.empty() || f.word == word_)) return &f;
    return nullptr;
  }

  // The reply of `step`, as changed by its fault: said (at once or paced,
  // then `then`), held for the joined replies, or none.
  Said Reply(ReplyStep step, bool holdForJoin, Then then) {
    const int i = static_cast<int>(step);
    std::string line = std::string(kOkTexts[i]) + "\r\n";
    if (const StepFault* fault = FaultAt(step)) {
      switch (fault->kind) {
        case FaultKind::Ng: line = std::string(kNgTexts[i]) + "\r\n"; break;
        case FaultKind::Skip:
          Log(std::string("left out \"") + kOkTexts[i] + "\"");
          return Said::Skipped;
        case FaultKind::Stall:
          Log(std::string("silent instead of \"") + kOkTexts[i] + "\"");
          return Said::Silent;
        case FaultKind::Garbage: line = "#%&* garbage *&%#\r\n"; break;
        case FaultKind::LongLine: line = std::string(40, 'X'); break;
        case FaultKind::ZeroFlood:
          Log(std::string("zero bytes without end instead of \"") + kOkTexts[i] + "\"");
          StartFlood();
          return Said::Flooding;
        case FaultKind::None: break;
      }
    }
    if (b_.zeroBytes) line.push_back('\0');
    Log("sent \"" + Printable(line) + "\"");
    if (holdForJoin) {
      joined_ += line;
      return Said::Held;
    }
    return Say(line, then) ? Said::Paced : Said::Now;
  }

  // ---- the command line

  // Read through its LF and no further (what follows is data): peeked first.
  void CommandStep() {
    while (readable_) {
      // A line trickled for ever is idle too.
      if (loop_.Now() >= commandDeadline_) {
        Log("idle: no whole command line within " + std::to_string(b_.idleMilliseconds) + " ms, closed");
        return End();
      }
      char* buffer = Scratch();
      const int room = static_cast<int>(kCommandLineSize - command_.size());
      const int n = platform::PeekNow(socket_, buffer, room);
      if (n == platform::kWouldBlock) {
        readable_ = false;
        break;
      }
      if (n <= 0) return NoCommand();
      const void* lf = std::memchr(buffer, '\n', static_cast<std::size_t>(n));
      const int take = lf != nullptr ? static_cast<int>(static_cast<const char*>(lf) - buffer) + 1 : n;
      const int got = platform::ReceiveNow(socket_, buffer, take);
      if (got <= 0) return NoCommand();
      command_.append(buffer, static_cast<std::size_t>(got));
      if (lf != nullptr && got == take) return CommandRead();
      if (command_.size() >= kCommandLineSize) return NoCommand();
      if (n < room) Drained();
    }
    // The limit runs from the connection, however often the socket wakes it.
    Await(kRead, commandDeadline_);
  }

  void NoCommand() {
    Log("no command line (\"" + Printable(command_) + "\")");
    End();
  }

  void CommandRead() {
    Log("command \"" + Printable(command_) + "\"");
    const std::string text = command_.substr(0, command_.find_first_of("\r\n"));
    if (!ParseCommand(text.c_str(), slot_, backup_)) {
      Log("unknown command");
      return SendLine(std::string(Reply::kStartNg) + "\r\n", Then::AwaitClose);
    }
    word_ = kCommandWords[slot_];
    if (device_.expected_ && device_.expected_->slots[slot_].IsEmpty()) {
      Log("the package has no " + word_ + " component");
      return SendLine(std::string(Reply::kStartNg) + "\r\n", Then::AwaitClose);
    }
    switch (Reply(ReplyStep::Start, false, Then::Data)) {
      case Said::Now:
      case Said::Skipped: return StartData();
      case Said::Silent: return AwaitClose();
      default: return;  // paced, or flooding
    }
  }

  // ---- the data

  void StartData() {
    phase_ = Phase::Data;
    want_ = device_.expected_ ? &device_.expected_->slots[slot_] : nullptr;
    // With the package known, the data ends at its length: a pause is a slow link.
    haveLength_ = want_ != nullptr || slot_ == kVersionStringSlot;
    expectedLength_ = want_ != nullptr ? want_->length : slot_ == kVersionStringSlot ? kVersionStringLength
                                                                                      : kLargestComponent;
    for (const DataFault& f : b_.dataFaults)
      if (faulty_ && (f.word.empty() || f.word == word_)) fault_ = &f;
    dataStarted_ = loop_.Now();
    OpenKept();
    DataStep();
  }

  void DataStep() {
    for (int calls = 0;; ++calls) {
      if (fault_ != nullptr && got_.length >= fault_->afterBytes) {
        Log(std::string(fault_->reset ? "reset" : "closed") + " after " + std::to_string(got_.length) +
            " data bytes");
        loop_.Forget(socket_);
        if (fault_->reset) platform::ResetSocket(socket_);
        else platform::CloseSocket(socket_);
        open_ = false;
        return DataEnded(false);
      }
      if (b_.stallReading && got_.length >= b_.stallReadingAfter) {
        Log("stopped reading after " + std::to_string(got_.length) + " data bytes");
        phase_ = Phase::Stalled;
        return Await(0, kNever);
      }
      if (haveLength_ && got_.length >= expectedLength_) {
        phase_ = Phase::AfterData;
        afterDue_ = loop_.Now() + kAfterDataWindow;
        return AfterDataStep();
      }
      if (got_.length >= kLargestComponent) {
        got_.tooLong = true;
        return DataEnded(true);
      }
      if (!readable_) return AwaitData();
      if (calls == kCallsPerTurn) return Yield();
      // Bytes are there: the wait, and its limits, are over.
      waiting_ = false;
      deadline_ = kNever;
      std::uint64_t ask = kScratchSize;
      const std::uint64_t room = haveLength_ ? expectedLength_ - got_.length : kLargestComponent - got_.length;
      if (room < ask) ask = room;
      if (fault_ != nullptr && fault_->afterBytes - got_.length < ask) ask = fault_->afterBytes - got_.length;
      if (b_.stallReading && b_.stallReadingAfter - got_.length < ask) ask = b_.stallReadingAfter - got_.length;
      if (const std::uint64_t rate = b_.rateBytesPerSecond; rate != 0) {
        // At most a tenth of a second's bytes at a time, then as long a pause as the rate asks.
        const std::uint64_t tenth = rate / 10 == 0 ? 1 : rate / 10;
        if (ask > tenth) ask = tenth;
        const auto due = dataStarted_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                            static_cast<double>(got_.length) / static_cast<double>(rate)));
        if (due > loop_.Now()) {
          phase_ = Phase::RatePause;
          rateAsk_ = ask;
          return Await(0, due);
        }
      }
      if (!ReceiveData(ask)) return;
    }
  }

  // Waits for more data: the wait's quiet time (without the package) and idle limit run from its start.
  void AwaitData() {
    if (!waiting_) {
      waiting_ = true;
      const Clock::time_point now = loop_.Now();
      quietDue_ = want_ == nullptr ? now + std::chrono::milliseconds(b_.quietMilliseconds) : kNever;
      idleDue_ = now + Idle();
    }
    Await(kRead, quietDue_ < idleDue_ ? quietDue_ : idleDue_);
  }

  // False when the session ended in it.
  bool ReceiveData(std::uint64_t ask) {
    char* buffer = Scratch();
    const int n = platform::ReceiveNow(socket_, buffer, static_cast<int>(ask));
    if (n == platform::kWouldBlock) {
      readable_ = false;
      return true;
    }
    if (n <= 0) {
      Log(std::string(ClientEnd(n, platform::LastSocketError())) + " after " + std::to_string(got_.length) +
          " data bytes");
      DataEnded(false);
      return false;
    }
    if (want_ != nullptr && got_.matches)
      got_.matches = std::memcmp(buffer, want_->data.get() + got_.length, static_cast<std::size_t>(n)) == 0;
    if (got_.file && got_.storeError.empty() && !got_.file->Write(buffer, static_cast<std::size_t>(n), got_.storeError))
      Log("could not write " + got_.path + ": " + got_.storeError);
    got_.length += static_cast<std::uint64_t>(n);
    if (static_cast<std::uint64_t>(n) < ask) Drained();
    return true;
  }

  // Anything more, already there, makes the data longer than the component;
  // the client's close (or reset) is readable too, and is none.
  void AfterDataStep() {
    if (readable_) {
      char next;
      const int n = platform::PeekNow(socket_, &next, 1);
      if (n != platform::kWouldBlock) {
        if (n > 0) got_.tooLong = true;
        else got_.endedBy = ClientEnd(n, platform::LastSocketError());
        return DataEnded(true);
      }
      readable_ = false;
    }
    Await(kRead, afterDue_);
  }

  // The file the component goes to, opened before its data comes.
  void OpenKept() {
    if (!device_.out_) return;
    got_.name = word_ + (backup_ ? "-backup" : "") + ".bin";
    got_.path = device_.out_->PathOf(got_.name);
    got_.file = device_.out_->Create(got_.name, got_.storeError);
    if (!got_.file) Log("could not write " + got_.path + ": " + got_.storeError);
  }

  // A component that could not be kept whole is not kept at all.
  void CloseKept(bool whole) {
    if (!got_.file) return;
    std::string closeError;
    if (!got_.file->Close(closeError) && got_.storeError.empty()) {
      got_.storeError = closeError;
      Log("could not write " + got_.path + ": " + closeError);
    }
    got_.file.reset();
    if (!whole || !got_.storeError.empty()) {
      device_.out_->Remove(got_.name);
      return;
    }
    Log("kept " + got_.path);
  }

  // The data ended (`whole`: as a device takes it, to be judged) or the session did.
  void DataEnded(bool whole) {
    CloseKept(whole && !got_.tooLong);
    if (!whole) return End();
    std::string verdict;
    bool good = got_.matches && !got_.tooLong;
    if (got_.tooLong) verdict = slot_ == kVersionStringSlot && !device_.expected_ ? ", longer than the 8 bytes of a version string"
                                                                                  : ", longer than the component";
    else if (slot_ == kVersionStringSlot && got_.length != kVersionStringLength)
      good = false, verdict = ", not the 8 bytes of a version string";
    else if (device_.expected_) verdict = got_.matches ? ", as in the package" : ", NOT as in the package";
    if (good && !got_.storeError.empty()) good = false, verdict += ", could not be kept";
    Log("received " + std::to_string(got_.length) + " data bytes" + verdict);
    if (got_.endedBy != nullptr) {
      // Nobody is left to answer: the component stays as it came.
      Log(std::string(got_.endedBy) + " after the last data byte");
      return End();
    }
    if (!good) {
      // NG at the first reply the component awaits after its data.
      return SendLine(std::string(AwaitsFileOk(slot_) ? Reply::kFileNg : Reply::kWriteNg) + "\r\n", Then::AwaitClose);
    }
    if (AwaitsFileOk(slot_)) steps_.push_back(ReplyStep::File);
    if (AwaitsWriteStart(slot_)) steps_.push_back(ReplyStep::WriteStart);
    steps_.push_back(ReplyStep::WriteOk);
    NextReply();
  }

  // ---- the replies after the data

  void NextReply() {
    while (stepAt_ < steps_.size()) {
      const ReplyStep step = steps_[stepAt_];
      if (step == ReplyStep::WriteOk && b_.programMilliseconds > 0 && !b_.join && !programmed_) {
        programmed_ = true;
        Log("programming for " + std::to_string(b_.programMilliseconds) + " ms");
        phase_ = Phase::Programming;
        return Await(0, loop_.Now() + std::chrono::milliseconds(b_.programMilliseconds));
      }
      ++stepAt_;
      const Said said = Reply(step, b_.join, Then::NextReply);
      if (said == Said::Paced || said == Said::Flooding) return;
      if (said == Said::Silent) stepAt_ = steps_.size();
    }
    if (b_.join && !joined_.empty()) {
      phase_ = Phase::JoinWait;
      return Await(0, loop_.Now() + std::chrono::milliseconds(b_.programMilliseconds));
    }
    AwaitClose();
  }

  // ---- zero bytes without end

  void StartFlood() {
    phase_ = Phase::Flooding;
    Await(kWrite, kNever);
    FloodStep();
  }

  // As fast as the client takes them, until it closes or the simulator stops.
  void FloodStep() {
    static const char zeros[kFloodChunk] = {};
    for (int calls = 0; writable_; ++calls) {
      if (calls == kCallsPerTurn) return Yield();
      const int n = platform::SendNow(socket_, zeros, sizeof zeros);
      if (n == platform::kWouldBlock) {
        writable_ = false;
        return;
      }
      if (n < 0) {
        Log("sent " + std::to_string(flooded_) + " zero bytes, " + ClientEnd(n, platform::LastSocketError()));
        return End();
      }
      flooded_ += static_cast<std::uint64_t>(n);
    }
  }

  // ---- the end

  // Waits for the client's close, within the idle limit.
  void AwaitClose() {
    if (!open_) return End();  // a fault closed it already
    phase_ = Phase::AwaitClose;
    Await(kRead, loop_.Now() + Idle());
    AwaitCloseStep();
  }

  void AwaitCloseStep() {
    for (int calls = 0; readable_; ++calls) {
      if (calls == kCallsPerTurn) return Yield();
      const int n = platform::ReceiveNow(socket_, Scratch(), 4096);
      if (n == platform::kWouldBlock) {
        readable_ = false;
        break;
      }
      if (n <= 0) {
        Log(ClientEnd(n, platform::LastSocketError()));
        return End();
      }
      // What it sent is dropped; the limit runs again from here.
      deadline_ = loop_.Now() + Idle();
      loop_.SetTimer(*this, deadline_);
      if (n < 4096) Drained();
    }
  }

  SimulatedDevice& device_;
  const DeviceBehaviour& b_;
  EventLoop& loop_;
  platform::SocketHandle socket_;
  std::string prefix_;
  const bool faulty_;  // the faults asked for apply to this session

  Phase phase_ = Phase::Command;
  bool open_ = true;
  bool readable_ = false, writable_ = false;
  bool hungUp_ = false;  // the client's end (or an error) was told
  Clock::time_point deadline_ = kNever;  // the present phase's, when it has one

  std::string command_;
  Clock::time_point commandDeadline_ = kNever;
  std::string word_;
  int slot_ = -1;
  bool backup_ = false;

  std::string outbox_;  // a reply sent byte by byte
  std::size_t outAt_ = 0;
  Then then_ = Then::AwaitClose;

  const ComponentSlot* want_ = nullptr;
  bool haveLength_ = false;
  std::uint64_t expectedLength_ = 0;
  const DataFault* fault_ = nullptr;
  Received got_;
  Clock::time_point dataStarted_{};
  bool waiting_ = false;  // a wait for data under way: its limits run from its start
  Clock::time_point quietDue_ = kNever, idleDue_ = kNever, afterDue_ = kNever;
  std::uint64_t rateAsk_ = 0;

  std::vector<ReplyStep> steps_;
  std::size_t stepAt_ = 0;
  bool programmed_ = false;
  std::string joined_;  // replies held back for one segment
  std::uint64_t flooded_ = 0;
};

std::unique_ptr<DeviceSession> SimulatedDevice::Serve(EventLoop& loop, platform::SocketHandle connection,
                                                      unsigned number) {
  platform::SetNoDelay(connection);
  // The device's own count: with --faults-for N its first N sessions have the faults.
  const unsigned index = sessions_++;
  const bool faulty = behaviour_.faultySessions == 0 || index < behaviour_.faultySessions;
  auto session = std::make_unique<Session>(*this, loop, connection, "session " + std::to_string(number) + ": ", faulty);
  if (!loop.Watch(connection, *session, kRead)) {
    const int code = platform::LastSocketError();
    platform::ResetSocket(connection);
    log_("session " + std::to_string(number) + ": refused: " + platform::SocketErrorText(code));
    return nullptr;
  }
  session->Begin();
  return session;
}

}  // namespace devsim
