#include "simulated_device.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "device/protocol.h"
#include "platform/files.h"
#include "tools/common/escape.h"
#include "platform/system.h"

namespace devsim {

namespace {

const char* const kOkTexts[] = {Reply::kStartOk, Reply::kFileOk, Reply::kWriteStart, Reply::kWriteOk};
const char* const kNgTexts[] = {Reply::kStartNg, Reply::kFileNg, Reply::kWriteNg, Reply::kWriteNg};

// A protocol line as the log shows it, in quotes.
std::string Printable(const std::string& bytes) {
  EscapeRules rules;
  rules.quoted = true;
  rules.lineEnds = true;
  return Escaped(bytes, rules);
}

// How a client's connection ended, after a receive that gave no bytes.
const char* ClientEnd(int received) {
  return received < 0 && platform::IsConnectionReset(platform::LastSocketError()) ? "reset by the client"
                                                                                  : "closed by the client";
}

}  // namespace

SimulatedDevice::SimulatedDevice(const DeviceBehaviour& behaviour, std::shared_ptr<const UpdateJob> expected,
                                 std::shared_ptr<platform::WritingFolder> out, const std::atomic<bool>& stop, Log log)
    : behaviour_(behaviour), expected_(std::move(expected)), out_(std::move(out)), stop_(stop), log_(std::move(log)) {}

// One connection: the command, the data, the replies.
struct SimulatedDevice::Session {
  Session(SimulatedDevice& owner, platform::SocketHandle connection, std::string logPrefix)
      : device(owner), b(owner.behaviour_), socket(connection), prefix(std::move(logPrefix)) {}

  SimulatedDevice& device;
  const DeviceBehaviour& b;
  platform::SocketHandle socket;
  std::string prefix;
  std::string word;
  int slot = -1;
  bool backup = false;
  bool open = true;
  bool faulty = true;  // the faults asked for apply to this session
  std::string joined;  // replies held back for one segment

  void Log(const std::string& text) { device.log_(prefix + text); }
  bool Stopping() const { return device.stop_; }

  enum class Wait { Byte, Quiet, Idle, Closed };

  // Waits for a byte; Quiet after `quietMilliseconds` (-1: never), Idle after
  // the idle limit, Closed on an error or when stopping.
  Wait WaitForByte(int quietMilliseconds) {
    int waited = 0;
    for (;;) {
      if (Stopping()) return Wait::Closed;
      int r = platform::WaitReadable(socket, kPollMilliseconds);
      if (r < 0) return Wait::Closed;
      if (r == 1) return Wait::Byte;
      waited += kPollMilliseconds;
      if (quietMilliseconds >= 0 && waited >= quietMilliseconds) return Wait::Quiet;
      if (waited >= static_cast<int>(b.idleMilliseconds)) return Wait::Idle;
    }
  }

  // Sleeps, and wakes within a tenth of a second when the simulator stops.
  void Sleep(unsigned milliseconds) {
    for (unsigned slept = 0; slept < milliseconds && !Stopping(); slept += kPollMilliseconds)
      platform::SleepMilliseconds(milliseconds - slept < kPollMilliseconds ? milliseconds - slept : kPollMilliseconds);
  }

  void SendRaw(const std::string& bytes) {
    if (b.split) {
      for (char c : bytes) {
        platform::Send(socket, &c, 1);
        platform::SleepMilliseconds(2);
      }
    } else {
      platform::Send(socket, bytes.data(), static_cast<int>(bytes.size()));
    }
  }

  void SendLine(const std::string& line) {
    Log("sent \"" + Printable(line) + "\"");
    SendRaw(line);
  }

  const StepFault* FaultAt(ReplyStep step) const {
    if (!faulty) return nullptr;
    for (const StepFault& f : b.stepFaults)
      if (f.step == step && (f.word.empty() || f.word == word)) return &f;
    return nullptr;
  }

  // Sends the reply of `step`, as changed by its fault. False when the session goes silent.
  bool Reply(ReplyStep step, bool holdForJoin) {
    const int i = static_cast<int>(step);
    std::string line = std::string(kOkTexts[i]) + "\r\n";
    const StepFault* fault = FaultAt(step);
    if (fault != nullptr) {
      switch (fault->kind) {
        case FaultKind::Ng: line = std::string(kNgTexts[i]) + "\r\n"; break;
        case FaultKind::Skip:
          Log(std::string("left out \"") + kOkTexts[i] + "\"");
          return true;
        case FaultKind::Stall:
          Log(std::string("silent instead of \"") + kOkTexts[i] + "\"");
          return false;
        case FaultKind::Garbage: line = "#%&* garbage *&%#\r\n"; break;
        case FaultKind::LongLine: line = std::string(40, 'X'); break;
        case FaultKind::ZeroFlood:
          Log(std::string("zero bytes without end instead of \"") + kOkTexts[i] + "\"");
          FloodZeroBytes();
          return false;
        case FaultKind::None: break;
      }
    }
    if (b.zeroBytes) line.push_back('\0');
    Log("sent \"" + Printable(line) + "\"");
    if (holdForJoin) joined += line;
    else SendRaw(line);
    return true;
  }

  // Zero bytes as fast as the client takes them, until it closes or the
  // simulator stops.
  void FloodZeroBytes() {
    const char zeros[4096] = {};
    std::uint64_t sent = 0;
    int n = 0;
    while (!Stopping()) {
      n = platform::SendWithin(socket, zeros, sizeof zeros, kPollMilliseconds);
      if (n < 0) break;
      sent += static_cast<std::uint64_t>(n);
    }
    Log("sent " + std::to_string(sent) + " zero bytes, " + (Stopping() ? "stopped" : ClientEnd(n)));
    platform::CloseSocket(socket);
    open = false;
  }

  // The command line, whole within the idle limit (a line trickled for ever is idle too).
  bool ReadCommand(std::string& command) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(b.idleMilliseconds);
    while (command.size() < kCommandLineSize) {
      if (std::chrono::steady_clock::now() >= deadline) {
        Log("idle: no whole command line within " + std::to_string(b.idleMilliseconds) + " ms, closed");
        return false;
      }
      const Wait w = WaitForByte(-1);
      if (w == Wait::Idle) {
        Log("idle: no command line within " + std::to_string(b.idleMilliseconds) + " ms, closed");
        return false;
      }
      if (w != Wait::Byte) return false;
      char byte;
      if (platform::Receive(socket, &byte, 1) != 1) return false;
      command.push_back(byte);
      if (byte == '\n') return true;
    }
    return false;
  }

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

  // Reads the component's data; false when the session ended inside it.
  bool ReadData(Received& got) {
    const ComponentSlot* want = device.expected_ ? &device.expected_->slots[slot] : nullptr;
    // With the package known, the data ends at its length: a pause is a slow link.
    const bool haveLength = want != nullptr || slot == kVersionStringSlot;
    const std::uint64_t expected = want != nullptr ? want->length : slot == kVersionStringSlot ? kVersionStringLength
                                                                                             : kLargestComponent;
    const DataFault* fault = nullptr;
    for (const DataFault& f : b.dataFaults)
      if (faulty && (f.word.empty() || f.word == word)) fault = &f;
    char buffer[65536];
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      if (fault != nullptr && got.length >= fault->afterBytes) {
        Log(std::string(fault->reset ? "reset" : "closed") + " after " + std::to_string(got.length) +
            " data bytes");
        if (fault->reset) platform::ResetSocket(socket);
        else platform::CloseSocket(socket);
        open = false;
        return false;
      }
      if (b.stallReading && got.length >= b.stallReadingAfter) {
        Log("stopped reading after " + std::to_string(got.length) + " data bytes");
        while (!Stopping()) platform::SleepMilliseconds(kPollMilliseconds);
        Log("stopped");
        return false;
      }
      if (haveLength && got.length >= expected) {
        // Anything more, already there, makes the data longer than the
        // component; the client's close (or reset) is readable too, and is none.
        if (platform::WaitReadable(socket, 20) == 1) {
          char next;
          const int n = platform::Peek(socket, &next, 1);
          if (n > 0) got.tooLong = true;
          else got.endedBy = ClientEnd(n);
        }
        return true;
      }
      if (got.length >= kLargestComponent) {
        got.tooLong = true;
        return true;
      }
      const Wait w = WaitForByte(want != nullptr ? -1 : static_cast<int>(b.quietMilliseconds));
      if (w == Wait::Quiet) return true;
      if (w == Wait::Idle) {
        Log("idle: no data for " + std::to_string(b.idleMilliseconds) + " ms after " + std::to_string(got.length) +
            " data bytes, closed");
        return false;
      }
      if (w == Wait::Closed) {
        Log((Stopping() ? "stopped after " : "lost the connection after ") + std::to_string(got.length) +
            " data bytes");
        return false;
      }
      std::uint64_t ask = sizeof buffer;
      const std::uint64_t room = haveLength ? expected - got.length : kLargestComponent - got.length;
      if (room < ask) ask = room;
      if (fault != nullptr && fault->afterBytes - got.length < ask) ask = fault->afterBytes - got.length;
      if (b.stallReading && b.stallReadingAfter - got.length < ask) ask = b.stallReadingAfter - got.length;
      const std::uint64_t rate = b.rateBytesPerSecond;
      if (rate != 0) {
        // At most a tenth of a second's bytes at a time, then as long a pause as the rate asks.
        const std::uint64_t tenth = rate / 10 == 0 ? 1 : rate / 10;
        if (ask > tenth) ask = tenth;
        const double due = static_cast<double>(got.length) / static_cast<double>(rate);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (due > elapsed) Sleep(static_cast<unsigned>((due - elapsed) * 1000));
      }
      int n = platform::Receive(socket, buffer, static_cast<int>(ask));
      if (n <= 0) {
        Log(std::string(ClientEnd(n)) + " after " + std::to_string(got.length) + " data bytes");
        return false;
      }
      if (want != nullptr && got.matches)
        got.matches = std::memcmp(buffer, want->data.get() + got.length, static_cast<std::size_t>(n)) == 0;
      if (got.file && got.storeError.empty() && !got.file->Write(buffer, static_cast<std::size_t>(n), got.storeError))
        Log("could not write " + got.path + ": " + got.storeError);
      got.length += static_cast<std::uint64_t>(n);
    }
  }

  // The file the component goes to, opened before its data comes.
  void OpenKept(Received& got) {
    if (!device.out_) return;
    got.name = word + (backup ? "-backup" : "") + ".bin";
    got.path = device.out_->PathOf(got.name);
    got.file = device.out_->Create(got.name, got.storeError);
    if (!got.file) Log("could not write " + got.path + ": " + got.storeError);
  }

  // A component that could not be kept whole is not kept at all.
  void CloseKept(Received& got, bool whole) {
    if (!got.file) return;
    std::string closeError;
    if (!got.file->Close(closeError) && got.storeError.empty()) {
      got.storeError = closeError;
      Log("could not write " + got.path + ": " + closeError);
    }
    got.file.reset();
    if (!whole || !got.storeError.empty()) {
      device.out_->Remove(got.name);
      return;
    }
    Log("kept " + got.path);
  }

  // Waits for the client's close, within the idle limit.
  void AwaitClose() {
    if (!open) return;  // a fault closed it already
    char buffer[4096];
    int n = 0;
    for (;;) {
      const Wait w = WaitForByte(-1);
      if (w == Wait::Idle) {
        Log("idle: the client did not close within " + std::to_string(b.idleMilliseconds) + " ms, closed");
        return;
      }
      if (w != Wait::Byte) break;
      n = platform::Receive(socket, buffer, sizeof buffer);
      if (n <= 0) break;
    }
    Log(Stopping() ? "stopped" : ClientEnd(n));
  }

  void Run() {
    Log("connected");
    std::string command;
    if (!ReadCommand(command)) {
      if (Stopping()) Log("stopped");
      else Log("no command line (\"" + Printable(command) + "\")");
      return;
    }
    Log("command \"" + Printable(command) + "\"");
    std::string text = command.substr(0, command.find_first_of("\r\n"));
    if (!ParseCommand(text.c_str(), slot, backup)) {
      Log("unknown command");
      SendLine(std::string(Reply::kStartNg) + "\r\n");
      return AwaitClose();
    }
    word = kCommandWords[slot];
    if (device.expected_ && device.expected_->slots[slot].IsEmpty()) {
      Log("the package has no " + word + " component");
      SendLine(std::string(Reply::kStartNg) + "\r\n");
      return AwaitClose();
    }
    if (!Reply(ReplyStep::Start, false)) return AwaitClose();

    Received got;
    OpenKept(got);
    const bool whole = ReadData(got);
    CloseKept(got, whole && !got.tooLong);
    if (!whole) return;
    std::string verdict;
    bool good = got.matches && !got.tooLong;
    if (got.tooLong) verdict = slot == kVersionStringSlot && !device.expected_ ? ", longer than the 8 bytes of a version string"
                                                                               : ", longer than the component";
    else if (slot == kVersionStringSlot && got.length != kVersionStringLength)
      good = false, verdict = ", not the 8 bytes of a version string";
    else if (device.expected_) verdict = got.matches ? ", as in the package" : ", NOT as in the package";
    if (good && !got.storeError.empty()) good = false, verdict += ", could not be kept";
    Log("received " + std::to_string(got.length) + " data bytes" + verdict);
    if (got.endedBy != nullptr) {
      // Nobody is left to answer: the component stays as it came.
      Log(std::string(got.endedBy) + " after the last data byte");
      return;
    }
    if (!good) {
      // NG at the first reply the component awaits after its data.
      SendLine(std::string(AwaitsFileOk(slot) ? Reply::kFileNg : Reply::kWriteNg) + "\r\n");
      return AwaitClose();
    }

    const bool join = b.join;
    std::vector<ReplyStep> after;
    if (AwaitsFileOk(slot)) after.push_back(ReplyStep::File);
    if (AwaitsWriteStart(slot)) after.push_back(ReplyStep::WriteStart);
    after.push_back(ReplyStep::WriteOk);
    for (ReplyStep step : after) {
      if (step == ReplyStep::WriteOk && b.programMilliseconds > 0 && !join) {
        Log("programming for " + std::to_string(b.programMilliseconds) + " ms");
        Sleep(b.programMilliseconds);
        if (Stopping()) return Log("stopped");
      }
      if (!Reply(step, join)) break;
    }
    if (join && !joined.empty()) {
      Sleep(b.programMilliseconds);
      if (Stopping()) return Log("stopped");
      SendRaw(joined);
    }
    AwaitClose();
  }
};

void SimulatedDevice::Serve(platform::SocketHandle connection, unsigned number) {
  platform::SetNoDelay(connection);
  Session session(*this, connection, "session " + std::to_string(number) + ": ");
  // The device's own count: with --faults-for N its first N sessions have the faults.
  const unsigned index = sessions_++;
  session.faulty = behaviour_.faultySessions == 0 || index < behaviour_.faultySessions;
  try {
    session.Run();
  } catch (const std::exception& e) {
    // Memory ran out: this session ends (never with a confirmation), the others go on.
    session.Log(std::string("ended early: ") + e.what());
  }
  if (session.open) platform::CloseSocket(connection);
}

}  // namespace devsim
