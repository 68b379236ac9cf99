// Reading the device's reply lines, one received byte at a time, so that
// nothing after a line's end is taken from the connection.
#pragma once

#include <cstddef>

constexpr std::size_t kReplyLineSize = 32;

// The reply buffer of one session; it is not cleared between its lines.
struct ReplyBuffer {
  char bytes[kReplyLineSize] = {};
};

enum class ReplyMode {
  Raw,   // the first reply: every byte stored as received; LF ends the line
  Line,  // later replies: CR stored as zero, LF or a zero byte ends the line,
         // zero bytes ahead of a line are skipped
};

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Receives one byte into `into`. False on a receive error, a closed
  // connection or a wait that ran out.
  virtual bool ReceiveByte(char* into) = 0;
};

// False when the source failed or 32 positions filled without a line end.
bool ReadReply(ReplyBuffer& buffer, ReplyMode mode, ByteSource& source);

// True when the reply begins with `awaited`.
bool ReplyBegins(const ReplyBuffer& buffer, const char* awaited);
