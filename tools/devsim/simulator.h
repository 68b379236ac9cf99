// The serving side of the device simulator: it listens on one address or a
// whole range of them, each its own simulated device (simulated_device.h),
// and serves every connection of every address from one event loop, so
// that a slow or silent client delays no other and an idle fleet costs
// nothing; it stops within a fraction of a second when told to.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "simulated_device.h"
#include "device/protocol.h"
#include "package/update_job.h"
#include "tools/common/event_loop.h"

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
  // `log` is called from the thread that runs the simulator, one whole line
  // at a time; `flush`, when given, after each round of the loop that logged.
  Simulator(SimulatorOptions options, Log log, std::function<void()> flush = nullptr);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Loads the expected package, makes the --out folders and starts listening.
  // False with `error` (and the system's reason) when it cannot.
  bool Start(std::string& error);
  // Serves sessions until Stop or until the session count is reached, then
  // until the sessions in flight have ended.
  void Run();
  // Any thread, a signal handler too.
  void Stop() { stop_ = true; }
  // The flag Stop raises, for an interrupt handler to raise.
  std::atomic<bool>& StopFlag() { return stop_; }

 private:
  struct Listener;
  // Takes one waiting connection from each listener that has one; false
  // when the system gives no more (said once).
  bool AcceptRound(unsigned& served);

  SimulatorOptions options_;
  Log log_;
  std::function<void()> flush_;
  bool logged_ = false;  // a line since the last flush
  std::shared_ptr<UpdateJob> expected_;
  EventLoop loop_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<Listener*> ready_;  // listeners with a connection waiting
  std::vector<std::unique_ptr<DeviceSession>> sessions_;
  bool acceptFailing_ = false;
  std::atomic<bool> stop_{false};
};

}  // namespace devsim
