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
