/*
 * Collects one reply line into the session's buffer and compares its beginning with an awaited
 * text.
 */
#include "device/reply_reader.h"

#include <cstring>

bool ReadReply(ReplyBuffer& buffer, ReplyMode mode, ByteSource& source) {
  std::size_t used = 0;
  for (;;) {
    char* position = buffer.bytes + used;
    if (!source.ReceiveByte(position)) return false;
    const char byte = *position;
    if (mode == ReplyMode::Raw) {
      ++used;
      if (byte == '\n') return true;
    } else if (byte == '\r') {
      *position = '\0';  // ends the text the comparison sees
      ++used;
    } else if (byte == '\n') {
      return true;
    } else if (byte == '\0') {
      if (used == 0) continue;  // ahead of the line: dropped, uses no position
      return true;
    } else {
      ++used;
    }
    // A stored CR takes a position too: in Line mode, 31 characters and a CR fail before their LF
    // is read.
    if (used == kReplyLineSize) return false;
  }
}

bool ReplyBegins(const ReplyBuffer& buffer, const char* awaited) {
  return std::strncmp(buffer.bytes, awaited, std::strlen(awaited)) == 0;
}
