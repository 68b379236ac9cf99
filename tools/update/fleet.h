// Writing one loaded package to many devices at once, each exactly as the
// window writes it (the same update run and session rules), sharing the
// package's buffers, every device driven from one event loop on the calling
// thread. The front end (run.cpp) watches the devices' progress and results.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "device/update_run.h"

namespace update {

using DeviceAddress = std::array<std::uint8_t, 4>;

// One device's run, as the front end sees it; the fleet's loop writes it
// under `lock` (the display reads it from a thread of its own).
struct DeviceRun {
  DeviceAddress address{};
  std::string name;  // "A.B.C.D"

  mutable std::mutex lock;
  // Retrying: an attempt ended in a failure that is tried again after `retryInSeconds`.
  enum class State { Waiting, Running, Retrying, Done, NotStarted } state = State::Waiting;
  unsigned attempt = 0;  // 1 for the first, counted as each attempt starts
  double retryInSeconds = 0;
  int slot = -1;  // the component in flight
  std::uint32_t sent = 0, length = 0;
  bool programming = false;
  StatusMark marks[kSlotCount] = {StatusMark::Absent, StatusMark::Absent, StatusMark::Absent};
  std::uint64_t bytes = 0;  // component bytes the device took in all
  std::uint32_t slotSent[kSlotCount] = {0, 0, 0};
  bool anySent = false;  // a byte (a command line at least) went to the device
  // The device took a command and did not refuse it: it may have changed.
  bool reached = false;
  // Its retry never came (an interrupt in the wait, or a log that could
  // not take its start): its last attempt is its result.
  bool retryCancelled = false;
  int outcome = Outcome::kNothingSent;
  bool interrupted = false;
  std::string message;  // the window's message, or what the interrupt left
  std::string reason;   // what the system or the device did, beyond the message (may be empty)
  std::chrono::steady_clock::time_point started, ended;

  double Seconds() const;
};

// How the fleet is written; each default stated here once (the command
// line binds these fields directly).
struct FleetOptions {
  unsigned parallel = 16;
  // Connections being made at once, at most: a site's network sees no more
  // handshakes than that in flight, however many devices are written.
  unsigned connects = 64;
  unsigned stopAfter = 0;  // 0: never stop starting devices
  bool safeboot = false;
  // The stall limit: the longest wait for a whole reply line, or for a device to take any byte of a send.
  double replyWaitSeconds = kReplyWaitMilliseconds / 1000.0;
  // The longest wait for a device to accept the connection; 0: kConnectWaitSeconds, or the stall limit when shorter.
  double connectWaitSeconds = 0;
  // Attempts after the first for a device that failed: by default only one
  // that reached nothing (no command went out, or the device refused it).
  unsigned retries = 0;
  double retryWaitSeconds = 5;  // before the first retry; doubled for each further one, at most kRetryWaitMost
  bool retryAny = false;
  // Above 0 or 0: once `minAttempted` devices have ended and more than this
  // share of them (percent) failed, no further device starts.
  double maxFailedPercent = -1;
  unsigned minAttempted = 10;
};

// The default wait for a device to accept the connection.
constexpr double kConnectWaitSeconds = 30;
constexpr double kRetryWaitMost = 300;
// The most data bytes one send hands to the socket: many devices share few
// cores, so fewer, larger sends (the same bytes in the same order).
constexpr std::uint32_t kFleetSendBytes = 64u << 10;

// The sessions' limits of `options`, in the session's own units.
SessionOptions SessionOptionsOf(const FleetOptions& options);

// Why devices were left not started.
enum class StopReason { kNone, kStopAfter, kFailureThreshold, kLogLost };

// The rule's name in the record and the reports ("stop after", "failure
// threshold", "log cannot be written"); empty for kNone.
const char* StopReasonName(StopReason reason);

struct FleetResult {
  StopReason stoppedBy = StopReason::kNone;
  // Why no device could be written (the system gave no way to wait for
  // sockets; every device is then not started); empty: none.
  std::string loopError;
};

// Whether a failed attempt is tried again under `options`: by default only
// one that reached nothing (`reached` false: nothing could have changed the
// device), whatever its outcome.
bool Retried(int outcome, bool reached, const FleetOptions& options);

// The wait before attempt `attempt + 1`: the first wait doubled for each
// attempt after the first, `jitter` (0.75 to 1.25) times, at most kRetryWaitMost.
double RetryWait(const FleetOptions& options, unsigned attempt, double jitter);

// Runs every device of `devices` (at most `parallel` at once, and at most
// `connects` of them connecting) until all are done, `stop` is raised, or a
// rule stops further devices (`stopAfter` failed, the failure threshold);
// the devices not started then are NotStarted. On `stop` every session in
// flight ends at once, with a reset. A device that fails is tried again as
// `options` say, while others go on. `changed` is called whenever a device's
// attempt starts or ends, on the calling thread, which runs every device
// from one event loop. At a start (state Running) it is called before any
// byte goes to the device, and says whether the start is recorded: when it
// is not, the device is not written, and no further device or retry starts
// (kLogLost) while those in flight go on to their end.
FleetResult RunFleet(const UpdateJob& package, const std::vector<DeviceRun*>& devices, const FleetOptions& options,
                     const std::atomic<bool>& stop, const std::function<bool(DeviceRun&)>& changed);

}  // namespace update
