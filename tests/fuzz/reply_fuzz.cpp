// Feeds arbitrary device bytes to the reply reader, the first reply in raw
// mode, then line mode until the bytes run out or a read fails, and reads
// the same bytes with a plain reference of what a reply line is, written
// here from the protocol's own words: every answer must agree (whether the
// line was read, how many bytes it took, what the buffer holds, which
// awaited reply it begins with); a disagreement is a finding.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "device/protocol.h"
#include "device/reply_reader.h"

namespace {

struct FuzzBytes final : ByteSource {
  const std::uint8_t* data;
  std::size_t size, taken = 0;
  bool ReceiveByte(char* into) override {
    if (taken == size) return false;
    *into = static_cast<char>(data[taken++]);
    return true;
  }
};

// One receive call per byte, each byte stored into the buffer from its
// start; then the receive error, then the mode's terminators, then the count:
// 32 positions used without a line end fail at once. Raw: every byte stored,
// LF ends the line (stored too). Line: CR stored as a zero byte (it uses its
// position); LF ends the line; a zero byte ends it unless it is the line's
// first byte, then it is dropped and uses no position; any other byte stored.
bool PlainReply(unsigned char (&buffer)[kReplyLineSize], bool raw, const std::uint8_t* data, std::size_t size,
                std::size_t& at) {
  std::size_t used = 0;
  for (;;) {
    if (at == size) return false;
    const unsigned char byte = data[at++];
    buffer[used] = byte;
    if (raw) {
      ++used;
      if (byte == '\n') return true;
    } else if (byte == '\r') {
      buffer[used++] = 0;
    } else if (byte == '\n') {
      return true;
    } else if (byte == 0) {
      if (used > 0) return true;
    } else {
      ++used;
    }
    if (used == kReplyLineSize) return false;
  }
}

void Expect(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzBytes in;
  in.data = data;
  in.size = size;
  ReplyBuffer buffer;
  unsigned char plain[kReplyLineSize] = {};
  std::size_t plainAt = 0;
  ReplyMode mode = ReplyMode::Raw;
  for (;;) {
    const bool ok = ReadReply(buffer, mode, in);
    const bool plainOk = PlainReply(plain, mode == ReplyMode::Raw, data, size, plainAt);
    Expect(ok == plainOk && in.taken == plainAt);
    Expect(std::memcmp(buffer.bytes, plain, kReplyLineSize) == 0);
    if (!ok) break;
    // A reply matches when it begins with the awaited text, compared over that text's length.
    for (const char* awaited : {Reply::kStartOk, Reply::kFileOk, Reply::kWriteStart, Reply::kWriteOk})
      Expect(ReplyBegins(buffer, awaited) == (std::memcmp(plain, awaited, std::strlen(awaited)) == 0));
    mode = ReplyMode::Line;
  }
  return 0;
}
