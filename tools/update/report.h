// Where tavo-update's events go: JSON lines or lines for a person on
// standard output, JSON lines appended to the log, and on a terminal the
// devices in flight redrawn in place. Standard output is written by a
// thread of its own, so that a reader who stops reading (or goes away) never
// holds a device's session or the interrupt; what could not be written is
// remembered for the exit status.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "json_line.h"
#include "platform/record_file.h"
#include "platform/terminal.h"

namespace update {

// Now, as the record states times: ISO 8601 in UTC, to the millisecond,
// "2026-12-16T10:20:30.123Z".
std::string UtcTimestamp();
// The same of a time in milliseconds since 1970-01-01 (before it too).
std::string UtcTimestamp(long long unixMilliseconds);

// A name for one run, unique among a site's runs: 16 hexadecimal digits.
std::string NewRunName();

class Reporter {
 public:
  struct Settings {
    bool json = false;
    bool quiet = false;
    platform::TerminalInfo terminal;
    bool outputClosed = false;  // standard output was closed when the program started
    std::string run;            // the run's own name, carried by every event
  };
  Reporter(const Settings& settings, std::unique_ptr<platform::AppendingFile> log);
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Starts the writer; without a thread to be had, standard output is written inline.
  void Start();

  // An event, stamped with its time: its JSON line to the log, and to
  // standard output the JSON line (--json) or `line` (when not empty and not
  // quiet). Any thread.
  void Event(JsonObject event, const std::string& line);
  // An event the run must have in the log before it goes on (its first
  // line, a device's start): as Event, and true once its line is in the log
  // (on the disk, when `sync`) or there is no log; false with the reason.
  bool Recorded(JsonObject event, const std::string& line, bool sync, std::string& error);
  // A line for a person alone (no event: neither JSON nor the log).
  void Note(const std::string& line);
  // The lines of the devices in flight, redrawn in place (terminals that can
  // move the cursor only). A redraw not yet written is replaced, never queued.
  void Progress(std::vector<std::string> lines);
  // Redraws what `frame` gives (the devices in flight) at most ten times a
  // second, on a thread of its own, until StopDisplay, which clears it.
  // Nothing on outputs that cannot redraw; without a thread, no redraws (the
  // devices' lines still come as they end).
  void StartDisplay(std::function<std::vector<std::string>()> frame);
  void StopDisplay();
  // Gives standard output the time to take what is queued, as long as it
  // keeps taking it; then ends the writer and closes the log.
  void Finish();

  // True when the writer was left inside a write that never returned: the
  // reporter must then live until the process ends.
  bool abandoned() const { return abandoned_; }
  bool redraws() const { return redraws_; }
  bool json() const { return settings_.json; }
  bool quiet() const { return settings_.quiet; }
  const platform::TerminalInfo& terminal() const { return settings_.terminal; }
  // Empty while every line was written; else what went wrong.
  std::string OutputLost() const;
  std::string LogLost() const;

 private:
  // Writes the event; false (with the reason) when the log did not take it.
  bool Write(JsonObject event, const std::string& line, bool sync, std::string& error);
  // Queues `text` for standard output.
  void Queue(std::string text, std::unique_lock<std::mutex>& hold);
  void WriterLoop();
  // Takes what is queued and writes it; false once standard output failed.
  bool WriteQueued(std::unique_lock<std::mutex>& hold);
  void MarkOutputLost(const char* what, const std::string& detail = std::string());
  // Keeps the first reason for a loss, in the room reserved for it.
  static void Keep(std::string& lost, const char* what, const std::string& detail = std::string());

  const Settings settings_;
  const bool redraws_;
  std::unique_ptr<platform::AppendingFile> log_;
  // The log has its first line (and so its first line after a rotation); read by any thread.
  std::atomic<bool> firstLogged_{false};

  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;  // lines for standard output
  std::size_t queuedBytes_ = 0;
  std::vector<std::string> frame_;  // the redraw to come
  bool frameDue_ = false;
  std::size_t drawn_ = 0;  // lines of the last redraw on the screen
  bool writing_ = false;
  bool ending_ = false;
  std::uint64_t written_ = 0;  // bytes standard output has taken
  std::string outputLost_, logLost_;
  std::thread writer_;
  bool threaded_ = false;
  std::thread display_;
  std::atomic<bool> displayEnded_{false};
  bool abandoned_ = false;
};

}  // namespace update
