// UpdateOutcome: the result of one session and of a whole run, every value
// named once here, and the message each one shows.
#pragma once

namespace Outcome {
constexpr int kWritten = 0;
constexpr int kSocketCreateFailed = 2;
constexpr int kConnectFailed = 3;
constexpr int kCommandSendFailed = 4;
constexpr int kDataSendFailed = 5;
constexpr int kNotConfirmed = 6;  // "VER UP START OK", "WRITE START" or "WRITE OK" missing
constexpr int kReceiveFailed = 7;
constexpr int kRefused = 8;       // "FILE OK" missing, or the phase names no component
// No component was written at all; outside 0 to 8.
constexpr int kNothingSent = -1;
}  // namespace Outcome

enum class OutcomeIcon { Information, Exclamation };

struct OutcomeMessage {
  const char* text;
  OutcomeIcon icon;
};

// The message box of an outcome; "unknown error" for every value without its own.
OutcomeMessage MessageForOutcome(int outcome);
