#include "simulator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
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

// One listening address: its device, and whether a connection waits on it.
struct Simulator::Listener final : EventLoop::Client {
  Address address;
  platform::SocketHandle socket = platform::kNoSocket;
  std::unique_ptr<SimulatedDevice> device;
  unsigned sessions = 0;
  bool waiting = false;  // in the simulator's ready list
  std::vector<Listener*>* ready = nullptr;

  void OnReady(unsigned) override {
    if (waiting) return;
    waiting = true;
    ready->push_back(this);
  }
  void OnTimer() override {}
  ~Listener() override {
    if (socket != platform::kNoSocket) platform::CloseSocket(socket);
  }
};

namespace {

// Descriptors kept for the program itself beside its listeners and connections.
constexpr std::size_t kSpareDescriptors = 16;

}  // namespace

Simulator::Simulator(SimulatorOptions options, Log log, std::function<void()> flush)
    : options_(std::move(options)), flush_(std::move(flush)) {
  if (options_.addresses.empty()) options_.addresses.push_back({127, 0, 0, 1});
  log_ = [this, log = std::move(log)](const std::string& line) {
    logged_ = true;
    log(line);
  };
}

Simulator::~Simulator() {
  for (const auto& session : sessions_) session->Stop();
  sessions_.clear();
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
  // A listener for each address, and a connection for each at once.
  const std::size_t listening = options_.refuse ? 0 : options_.addresses.size();
  std::size_t limit = 0;
  const std::size_t available = platform::DescriptorsAvailable(2 * listening + kSpareDescriptors, limit);
  if (listening + kSpareDescriptors > available) {
    error = "cannot serve " + std::to_string(listening) + " addresses: the process may open " +
            std::to_string(limit) + " files and sockets (ulimit -n)";
    return false;
  }
  if (2 * listening + kSpareDescriptors > available)
    log_("devsim: the process may open " + std::to_string(limit) + " files and sockets (ulimit -n): fewer than " +
         std::to_string(listening) + " connections at once are served, the others wait");
  if (!loop_.Open(error)) {
    error = "cannot wait for connections: " + error;
    return false;
  }
  const bool fleet = options_.addresses.size() > 1;
  std::shared_ptr<platform::WritingFolder> top;
  if (!options_.device.outDir.empty()) {
    top = platform::OpenWritingFolder(options_.device.outDir, error);
    if (!top) return false;
  }
  listeners_.reserve(options_.addresses.size());
  for (const Address& address : options_.addresses) {
    auto listener = std::make_unique<Listener>();
    listener->address = address;
    listener->ready = &ready_;
    const std::string name = FormatAddress(address.data());
    // One device: its files in --out itself; a fleet: a folder per address.
    std::shared_ptr<platform::WritingFolder> out = top;
    if (top && fleet) {
      out = top->Subfolder(name, error);
      if (!out) return false;
    }
    const std::string prefix = fleet ? name + " " : "";
    listener->device = std::make_unique<SimulatedDevice>(options_.device, expected_, out,
                                                        [this, prefix](const std::string& line) { log_(prefix + line); });
    const std::string where = name + ":" + std::to_string(options_.port);
    if (options_.refuse) {
      log_("devsim: refusing connections on " + where + " (not listening)");
    } else {
      listener->socket = platform::Listen(address.data(), options_.port, 16);
      if (listener->socket == platform::kNoSocket || !platform::SetNonBlocking(listener->socket) ||
          !loop_.Watch(listener->socket, *listener, platform::SocketReady::kRead)) {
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

bool Simulator::AcceptRound(unsigned& served) {
  std::vector<Listener*> round;
  round.swap(ready_);
  bool more = true;
  for (std::size_t i = 0; i < round.size(); ++i) {
    Listener& listener = *round[i];
    if (!more || (options_.sessions != 0 && served >= options_.sessions)) {
      ready_.push_back(&listener);  // still waiting: the next round takes it
      continue;
    }
    platform::SocketHandle connection = platform::AcceptNow(listener.socket);
    if (connection == platform::kNoSocket) {
      const int code = platform::LastSocketError();
      if (platform::IsWouldBlock(code)) {
        listener.waiting = false;
        continue;
      }
      // Out of descriptors or memory: the connection waits in the queue
      // until a session ends; said once, not in a busy loop.
      if (!acceptFailing_) log_("devsim: cannot accept a connection: " + platform::SocketErrorText(code));
      acceptFailing_ = true;
      more = false;
      ready_.push_back(&listener);
      continue;
    }
    acceptFailing_ = false;
    ++served;
    // One connection from every listener that has one, each round.
    ready_.push_back(&listener);
    try {
      std::unique_ptr<DeviceSession> session = listener.device->Serve(loop_, connection, ++listener.sessions);
      if (session && !session->Ended()) sessions_.push_back(std::move(session));
    } catch (const std::exception& e) {
      // Memory ran out for the session: this connection ends, the others go on.
      try {
        log_(std::string("devsim: a session ended early: ") + e.what());
      } catch (const std::exception&) {
      }
    }
  }
  return more;
}

void Simulator::Run() {
  unsigned served = 0;
  for (;;) {
    if (stop_) {
      for (const auto& session : sessions_) session->Stop();
      sessions_.clear();
      break;
    }
    const bool accepting = !options_.refuse && (options_.sessions == 0 || served < options_.sessions);
    // A refusing simulator runs until it is stopped, as it says.
    if (!accepting && sessions_.empty() && !options_.refuse) break;
    bool more = true;
    if (accepting && !ready_.empty()) more = AcceptRound(served);
    // Connections still waiting are taken next round, at once; a failed
    // accept is tried again after a pause.
    const bool again = accepting && more && !ready_.empty();
    if (!loop_.Turn(again ? 0 : kPollMilliseconds)) {
      log_("devsim: cannot wait for connections: " + platform::SocketErrorText(platform::LastSocketError()));
      Stop();
    }
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                   [](const std::unique_ptr<DeviceSession>& session) { return session->Ended(); }),
                    sessions_.end());
    if (logged_ && flush_) flush_();
    logged_ = false;
  }
  log_("devsim: served " + std::to_string(served) + " session" + (served == 1 ? "" : "s"));
  if (flush_) flush_();
}

}  // namespace devsim
