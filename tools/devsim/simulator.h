// The serving side of the device simulator: it listens on one address or a
// whole range of them, each its own simulated device (simulated_device.h), serves every
// connection on a thread of its own so that a slow or silent client delays
// no other, and stops within a fraction of a second when told to.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "simulated_device.h"
#include "device/protocol.h"
#include "package/update_job.h"

namespace devsim {

using Address = std::array<std::uint8_t, 4>;

struct SimulatorOptions {
  bool version = false;  // --version: say the program's version and end
  std::vector<Address> addresses;  // empty: 127.0.0.1
  std::uint16_t port = kDevicePort;
  bool anyAddress = false;
  std::string expectPackage;  // empty: data ends after a quiet time
  unsigned sessions = 0;      // 0: until stopped
  bool refuse = false;
  DeviceBehaviour device;
};

// Parses the command line (without the program name), saying nothing
// (simulator_options.cpp): false with `error` on bad usage; `help` is set when --help
// was asked for (`error` then holds the help).
bool ParseSimulatorArguments(const std::vector<std::string>& args, SimulatorOptions& options, bool& help,
                             std::string& error);

class Simulator {
 public:
  using Log = std::function<void(const std::string& line)>;
  // `log` is called from every session's thread, one whole line at a time.
  Simulator(SimulatorOptions options, Log log);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Loads the expected package, makes the --out folders and starts listening.
  // False with `error` (and the system's reason) when it cannot.
  bool Start(std::string& error);
  // Serves sessions until Stop or until the session count is reached, then
  // waits for the sessions in flight.
  void Run();
  // Any thread, a signal handler too.
  void Stop() { stop_ = true; }
  // The flag Stop raises, for an interrupt handler to raise.
  std::atomic<bool>& StopFlag() { return stop_; }

 private:
  struct Listener;
  // A connection waiting for a thread to serve it.
  struct Pending {
    SimulatedDevice* device;
    platform::SocketHandle connection;
    unsigned number;
  };
  bool Stopping() const { return stop_; }
  // Hands a connection to a waiting thread, or to a new one; refuses it when
  // the system gives no thread.
  void Dispatch(Listener& listener, platform::SocketHandle connection, unsigned number);
  // A serving thread's loop: sessions one after another, until the end.
  void ServeConnections();
  // Waits for the sessions in flight, then ends every serving thread.
  void EndSessions();

  SimulatorOptions options_;
  Log log_;
  std::shared_ptr<UpdateJob> expected_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::atomic<bool> stop_{false};

  // Serving threads are kept and reused: a fleet's thousands of connections
  // need only as many threads as are served at once.
  std::mutex poolLock_;
  std::condition_variable poolChanged_;
  std::deque<Pending> pending_;
  std::size_t idle_ = 0;
  bool poolEnding_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace devsim
