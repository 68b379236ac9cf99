// One component written into the device over one TCP connection:
// OpenConnection, then RunSession, which always closes the connection.
#pragma once

#include <cstdint>

#include "package/update_job.h"

constexpr std::uint16_t kDevicePort = 35600;

// How long the session waits for each reply line. A real device answers
// "WRITE OK" only when it has programmed the image into flash, which for a
// large FPGA image takes minutes; ten minutes is well beyond that, and still
// ends a session with a device that has gone silent.
constexpr int kReplyWaitMilliseconds = 10 * 60 * 1000;

// UpdateOutcome values of a session.
namespace Outcome {
constexpr int kWritten = 0;
constexpr int kSocketCreateFailed = 2;
constexpr int kConnectFailed = 3;
constexpr int kCommandSendFailed = 4;
constexpr int kDataSendFailed = 5;
constexpr int kNotConfirmed = 6;
constexpr int kReceiveFailed = 7;
constexpr int kRefused = 8;  // "FILE OK" missing, or the phase names no component
}  // namespace Outcome

// Answered by the main window's controls; called from the worker thread.
class SessionQueries {
 public:
  virtual ~SessionQueries() = default;
  // The address field's four octets, first box first; a blank box is 0.
  virtual void GetAddress(std::uint8_t octets[4]) = 0;
  virtual bool IsSafebootChecked() = 0;
};

struct SessionOptions {
  int replyWaitMilliseconds = kReplyWaitMilliseconds;
};

// 0, 2 or 3. On 0 the connected socket is job.connection.
int OpenConnection(UpdateJob& job, SessionQueries& queries);

// 0, 4, 5, 6, 7 or 8. Needs job.payload viewing the component and job.phase
// set to its slot index + 1; leaves job.phase raised by 10 under Safeboot.
int RunSession(UpdateJob& job, SessionQueries& queries, const SessionOptions& options = {});

// The command text for a phase, or null when the phase names no component.
const char* CommandForPhase(std::int32_t phase);
