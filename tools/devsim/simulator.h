// The serving side of the device simulator: it listens on one address or a
// whole range of them, each its own simulated device (device.h), serves every
// connection on a thread of its own so that a slow or silent client delays
// no other, and stops within a fraction of a second when told to.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "device.h"
#include "package/update_job.h"

using Address = std::array<std::uint8_t, 4>;

struct SimulatorOptions {
  std::vector<Address> addresses;  // empty: 127.0.0.1
  std::uint16_t port = 35600;
  bool anyAddress = false;
  std::string expectPackage;  // empty: data ends after a quiet time
  unsigned sessions = 0;      // 0: until stopped
  bool refuse = false;
  DeviceBehaviour device;
};

extern const char kSimulatorHelp[];

// Parses the command line (without the program name). False with `error` on bad usage;
// `help` is set when --help was asked for.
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
  struct RunningSession;
  bool Stopping() const { return stop_; }
  void Reap(bool all);

  SimulatorOptions options_;
  Log log_;
  std::shared_ptr<UpdateJob> expected_;
  std::vector<std::unique_ptr<Listener>> listeners_;
  std::vector<std::unique_ptr<RunningSession>> sessions_;
  std::atomic<bool> stop_{false};
};
