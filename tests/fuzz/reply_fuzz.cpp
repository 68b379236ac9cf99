// Feeds arbitrary device bytes to the reply reader: the first reply in raw
// mode, then line mode until the bytes run out or a read fails.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "device/protocol.h"
#include "device/reply_reader.h"

namespace {

struct FuzzBytes final : ByteSource {
  const std::uint8_t* data;
  std::size_t size, taken = 0, lineStart = 0;
  bool ReceiveByte(char* into) override {
    if (taken == size) return false;
    *into = static_cast<char>(data[taken++]);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzBytes in;
  in.data = data;
  in.size = size;
  ReplyBuffer buffer;
  ReplyMode mode = ReplyMode::Raw;
  for (;;) {
    const std::size_t before = in.taken;
    const bool ok = ReadReply(buffer, mode, in);
    // A line never takes more than 32 positions, whatever zero bytes precede it in line mode.
    std::size_t taken = in.taken - before, skipped = 0;
    if (mode == ReplyMode::Line)
      while (skipped < taken && data[before + skipped] == 0) ++skipped;
    if (taken - skipped > kReplyLineSize) __builtin_trap();
    if (!ok) break;
    for (const char* awaited : {Reply::kStartOk, Reply::kFileOk, Reply::kWriteStart, Reply::kWriteOk})
      (void)ReplyBegins(buffer, awaited);
    mode = ReplyMode::Line;
  }
  return 0;
}
