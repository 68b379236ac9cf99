#include "simulator.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "device/address.h"
#include "device/protocol.h"
#include "package/captured_view.h"
#include "package/loader.h"
#include "platform/socket.h"
#include "platform/system.h"

const char kSimulatorHelp[] =
    "usage: tavo-devsim [OPTIONS]\n"
    "\n"
    "Serves the QM-TAVO update service (TCP port 35600) on a loopback address and\n"
    "answers Loadwright as a device would: for TAVO, FPGA and VSTR, with VER UP\n"
    "and BACK UP, it replies VER UP START OK, takes the data, then FILE OK,\n"
    "WRITE START and WRITE OK as the component awaits them. One line per event.\n"
    "\n"
    "options:\n"
    "  --listen ADDRESS      address to serve on (default 127.0.0.1; localhost is 127.0.0.1)\n"
    "  --port N              port to serve on (default 35600)\n"
    "  --any-address         allow an address outside 127.0.0.0/8\n"
    "  --expect PACKAGE      the package being written: its components' lengths end\n"
    "                        the data, and data that differs is answered NG\n"
    "  --quiet-ms N          without --expect, data ends after N ms of quiet (1000)\n"
    "  --out DIR             keep each component received as DIR/WORD.bin\n"
    "                        (DIR/WORD-backup.bin for BACK UP)\n"
    "  --sessions N          stop after N connections (default: until stopped)\n"
    "  --program-ms N        programming time before WRITE OK (default 0)\n"
    "  --rate BYTES_PER_S    read the data no faster than this, to watch the progress\n"
    "\n"
    "faults (STEP is start, file, write-start or write-ok; :WORD limits a fault\n"
    "to one component, TAVO, FPGA or VSTR; each may be given more than once):\n"
    "  --refuse              do not listen: every connection is refused\n"
    "  --ng STEP[:WORD]      answer NG at STEP\n"
    "  --skip STEP[:WORD]    leave the reply of STEP out\n"
    "  --stall STEP[:WORD]   go silent at STEP until the client gives up\n"
    "  --garbage STEP[:WORD] a line of garbage in place of the reply of STEP\n"
    "  --long-line STEP[:WORD] 40 bytes without a line end in place of it\n"
    "  --close-after N[:WORD] close the connection after N data bytes\n"
    "  --reset-after N[:WORD] reset the connection after N data bytes\n"
    "  --stall-reading N     stop reading the data after N bytes (the client's sends\n"
    "                        then stall) until stopped\n"
    "  --zero-bytes          send a zero byte after every reply line\n"
    "  --split               send every reply byte as its own segment\n"
    "  --join                send the replies after the data in one segment\n"
    "  --help                this text\n";

namespace {

constexpr int kPollMilliseconds = 100;
constexpr std::size_t kCommandMax = 32;

const char* const kStepNames[] = {"start", "file", "write-start", "write-ok"};
const char* const kOkTexts[] = {Reply::kStartOk, Reply::kFileOk, Reply::kWriteStart, Reply::kWriteOk};
const char* const kNgTexts[] = {"VER UP START NG", "FILE NG", "WRITE NG", "WRITE NG"};

bool ParseNumber(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 12) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + std::uint64_t(c - '0');
  }
  return true;
}

// Splits "VALUE[:WORD]"; the word must be a component's.
bool SplitWord(const std::string& text, std::string& value, std::string& word) {
  std::size_t colon = text.find(':');
  value = text.substr(0, colon);
  word = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (colon == std::string::npos) return true;
  for (const char* known : kCommandWords)
    if (word == known) return true;
  return false;
}

bool ParseStep(const std::string& text, ReplyStep& step) {
  for (int i = 0; i < static_cast<int>(ReplyStep::kCount); ++i)
    if (text == kStepNames[i]) {
      step = static_cast<ReplyStep>(i);
      return true;
    }
  return false;
}

std::string Printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char escaped[8];
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else if (c == '"' || c == '\\') out += std::string("\\") + char(c);
    else if (c < 0x20 || c >= 0x7F) {
      std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
      out += escaped;
    } else out += char(c);
  }
  return out;
}

}  // namespace

bool ParseSimulatorArguments(const std::vector<std::string>& args, SimulatorOptions& options, bool& help,
                             std::string& error) {
  help = false;
  auto value = [&](std::size_t& i, std::string& out) {
    if (i + 1 >= args.size()) {
      error = args[i] + " needs a value";
      return false;
    }
    out = args[++i];
    return true;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v, word;
    std::uint64_t n = 0;
    if (a == "--help" || a == "-h") {
      help = true;
      return true;
    } else if (a == "--any-address") options.anyAddress = true;
    else if (a == "--refuse") options.refuse = true;
    else if (a == "--zero-bytes") options.zeroBytes = true;
    else if (a == "--split") options.split = true;
    else if (a == "--join") options.join = true;
    else if (a == "--listen") {
      if (!value(i, v)) return false;
      if (v == "localhost") v = "127.0.0.1";
      if (!ParseAddress(v, options.address)) {
        error = "not an IPv4 address: " + v;
        return false;
      }
    } else if (a == "--port" || a == "--sessions" || a == "--quiet-ms" || a == "--program-ms") {
      if (!value(i, v)) return false;
      if (!ParseNumber(v, n) || (a == "--port" && (n == 0 || n > 65535)) || n > 3600000) {
        error = "not a usable number for " + a;
        error += ": " + v;
        return false;
      }
      if (a == "--port") options.port = static_cast<std::uint16_t>(n);
      else if (a == "--sessions") options.sessions = static_cast<unsigned>(n);
      else if (a == "--quiet-ms") options.quietMilliseconds = static_cast<unsigned>(n);
      else options.programMilliseconds = static_cast<unsigned>(n);
    } else if (a == "--rate" || a == "--stall-reading") {
      if (!value(i, v)) return false;
      if (!ParseNumber(v, n) || (a == "--rate" && n == 0)) {
        error = "not a usable number for " + a;
        error += ": " + v;
        return false;
      }
      if (a == "--rate") options.rateBytesPerSecond = n;
      else options.stallReading = true, options.stallReadingAfter = n;
    } else if (a == "--expect" || a == "--out") {
      if (!value(i, v)) return false;
      (a == "--expect" ? options.expectPackage : options.outDir) = v;
    } else if (a == "--ng" || a == "--skip" || a == "--stall" || a == "--garbage" || a == "--long-line") {
      if (!value(i, v)) return false;
      StepFault fault;
      fault.kind = a == "--ng" ? FaultKind::Ng
                   : a == "--skip" ? FaultKind::Skip
                   : a == "--stall" ? FaultKind::Stall
                   : a == "--garbage" ? FaultKind::Garbage
                                      : FaultKind::LongLine;
      std::string stepName;
      if (!SplitWord(v, stepName, fault.word) || !ParseStep(stepName, fault.step)) {
        error = "not a STEP[:WORD] for " + a;
        error += ": " + v;
        return false;
      }
      options.stepFaults.push_back(fault);
    } else if (a == "--close-after" || a == "--reset-after") {
      if (!value(i, v)) return false;
      DataFault fault;
      fault.reset = a == "--reset-after";
      std::string count;
      if (!SplitWord(v, count, fault.word) || !ParseNumber(count, fault.afterBytes)) {
        error = "not an N[:WORD] for " + a;
        error += ": " + v;
        return false;
      }
      options.dataFaults.push_back(fault);
    } else {
      error = "unknown argument " + a;
      return false;
    }
  }
  return true;
}

// One connection: the command, the data, the replies.
struct Simulator::Session {
  Session(Simulator& owner, platform::SocketHandle connection, std::string logPrefix)
      : sim(owner), socket(connection), prefix(std::move(logPrefix)) {}

  Simulator& sim;
  platform::SocketHandle socket;
  std::string prefix;
  std::string word;
  bool backup = false;
  bool open = true;
  std::string joined;  // replies held back for one segment

  void Log(const std::string& text) { sim.log_(prefix + text); }

  // Waits for a byte; false when the client closed, on error or when stopping.
  bool WaitForByte(int quietMilliseconds, bool& quiet) {
    quiet = false;
    int waited = 0;
    for (;;) {
      if (sim.Stopping()) return false;
      int r = platform::WaitReadable(socket, kPollMilliseconds);
      if (r < 0) return false;
      if (r == 1) return true;
      waited += kPollMilliseconds;
      if (quietMilliseconds >= 0 && waited >= quietMilliseconds) {
        quiet = true;
        return false;
      }
    }
  }

  void SendRaw(const std::string& bytes) {
    if (sim.options_.split) {
      for (char c : bytes) {
        platform::Send(socket, &c, 1);
        platform::SleepMilliseconds(2);
      }
    } else {
      platform::Send(socket, bytes.data(), static_cast<int>(bytes.size()));
    }
  }

  const StepFault* FaultAt(ReplyStep step) const {
    for (const StepFault& f : sim.options_.stepFaults)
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
        case FaultKind::None: break;
      }
    }
    if (sim.options_.zeroBytes) line.push_back('\0');
    Log("sent \"" + Printable(line) + "\"");
    if (holdForJoin) joined += line;
    else SendRaw(line);
    return true;
  }

  bool ReadCommand(std::string& command) {
    while (command.size() < kCommandMax) {
      bool quiet;
      if (!WaitForByte(-1, quiet)) return false;
      char byte;
      if (platform::Receive(socket, &byte, 1) != 1) return false;
      command.push_back(byte);
      if (byte == '\n') return true;
    }
    return false;
  }

  // Reads the component's data; false when the session ended inside it.
  bool ReadData(std::string& data, std::uint64_t expected, bool haveExpected) {
    const DataFault* fault = nullptr;
    for (const DataFault& f : sim.options_.dataFaults)
      if (f.word.empty() || f.word == word) fault = &f;
    char buffer[65536];
    const auto started = std::chrono::steady_clock::now();
    for (;;) {
      if (sim.options_.stallReading && data.size() >= sim.options_.stallReadingAfter) {
        Log("stopped reading after " + std::to_string(data.size()) + " data bytes");
        while (!sim.Stopping()) platform::SleepMilliseconds(kPollMilliseconds);
        return false;
      }
      if (fault != nullptr && data.size() >= fault->afterBytes) {
        Log(std::string(fault->reset ? "reset" : "closed") + " after " + std::to_string(data.size()) +
            " data bytes");
        if (fault->reset) platform::ResetSocket(socket);
        else platform::CloseSocket(socket);
        open = false;
        return false;
      }
      if (haveExpected && data.size() >= expected) return true;
      bool quiet;
      // With the package known, the data ends at its length: a pause is a slow link.
      if (!WaitForByte(haveExpected ? -1 : static_cast<int>(sim.options_.quietMilliseconds), quiet)) {
        if (quiet) return true;
        Log("closed by the client after " + std::to_string(data.size()) + " data bytes");
        return false;
      }
      std::uint64_t want = sizeof buffer;
      if (haveExpected && expected - data.size() < want) want = expected - data.size();
      if (fault != nullptr && fault->afterBytes - data.size() < want) want = fault->afterBytes - data.size();
      if (sim.options_.stallReading && sim.options_.stallReadingAfter - data.size() < want)
        want = sim.options_.stallReadingAfter - data.size();
      const std::uint64_t rate = sim.options_.rateBytesPerSecond;
      if (rate != 0) {
        // At most a tenth of a second's bytes at a time, then as long a pause as the rate asks.
        const std::uint64_t tenth = rate / 10 == 0 ? 1 : rate / 10;
        if (want > tenth) want = tenth;
        const double due = static_cast<double>(data.size()) / static_cast<double>(rate);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        if (due > elapsed) platform::SleepMilliseconds(static_cast<unsigned>((due - elapsed) * 1000));
      }
      int n = platform::Receive(socket, buffer, static_cast<int>(want));
      if (n <= 0) {
        Log("closed by the client after " + std::to_string(data.size()) + " data bytes");
        return false;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

  void Keep(const std::string& data) {
    if (sim.options_.outDir.empty()) return;
    std::string path = sim.options_.outDir + platform::kPathSeparator + word + (backup ? "-backup" : "") + ".bin";
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    Log(out ? "kept " + path : "could not write " + path);
  }

  void AwaitClose() {
    char buffer[4096];
    for (;;) {
      bool quiet;
      if (!WaitForByte(-1, quiet)) break;
      if (platform::Receive(socket, buffer, sizeof buffer) <= 0) break;
    }
    Log(sim.Stopping() ? "stopped" : "closed by the client");
  }

  void Run() {
    Log("connected");
    std::string command;
    if (!ReadCommand(command)) {
      Log("no command line (\"" + Printable(command) + "\")");
      return;
    }
    Log("command \"" + Printable(command) + "\"");
    std::string text = command.substr(0, command.find_first_of("\r\n"));
    int slot = -1;
    if (!ParseCommand(text.c_str(), slot, backup)) {
      Log("unknown command");
      SendRaw("VER UP START NG\r\n");
      AwaitClose();
      return;
    }
    word = kCommandWords[slot];
    if (!Reply(ReplyStep::Start, false)) return AwaitClose();

    std::uint64_t expected = slot == kVersionStringSlot ? kVersionStringLength : 0;
    bool haveExpected = slot == kVersionStringSlot;
    if (sim.haveExpected_) {
      expected = sim.expected_.slots[slot].length;
      haveExpected = true;
    }
    std::string data;
    if (!ReadData(data, expected, haveExpected)) return;
    Keep(data);
    bool matches = true;
    if (sim.haveExpected_) {
      const ComponentSlot& want = sim.expected_.slots[slot];
      matches = data.size() == want.length &&
                (want.length == 0 || std::memcmp(data.data(), want.data.get(), want.length) == 0);
    }
    Log("received " + std::to_string(data.size()) + " data bytes" +
        (sim.haveExpected_ ? (matches ? ", as in the package" : ", NOT as in the package") : ""));
    if (!matches) {
      // NG at the first reply the component awaits after its data.
      std::string ng = AwaitsFileOk(slot) ? "FILE NG\r\n" : "WRITE NG\r\n";
      Log("sent \"" + Printable(ng) + "\"");
      SendRaw(ng);
      return AwaitClose();
    }

    const bool join = sim.options_.join;
    std::vector<ReplyStep> after;
    if (AwaitsFileOk(slot)) after.push_back(ReplyStep::File);
    if (AwaitsWriteStart(slot)) after.push_back(ReplyStep::WriteStart);
    after.push_back(ReplyStep::WriteOk);
    for (ReplyStep step : after) {
      if (step == ReplyStep::WriteOk && sim.options_.programMilliseconds > 0 && !join) {
        Log("programming for " + std::to_string(sim.options_.programMilliseconds) + " ms");
        platform::SleepMilliseconds(sim.options_.programMilliseconds);
      }
      if (!Reply(step, join)) break;
    }
    if (join && !joined.empty()) {
      platform::SleepMilliseconds(sim.options_.programMilliseconds);
      SendRaw(joined);
    }
    AwaitClose();
  }
};

Simulator::Simulator(SimulatorOptions options, Log log) : options_(std::move(options)), log_(std::move(log)) {}

Simulator::~Simulator() {
  if (listener_ != platform::kNoSocket) platform::CloseSocket(listener_);
  platform::StopSocketLibrary();
}

bool Simulator::Start(std::string& error) {
  platform::StartSocketLibrary();
  const std::string where = FormatAddress(options_.address) + ":" + std::to_string(options_.port);
  if (!IsLoopback(options_.address) && !options_.anyAddress) {
    error = "refusing to listen on " + FormatAddress(options_.address) +
            ", which is not a loopback address (give --any-address to allow it)";
    return false;
  }
  if (!options_.expectPackage.empty()) {
    CapturedView view;
    LoadResult loaded = LoadPackage(expected_, options_.expectPackage.c_str(), view);
    if (!loaded.Ok()) {
      error = "cannot use " + options_.expectPackage + ": " + loaded.Text();
      std::error_code reason;
      (void)std::filesystem::status(options_.expectPackage, reason);
      if (reason) error += " (" + reason.message() + ")";
      return false;
    }
    haveExpected_ = true;
    log_("devsim: expecting " + options_.expectPackage + " (TAVO " + std::to_string(expected_.slots[0].length) +
         ", FPGA " + std::to_string(expected_.slots[1].length) + ", VSTR 8 bytes)");
  }
  if (options_.refuse) {
    log_("devsim: refusing connections on " + where + " (not listening)");
    return true;
  }
  if (!options_.outDir.empty()) {
    std::error_code made;
    std::filesystem::create_directories(options_.outDir, made);
    if (made) {
      error = "cannot make " + options_.outDir + ": " + made.message();
      return false;
    }
  }
  listener_ = platform::Listen(options_.address, options_.port, 8);
  if (listener_ == platform::kNoSocket) {
    const int code = platform::LastSocketError();
    error = "cannot listen on " + where + ": " + platform::SocketErrorText(code) + " (socket error " +
            std::to_string(code) + ")";
    return false;
  }
  log_("devsim: listening on " + where);
  return true;
}

void Simulator::Run() {
  unsigned served = 0;
  while (!Stopping() && (options_.sessions == 0 || served < options_.sessions)) {
    if (listener_ == platform::kNoSocket) {
      platform::SleepMilliseconds(kPollMilliseconds);
      continue;
    }
    if (platform::WaitReadable(listener_, kPollMilliseconds) != 1) continue;
    platform::SocketHandle connection = platform::Accept(listener_);
    if (connection == platform::kNoSocket) continue;
    ++served;
    Serve(connection, served);
  }
  log_("devsim: served " + std::to_string(served) + " session" + (served == 1 ? "" : "s"));
}

void Simulator::Serve(platform::SocketHandle connection, unsigned number) {
  platform::SetNoDelay(connection);
  Session session(*this, connection, "session " + std::to_string(number) + ": ");
  session.Run();
  if (session.open) platform::CloseSocket(connection);
}
