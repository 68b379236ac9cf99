// The one status text of the process: written by the update command and the
// worker, read by the progress window on every tick. Every write replaces the
// whole text and every read copies the whole text, under one lock, so that a
// reader never sees half a line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "device/session.h"

constexpr std::size_t kStatusLineSize = 256;

namespace StatusLine {

// Any thread. Texts longer than 255 characters are cut.
void Write(const char* text);
// Any thread. Keeps the counts of a transfer; the text "Transfer.. [sent/length]"
// is formatted only when it is read, since a reader sees at most five a second.
void WriteTransfer(std::uint32_t sent, std::uint32_t length);
// Any thread. `out` receives the whole current text, terminated.
void Read(char (&out)[kStatusLineSize]);

// Tests only: called with every text written, under the lock, in write order.
void SetObserverForTests(std::function<void(const char*)> observer);

}  // namespace StatusLine

// The session's transfer texts, exactly as the progress window shows them.
void FormatTransferStatus(std::uint32_t sent, std::uint32_t length, char (&out)[kStatusLineSize]);
extern const char kProgrammingStatus[];

// The window's progress: the session's texts written into the status line.
class StatusLineProgress final : public ProgressSink {
 public:
  void Transferred(std::uint32_t sent, std::uint32_t length) override { StatusLine::WriteTransfer(sent, length); }
  void Programming() override { StatusLine::Write(kProgrammingStatus); }
};
