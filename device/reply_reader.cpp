#include "device/reply_reader.h"

#include <cstring>

ReplyLine::Fed ReplyLine::Feed(char byte) {
  // Stored where the next position is, whatever it is, as a receive into the buffer would.
  char* position = buffer_->bytes + used_;
  *position = byte;
  if (mode_ == ReplyMode::Raw) {
    ++used_;
    if (byte == '\n') return Fed::Ended;
  } else if (byte == '\r') {
    *position = '\0';  // ends the text the comparison sees
    ++used_;
  } else if (byte == '\n') {
    return Fed::Ended;
  } else if (byte == '\0') {
    if (used_ == 0) return Fed::More;  // ahead of the line: dropped, uses no position
    return Fed::Ended;
  } else {
    ++used_;
  }
  return used_ == kReplyLineSize ? Fed::Overflow : Fed::More;
}

bool ReadReply(ReplyBuffer& buffer, ReplyMode mode, ByteSource& source) {
  ReplyLine line(buffer, mode);
  for (;;) {
    char byte;
    if (!source.ReceiveByte(&byte)) return false;
    switch (line.Feed(byte)) {
      case ReplyLine::Fed::More: break;
      case ReplyLine::Fed::Ended: return true;
      case ReplyLine::Fed::Overflow: return false;
    }
  }
}

bool ReplyBegins(const ReplyBuffer& buffer, const char* awaited) {
  return std::strncmp(buffer.bytes, awaited, std::strlen(awaited)) == 0;
}
