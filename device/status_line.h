// The one status text of the process: written by the update command and the
// worker, read by the progress window on every tick. Every write replaces the
// whole text and every read copies the whole text, under one lock, so that a
// reader never sees half a line.
#pragma once

#include <cstddef>
#include <functional>

constexpr std::size_t kStatusLineSize = 256;

namespace StatusLine {

// Any thread. Texts longer than 255 characters are cut.
void Write(const char* text);
// Any thread. `out` receives the whole current text, terminated.
void Read(char (&out)[kStatusLineSize]);

// Tests only: called with every text written, under the lock, in write order.
void SetObserverForTests(std::function<void(const char*)> observer);

}  // namespace StatusLine
