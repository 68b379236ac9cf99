// Reading the device's reply lines a byte at a time, by the line rules of
// each mode: one reader for bytes received one by one (the window's
// session, which takes nothing after a line's end from the connection) and
// for bytes read in blocks (the fleet's), which it is handed one by one.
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

// One reply line taken a byte at a time into its session's buffer.
class ReplyLine {
 public:
  enum class Fed {
    More,      // the line goes on
    Ended,     // the line is whole
    Overflow,  // 32 positions used without a line end: the read fails
  };
  ReplyLine(ReplyBuffer& buffer, ReplyMode mode) : buffer_(&buffer), mode_(mode) {}
  Fed Feed(char byte);

 private:
  ReplyBuffer* buffer_;
  ReplyMode mode_;
  std::size_t used_ = 0;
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
