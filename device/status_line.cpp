/*
 * Keeps the process's one status text in a single state behind a mutex. A plain write stores its
 * text at once, while a transfer write normally stores just two counts and marks them pending,
 * leaving the formatting to the next read. The last write wins, because each write settles the
 * pending mark.
 */
#include "device/status_line.h"

#include <cstdio>
#include <cstring>
#include <mutex>

const char kProgrammingStatus[] = "Programing ....";

void FormatTransferStatus(std::uint32_t sent, std::uint32_t length, char (&out)[kStatusLineSize]) {
  std::snprintf(out, sizeof out, "Transfer.. [%10lu/%10lu]", static_cast<unsigned long>(sent),
                static_cast<unsigned long>(length));
}

namespace StatusLine {
namespace {

struct State {
  std::mutex lock;
  char text[kStatusLineSize] = {};
  // A transfer's counts not yet formatted into `text`.
  bool countsPending = false;
  std::uint32_t sent = 0, length = 0;
  std::function<void(const char*)> observer;
};

State& TheState() {
  static State state;
  return state;
}

}  // namespace

void Write(const char* text) {
  State& s = TheState();
  std::lock_guard<std::mutex> hold(s.lock);
  std::strncpy(s.text, text, kStatusLineSize - 1);
  s.text[kStatusLineSize - 1] = '\0';
  // Drops the counts of an earlier transfer write; left pending, they would replace this newer
  // text at the next read.
  s.countsPending = false;
  if (s.observer) s.observer(s.text);
}

void WriteTransfer(std::uint32_t sent, std::uint32_t length) {
  State& s = TheState();
  std::lock_guard<std::mutex> hold(s.lock);
  s.sent = sent;
  s.length = length;
  s.countsPending = true;
  // The observer runs with the non-recursive mutex held, so calling back into this namespace from
  // it would deadlock.
  if (s.observer) {
    FormatTransferStatus(sent, length, s.text);
    s.countsPending = false;
    s.observer(s.text);
  }
}

void Read(char (&out)[kStatusLineSize]) {
  State& s = TheState();
  std::lock_guard<std::mutex> hold(s.lock);
  if (s.countsPending) {
    FormatTransferStatus(s.sent, s.length, s.text);
    s.countsPending = false;
  }
  std::memcpy(out, s.text, kStatusLineSize);
}

void SetObserverForTests(std::function<void(const char*)> observer) {
  State& s = TheState();
  std::lock_guard<std::mutex> hold(s.lock);
  s.observer = std::move(observer);
}

}  // namespace StatusLine
