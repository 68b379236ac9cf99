// Writing one loaded package to many devices at once, each exactly as the
// window writes it (the same update run and sessions), sharing the package's
// buffers. The front end (main.cpp) watches the devices' progress and results.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device/update_run.h"

using DeviceAddress = std::array<std::uint8_t, 4>;

// One device's run, as the front end sees it; the worker writes it under `lock`.
struct DeviceRun {
  DeviceAddress address{};
  std::string name;  // "A.B.C.D"

  mutable std::mutex lock;
  enum class State { Waiting, Running, Done, NotStarted } state = State::Waiting;
  int slot = -1;  // the component in flight
  std::uint32_t sent = 0, length = 0;
  bool programming = false;
  StatusMark marks[kSlotCount] = {StatusMark::Absent, StatusMark::Absent, StatusMark::Absent};
  std::uint64_t bytes = 0;  // component bytes the device took in all
  std::uint32_t slotSent[kSlotCount] = {0, 0, 0};
  bool anySent = false;  // a byte (a command line at least) went to the device
  int outcome = Outcome::kNothingSent;
  bool interrupted = false;
  std::string message;  // the window's message, or what the interrupt left
  std::string reason;   // what the system or the device did, beyond the message (may be empty)
  std::chrono::steady_clock::time_point started, ended;

  double Seconds() const;
};

struct FleetOptions {
  unsigned parallel = 16;
  unsigned stopAfter = 0;  // 0: never stop starting devices
  bool safeboot = false;
  SessionOptions session;  // the stall and connect limits
};

struct FleetResult {
  unsigned workers = 0;     // devices written at once, at most
  std::string threadError;  // why fewer than asked could be had (empty: none)
};

// Runs every device of `devices` (at most `parallel` at once) until all are
// done, `stop` is raised, or `stopAfter` of them have failed; the devices
// not started then are NotStarted. `changed` is called (from any thread)
// whenever a device starts or ends. When the system gives fewer threads
// than asked, fewer devices are written at once (none is lost).
FleetResult RunFleet(const UpdateJob& package, std::vector<DeviceRun>& devices, const FleetOptions& options,
                     const std::atomic<bool>& stop, const std::function<void(DeviceRun&)>& changed);
