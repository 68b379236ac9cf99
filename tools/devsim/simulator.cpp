#include "simulator.h"

#include <chrono>
#include <cstdio>
#include <thread>
#include <cstring>

#include "device/address.h"
#include "device/protocol.h"
#include "package/captured_view.h"
#include "package/loader.h"
#include "package/package_writer.h"
#include "platform/files.h"
#include "platform/raw_file.h"
#include "platform/socket.h"
#include "platform/system.h"

namespace devsim {

const char kSimulatorHelp[] =
    "usage: tavo-devsim [OPTIONS]\n"
    "\n"
    "Serves the QM-TAVO update service (TCP port 35600) on a loopback address and\n"
    "answers Loadwright as a device would: for TAVO, FPGA and VSTR, with VER UP\n"
    "and BACK UP, it replies VER UP START OK, takes the data, then FILE OK,\n"
    "WRITE START and WRITE OK as the component awaits them. One line per event.\n"
    "\n"
    "options:\n"
    "  --listen ADDRESS      address to serve on (default 127.0.0.1; localhost is 127.0.0.1);\n"
    "                        repeat it, or give a range such as 127.0.8.1-64, for a fleet:\n"
    "                        each address is a device of its own (with --out, DIR/ADDRESS/)\n"
    "  --port N              port to serve on (default 35600)\n"
    "  --any-address         allow an address outside 127.0.0.0/8\n"
    "  --expect PACKAGE      the package being written: its components' lengths end\n"
    "                        the data, and data that differs is answered NG\n"
    "  --quiet-ms N          without --expect, data ends after N ms of quiet (1000);\n"
    "                        a component is at most what a package can hold, and a\n"
    "                        version string 8 bytes: more is answered NG\n"
    "  --out DIR             keep each component received as DIR/WORD.bin\n"
    "                        (DIR/WORD-backup.bin for BACK UP), streamed as it comes;\n"
    "                        DIR is made when missing, and refused when others may\n"
    "                        write in it; a link there is never followed\n"
    "  --sessions N          stop after N connections in all (default: until stopped)\n"
    "  --idle-ms N           close a client that sends nothing for N ms: no command,\n"
    "                        a command line trickled, data stopped (default 30000)\n"
    "  --program-ms N        programming time before WRITE OK (default 0)\n"
    "  --rate BYTES_PER_S    read the data no faster than this, to watch the progress\n"
    "\n"
    "faults (STEP is start, file, write-start or write-ok; :WORD limits a fault\n"
    "to one component, TAVO, FPGA or VSTR; each may be given more than once):\n"
    "  --refuse              do not listen: every connection is refused (runs until\n"
    "                        stopped; --sessions cannot count refusals)\n"
    "  --ng STEP[:WORD]      answer NG at STEP\n"
    "  --skip STEP[:WORD]    leave the reply of STEP out\n"
    "  --stall STEP[:WORD]   go silent at STEP until the client gives up\n"
    "  --garbage STEP[:WORD] a line of garbage in place of the reply of STEP\n"
    "  --long-line STEP[:WORD] 40 bytes without a line end in place of it\n"
    "  --zero-flood STEP[:WORD] zero bytes without end in place of it, until the\n"
    "                        client closes\n"
    "  --close-after N[:WORD] close the connection after N data bytes\n"
    "  --reset-after N[:WORD] reset the connection after N data bytes\n"
    "  --stall-reading N     stop reading the data after N bytes (the client's sends\n"
    "                        then stall) until stopped\n"
    "  --zero-bytes          send a zero byte after every reply line\n"
    "  --split               send every reply byte as its own segment\n"
    "  --join                send the replies after the data in one segment\n"
    "  --faults-for N        the faults above apply to each device's first N\n"
    "                        sessions only; later ones are served well\n"
    "  --version             the program's version\n"
    "  --help                this text\n"
    "\n"
    "examples:\n"
    "  tavo-devsim --listen 127.0.0.1 --expect update.tvf --out received\n"
    "  tavo-devsim --listen 127.0.8.1-64 --expect update.tvf --ng file:TAVO\n"
    "\n"
    "exit status:\n"
    "  0    stopped (SIGTERM, Ctrl+C) or served its --sessions\n"
    "  1    the system failed it past serving (out of memory)\n"
    "  2    usage: a bad option, an address outside 127.0.0.0/8 without\n"
    "       --any-address, a port or package it cannot use\n"
    "\n"
    "files:\n"
    "  DIR/TAVO.bin, DIR/FPGA.bin, DIR/VSTR.bin\n"
    "       with --out DIR, what the device received (DIR/ADDRESS/ for a fleet;\n"
    "       -backup.bin for BACK UP)\n"
    "\n"
    "see also:\n"
    "  tavo-update(1), tvf(1)\n";

namespace {

const char* const kStepNames[] = {"start", "file", "write-start", "write-ok"};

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

// "A.B.C.D", "localhost", or a range of the last octet "A.B.C.D-E".
bool ParseListenAddresses(std::string text, std::vector<Address>& addresses) {
  if (text == "localhost") text = "127.0.0.1";
  std::size_t dash = text.find('-');
  Address first{};
  if (!ParseAddress(text.substr(0, dash), first.data())) return false;
  unsigned last = first[3];
  if (dash != std::string::npos) {
    std::uint64_t n = 0;
    if (!ParseNumber(text.substr(dash + 1), n) || n > 255 || n < first[3]) return false;
    last = static_cast<unsigned>(n);
  }
  for (unsigned octet = first[3]; octet <= last; ++octet) {
    Address a = first;
    a[3] = static_cast<std::uint8_t>(octet);
    addresses.push_back(a);
  }
  return true;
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
    } else if (a == "--version") {
      options.version = true;
      return true;
    } else if (a == "--any-address") options.anyAddress = true;
    else if (a == "--refuse") options.refuse = true;
    else if (a == "--zero-bytes") options.device.zeroBytes = true;
    else if (a == "--split") options.device.split = true;
    else if (a == "--join") options.device.join = true;
    else if (a == "--listen") {
      if (!value(i, v)) return false;
      if (!ParseListenAddresses(v, options.addresses)) {
        error = "not an IPv4 address or range (A.B.C.D or A.B.C.D-E): " + v;
        return false;
      }
    } else if (a == "--port" || a == "--sessions" || a == "--quiet-ms" || a == "--program-ms" || a == "--idle-ms" ||
               a == "--faults-for") {
      if (!value(i, v)) return false;
      if (!ParseNumber(v, n) || (a == "--port" && (n == 0 || n > 65535)) || n > 3600000 || (a == "--idle-ms" && n == 0)) {
        error = "not a usable number for " + a;
        error += ": " + v;
        return false;
      }
      if (a == "--port") options.port = static_cast<std::uint16_t>(n);
      else if (a == "--sessions") options.sessions = static_cast<unsigned>(n);
      else if (a == "--quiet-ms") options.device.quietMilliseconds = static_cast<unsigned>(n);
      else if (a == "--idle-ms") options.device.idleMilliseconds = static_cast<unsigned>(n);
      else if (a == "--faults-for") options.device.faultySessions = static_cast<unsigned>(n);
      else options.device.programMilliseconds = static_cast<unsigned>(n);
    } else if (a == "--rate" || a == "--stall-reading") {
      if (!value(i, v)) return false;
      if (!ParseNumber(v, n) || (a == "--rate" && n == 0)) {
        error = "not a usable number for " + a;
        error += ": " + v;
        return false;
      }
      if (a == "--rate") options.device.rateBytesPerSecond = n;
      else options.device.stallReading = true, options.device.stallReadingAfter = n;
    } else if (a == "--expect" || a == "--out") {
      if (!value(i, v)) return false;
      (a == "--expect" ? options.expectPackage : options.device.outDir) = v;
    } else if (a == "--ng" || a == "--skip" || a == "--stall" || a == "--garbage" || a == "--long-line" ||
               a == "--zero-flood") {
      if (!value(i, v)) return false;
      StepFault fault;
      fault.kind = a == "--ng" ? FaultKind::Ng
                   : a == "--skip" ? FaultKind::Skip
                   : a == "--stall" ? FaultKind::Stall
                   : a == "--garbage" ? FaultKind::Garbage
                   : a == "--zero-flood" ? FaultKind::ZeroFlood
                                      : FaultKind::LongLine;
      std::string stepName;
      if (!SplitWord(v, stepName, fault.word) || !ParseStep(stepName, fault.step)) {
        error = "not a STEP[:WORD] for " + a;
        error += ": " + v;
        return false;
      }
      options.device.stepFaults.push_back(fault);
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
      options.device.dataFaults.push_back(fault);
    } else {
      error = "unknown argument " + a;
      return false;
    }
  }
  if (options.refuse && options.sessions != 0) {
    // Nothing is accepted, so no session is ever counted.
    error = "--refuse with --sessions has no end: a refused connection is never a session";
    return false;
  }
  return true;
}

struct Simulator::Listener {
  Address address;
  platform::SocketHandle socket = platform::kNoSocket;
  std::unique_ptr<SimulatedDevice> device;
  unsigned sessions = 0;
  ~Listener() {
    if (socket != platform::kNoSocket) platform::CloseSocket(socket);
  }
};

Simulator::Simulator(SimulatorOptions options, Log log) : options_(std::move(options)), log_(std::move(log)) {
  if (options_.addresses.empty()) options_.addresses.push_back({127, 0, 0, 1});
}

Simulator::~Simulator() {
  Stop();
  EndSessions();
  listeners_.clear();
  platform::StopSocketLibrary();
}

bool Simulator::Start(std::string& error) {
  platform::StartSocketLibrary();
  for (const Address& address : options_.addresses)
    if (!IsLoopback(address.data()) && !options_.anyAddress) {
      error = "refusing to listen on " + FormatAddress(address.data()) +
              ", which is not a loopback address (give --any-address to allow it)";
      return false;
    }
  if (!options_.expectPackage.empty()) {
    CapturedView view;
    expected_ = std::make_shared<UpdateJob>();
    // Shared with other readers: a tool writing the same package may read it too.
    std::string openReason;
    LoadResult loaded = LoadPackage(*expected_, options_.expectPackage.c_str(), view, [&](const char* path) {
      return platform::OpenRawFileForReading(path, openReason, platform::FileSharing::Readers);
    });
    if (!loaded.Ok()) {
      error = "cannot use " + options_.expectPackage + ": " + loaded.Text();
      if (loaded.FailedWith(LoadMessage::kOpenError) && !openReason.empty()) error += " (" + openReason + ")";
      return false;
    }
    log_("devsim: expecting " + options_.expectPackage + " (TAVO " + std::to_string(expected_->slots[0].length) +
         ", FPGA " + std::to_string(expected_->slots[1].length) + ", VSTR 8 bytes)");
  }
  if (options_.addresses.size() > static_cast<std::size_t>(platform::kMostWaitedSockets)) {
    error = "cannot serve " + std::to_string(options_.addresses.size()) + " addresses at once here: at most " +
            std::to_string(platform::kMostWaitedSockets);
    return false;
  }
  const bool fleet = options_.addresses.size() > 1;
  std::shared_ptr<platform::WritingFolder> top;
  if (!options_.device.outDir.empty()) {
    top = platform::OpenWritingFolder(options_.device.outDir, error);
    if (!top) return false;
  }
  for (const Address& address : options_.addresses) {
    auto listener = std::make_unique<Listener>();
    listener->address = address;
    const std::string name = FormatAddress(address.data());
    // One device: its files in --out itself; a fleet: a folder per address.
    std::shared_ptr<platform::WritingFolder> out = top;
    if (top && fleet) {
      out = top->Subfolder(name, error);
      if (!out) return false;
    }
    const std::string prefix = fleet ? name + " " : "";
    listener->device = std::make_unique<SimulatedDevice>(options_.device, expected_, out, stop_,
                                                        [this, prefix](const std::string& line) { log_(prefix + line); });
    const std::string where = name + ":" + std::to_string(options_.port);
    if (options_.refuse) {
      log_("devsim: refusing connections on " + where + " (not listening)");
    } else {
      listener->socket = platform::Listen(address.data(), options_.port, 16);
      if (listener->socket == platform::kNoSocket) {
        const int code = platform::LastSocketError();
        error = "cannot listen on " + where + ": " + platform::SocketErrorText(code) + " (socket error " +
                std::to_string(code) + ")";
        return false;
      }
      log_("devsim: listening on " + where);
    }
    listeners_.push_back(std::move(listener));
  }
  return true;
}

void Simulator::Dispatch(Listener& listener, platform::SocketHandle connection, unsigned number) {
  std::unique_lock<std::mutex> hold(poolLock_);
  try {
    pending_.push_back(Pending{listener.device.get(), connection, number});
  } catch (const std::exception&) {
    platform::ResetSocket(connection);  // no memory to keep it: refused
    return;
  }
  // Enough threads wait for work: one of them takes it.
  if (idle_ >= pending_.size()) {
    poolChanged_.notify_one();
    return;
  }
  hold.unlock();
  try {
    std::thread worker([this] { ServeConnections(); });
    hold.lock();
    workers_.push_back(std::move(worker));
  } catch (const std::exception& e) {
    // No thread (or memory) for one more session: this connection is
    // refused, every other device goes on.
    if (!hold.owns_lock()) hold.lock();
    for (auto it = pending_.begin(); it != pending_.end(); ++it)
      if (it->connection == connection) {
        pending_.erase(it);
        platform::ResetSocket(connection);
        try {
          log_("devsim: refused a connection to " + FormatAddress(listener.address.data()) + ": " + e.what());
        } catch (const std::exception&) {
        }
        break;
      }
  }
}

void Simulator::ServeConnections() {
  std::unique_lock<std::mutex> hold(poolLock_);
  for (;;) {
    while (pending_.empty()) {
      if (poolEnding_) return;
      ++idle_;
      poolChanged_.wait(hold);
      --idle_;
    }
    const Pending next = pending_.front();
    pending_.pop_front();
    hold.unlock();
    try {
      next.device->Serve(next.connection, next.number);
    } catch (const std::exception& e) {
      // Memory ran out inside the session: it ends, the others go on.
      try {
        log_(std::string("devsim: a session ended early: ") + e.what());
      } catch (const std::exception&) {
      }
    }
    hold.lock();
  }
}

void Simulator::Run() {
  unsigned served = 0;
  bool acceptFailing = false;
  std::vector<platform::SocketHandle> sockets;
  for (const auto& l : listeners_) sockets.push_back(l->socket);
  std::vector<int> ready;
  while (!Stopping() && (options_.sessions == 0 || served < options_.sessions)) {
    if (options_.refuse) {
      platform::SleepMilliseconds(kPollMilliseconds);
      continue;
    }
    if (platform::WaitReadableAll(sockets.data(), static_cast<int>(sockets.size()), kPollMilliseconds, ready) <= 0)
      continue;
    // One connection from every listener that has one, each round.
    for (int index : ready) {
      if (options_.sessions != 0 && served >= options_.sessions) break;
      Listener& listener = *listeners_[static_cast<std::size_t>(index)];
      platform::SocketHandle connection = platform::Accept(listener.socket);
      if (connection == platform::kNoSocket) {
        // Out of descriptors or memory: the connection waits in the queue
        // until a session ends; said once, not in a busy loop.
        const int code = platform::LastSocketError();
        if (!acceptFailing) log_("devsim: cannot accept a connection: " + platform::SocketErrorText(code));
        acceptFailing = true;
        platform::SleepMilliseconds(kPollMilliseconds);
        break;
      }
      acceptFailing = false;
      ++served;
      Dispatch(listener, connection, ++listener.sessions);
    }
  }
  EndSessions();
  log_("devsim: served " + std::to_string(served) + " session" + (served == 1 ? "" : "s"));
}

void Simulator::EndSessions() {
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> hold(poolLock_);
    poolEnding_ = true;
    poolChanged_.notify_all();
    workers.swap(workers_);
  }
  for (std::thread& worker : workers) worker.join();
}

}  // namespace devsim
