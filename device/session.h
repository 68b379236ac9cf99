// One component written into the device over one TCP connection:
// OpenConnection, then RunSession, which always closes the connection.
#pragma once

#include <atomic>
#include <cstdint>

#include "device/outcome.h"
#include "device/protocol.h"
#include "package/update_job.h"

// How long the session waits for each reply line. A real device answers
// "WRITE OK" only when it has programmed the image into flash, which for a
// large FPGA image takes minutes; ten minutes is well beyond that, and still
// ends a session with a device that has gone silent.
constexpr int kReplyWaitMilliseconds = 10 * 60 * 1000;

// Answered from what the main window's address field and Safeboot box held
// when UPDATE was pressed (or from a tool's options); called from the thread
// that runs the session.
class SessionQueries {
 public:
  virtual ~SessionQueries() = default;
  // The address field's four octets, first box first; a blank box is 0.
  virtual void GetAddress(std::uint8_t octets[4]) = 0;
  virtual bool IsSafebootChecked() = 0;
};

// Where a session's progress goes: the window's status line, or one line of
// a tool's display per device. Called from the thread that runs the session.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  // After each data send: `sent` of the component's `length` bytes are out.
  virtual void Transferred(std::uint32_t sent, std::uint32_t length) = 0;
  // The data is confirmed; the device is programming it.
  virtual void Programming() = 0;
};

// What a session saw besides its outcome, for a tool's report of one device.
struct SessionDetail {
  int systemError = 0;       // the system's code of the socket call that failed; 0: none
  bool timedOut = false;     // the connect or the stall limit ran out
  bool commandSent = false;  // the command line went out: from here on the device may change
  bool commandConfirmed = false;  // the device answered it
  bool commandRefused = false;    // the device answered it NG: it left the device as it was
  bool reset = false;  // the session ended with a reset (any end but WRITE OK once the command went out)
  // When the session ended with a reset: how many of the bytes handed to the
  // system had not left for the device, all of them dropped by the reset
  // (-1: the system cannot tell).
  long long untakenBytes = -1;
};

struct SessionOptions {
  // The stall limit: the longest wait for a whole reply line (bytes skipped
  // ahead of it included), and for the device to take any byte of a send.
  int replyWaitMilliseconds = kReplyWaitMilliseconds;
  // The longest wait for the device to accept the connection; 0: as long as
  // the system lets it (the window's connect).
  int connectWaitMilliseconds = 0;
  // When set and raised (by another thread), every wait of the session ends
  // within a tenth of a second and the session fails as that wait would.
  const std::atomic<bool>* cancel = nullptr;
  // When set, filled in by OpenConnection and RunSession.
  SessionDetail* detail = nullptr;
  // The most data bytes handed to one send: the window's chunk. A tool
  // writing many devices at once may hand more per call; the bytes on the
  // wire and their order are the same.
  std::uint32_t sendChunkBytes = kChunkSize;
};

// 0, 2 or 3. On 0 the connected socket is job.connection.
int OpenConnection(UpdateJob& job, SessionQueries& queries, const SessionOptions& options = {});

// 0, 4, 5, 6, 7 or 8. Needs job.payload viewing the component and job.phase
// set to its slot index + 1; leaves job.phase raised by 10 under Safeboot.
// Closes in order after WRITE OK or when nothing was sent; resets otherwise
// (a failure, the stall limit, the cancel flag), so that nothing queued
// reaches the device after the session ended.
int RunSession(UpdateJob& job, SessionQueries& queries, ProgressSink& progress,
               const SessionOptions& options = {});
