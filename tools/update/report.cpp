#include "report.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <random>
#include <cstdio>

#include "platform/system.h"
#include "record.h"

namespace update {
namespace {

using Clock = std::chrono::steady_clock;

// At the end, standard output gets this long to take more of what is
// queued; a reader that takes nothing for so long is taken to be gone.
constexpr auto kReaderGrace = std::chrono::seconds(2);
// What a reason for lost output may hold.
constexpr std::size_t kReasonRoom = 512;
// More than this waiting for standard output: the reader is not reading.
constexpr std::size_t kMostQueued = 16u << 20;

const char kLineUpAndErase[] = "\x1b[1A\x1b[2K";

}  // namespace

std::string UtcTimestamp() {
  using namespace std::chrono;
  return UtcTimestamp(time_point_cast<milliseconds>(system_clock::now()).time_since_epoch().count());
}

std::string UtcTimestamp(long long unixMilliseconds) {
  long long days = unixMilliseconds / 86400000, rest = unixMilliseconds % 86400000;
  if (rest < 0) rest += 86400000, --days;
  // The civil date of a day count (days since 1970-01-01), proleptic Gregorian.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long dayOfEra = days - era * 146097;
  const long long yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const long long dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const long long monthIndex = (5 * dayOfYear + 2) / 153;
  const long long day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const long long month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  const long long year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  char text[160];  // room for any long long in each field, as the compiler counts
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ", year, month, day,
                rest / 3600000, rest / 60000 % 60, rest / 1000 % 60, rest % 1000);
  return text;
}

std::string NewRunName() {
  std::random_device source;
  const unsigned long long high = source(), low = source();
  char text[24];
  std::snprintf(text, sizeof text, "%08llx%08llx", high & 0xFFFFFFFFull, low & 0xFFFFFFFFull);
  return text;
}

Reporter::Reporter(const Settings& settings, std::unique_ptr<platform::AppendingFile> log)
    : settings_(settings),
      redraws_(settings.terminal.terminal && settings.terminal.canMoveCursor && !settings.json && !settings.quiet),
      log_(std::move(log)) {
  // Room kept for the reasons, so that saying what was lost never asks for
  // memory (it may be what ran out).
  outputLost_.reserve(kReasonRoom);
  logLost_.reserve(kReasonRoom);
  if (settings_.outputClosed && !settings_.quiet) Keep(outputLost_, "standard output is closed");
}

Reporter::~Reporter() {
  if (display_.joinable()) {
    displayEnded_ = true;
    display_.join();
  }
  if (writer_.joinable()) writer_.detach();
}

void Reporter::Start() {
  try {
    writer_ = std::thread([this] { WriterLoop(); });
    threaded_ = true;
  } catch (const std::exception&) {
    threaded_ = false;  // no thread or no memory for one: written by whoever reports, one at a time
  }
}

void Reporter::Keep(std::string& lost, const char* what, const std::string& detail) {
  if (!lost.empty()) return;
  const std::size_t room = lost.capacity();
  lost.append(what, std::min(std::strlen(what), room));
  if (!detail.empty() && lost.size() + 2 + detail.size() <= room) lost.append(": ").append(detail);
}

void Reporter::MarkOutputLost(const char* what, const std::string& detail) {
  Keep(outputLost_, what, detail);
  queued_.clear();
  queuedBytes_ = 0;
  frameDue_ = false;
}

void Reporter::Event(JsonObject event, const std::string& line) {
  std::string unused;
  Write(std::move(event), line, false, unused);
}

bool Reporter::Recorded(JsonObject event, const std::string& line, bool sync, std::string& error) {
  return Write(std::move(event), line, sync, error);
}

void Reporter::Note(const std::string& line) {
  if (settings_.json || settings_.quiet || line.empty()) return;
  std::unique_lock<std::mutex> hold(lock_);
  try {
    Queue(line + "\n", hold);
  } catch (const std::exception&) {
    MarkOutputLost("out of memory: a line could not be written");
  }
}

bool Reporter::Write(JsonObject event, const std::string& line, bool sync, std::string& error) {
  std::string json, firstLine;
  try {
    event.Text("time", UtcTimestamp());
    if (!settings_.run.empty()) event.Text("run", settings_.run);
    json = event.Render() + "\n";
    // The run's first line (its package event) starts again any file a rotation makes under the run.
    if (log_ && !firstLogged_) firstLine = event.Flag(record::field::kContinued, true).Render() + "\n";
  } catch (const std::exception&) {
    // Out of memory: the line is lost from both, and the exit status says so.
    std::lock_guard<std::mutex> hold(lock_);
    if (!settings_.quiet) Keep(outputLost_, "out of memory: an event could not be written");
    if (log_) Keep(logLost_, "out of memory: an event could not be written");
    error = "out of memory";
    return !log_;
  }
  std::unique_lock<std::mutex> hold(lock_);
  bool recorded = true;
  if (log_) {
    if (!firstLogged_ && !firstLine.empty()) {
      log_->SetFirstLine(firstLine);
      firstLogged_ = true;
    }
    std::string reason;
    recorded = log_->AppendWhole(json, reason) && (!sync || log_->Sync(reason));
    if (!recorded) {
      Keep(logLost_, "cannot write", reason);
      error = reason;
    }
  }
  try {
    std::string text;
    if (settings_.json) text = json;
    else if (!settings_.quiet && !line.empty()) text = line + "\n";
    if (!text.empty()) Queue(std::move(text), hold);
  } catch (const std::exception&) {
    MarkOutputLost("out of memory: a line could not be written");
  }
  return recorded;
}

void Reporter::Queue(std::string text, std::unique_lock<std::mutex>& hold) {
  if (!outputLost_.empty()) return;
  const std::size_t size = text.size();
  queued_.push_back(std::move(text));
  queuedBytes_ += size;
  if (queuedBytes_ > kMostQueued) {
    MarkOutputLost("standard output was not read (more than 16 MiB waiting)");
    return;
  }
  if (threaded_) changed_.notify_all();
  else if (!writing_) WriteQueued(hold);
}

void Reporter::Progress(std::vector<std::string> lines) {
  if (!redraws_) return;
  std::unique_lock<std::mutex> hold(lock_);
  // A redraw is only ever replaced: one that cannot be had is just not shown.
  if (!outputLost_.empty()) return;
  if (lines.empty() && frame_.empty() && drawn_ == 0) return;
  frame_ = std::move(lines);
  frameDue_ = true;
  if (threaded_) changed_.notify_all();
  else if (!writing_) WriteQueued(hold);
}

void Reporter::StartDisplay(std::function<std::vector<std::string>()> frame) {
  if (!redraws_) return;
  try {
    display_ = std::thread([this, frame = std::move(frame)] {
      while (!displayEnded_) {
        try {
          Progress(frame());
        } catch (const std::exception&) {
          // Out of memory: this redraw is not shown, the devices go on.
        }
        platform::SleepMilliseconds(100);
      }
    });
  } catch (const std::exception&) {
    // No thread (or memory) for the display: the devices' lines still come as they end.
  }
}

void Reporter::StopDisplay() {
  displayEnded_ = true;
  if (display_.joinable()) display_.join();
  Progress({});
}

bool Reporter::WriteQueued(std::unique_lock<std::mutex>& hold) {
  while (outputLost_.empty() && (!queued_.empty() || frameDue_)) {
    std::string text;
    try {
      // The redraw goes, the lines come, and the redraw follows them again.
      for (std::size_t i = 0; i < drawn_; ++i) text += kLineUpAndErase;
      for (std::string& line : queued_) text += line;
      for (const std::string& line : frame_) text += line + "\n";
    } catch (const std::exception&) {
      MarkOutputLost("out of memory: the output could not be written");
      break;
    }
    queued_.clear();
    queuedBytes_ = 0;
    drawn_ = frame_.size();
    frameDue_ = false;
    writing_ = true;
    hold.unlock();
    std::string reason;
    const bool ok = platform::WriteStandardOutput(text.data(), text.size(), reason);
    hold.lock();
    writing_ = false;
    if (ok) written_ += text.size();
    else MarkOutputLost("cannot write standard output", reason);
    changed_.notify_all();
  }
  return outputLost_.empty();
}

void Reporter::WriterLoop() {
  std::unique_lock<std::mutex> hold(lock_, std::defer_lock);
  try {
    hold.lock();
    for (;;) {
      changed_.wait(hold, [this] { return ending_ || !queued_.empty() || frameDue_; });
      if (!WriteQueued(hold)) return;
      if (ending_ && queued_.empty() && !frameDue_) return;
    }
  } catch (...) {
    // Nothing may end the process from this thread: the output is lost, the run goes on.
    if (!hold.owns_lock()) hold.lock();
    MarkOutputLost("the output could not be written");
    changed_.notify_all();
  }
}

void Reporter::Finish() {
  std::unique_lock<std::mutex> hold(lock_);
  ending_ = true;
  changed_.notify_all();
  if (!threaded_) {
    if (!writing_) WriteQueued(hold);
  } else {
    std::uint64_t seen = written_;
    Clock::time_point lastTaken = Clock::now();
    while (outputLost_.empty() && (writing_ || !queued_.empty() || frameDue_)) {
      changed_.wait_for(hold, std::chrono::milliseconds(50));
      if (written_ != seen) {
        seen = written_;
        lastTaken = Clock::now();
      } else if (Clock::now() - lastTaken > kReaderGrace) {
        MarkOutputLost("standard output took nothing for 2 s: the reader stopped reading");
      }
    }
  }
  const bool blocked = writing_;
  hold.unlock();
  if (writer_.joinable()) {
    // A writer stuck in a write to a reader that never reads again is left
    // to the end of the process.
    if (blocked) {
      writer_.detach();
      abandoned_ = true;
    } else {
      writer_.join();
    }
  }
  hold.lock();
  if (log_) {
    std::string reason;
    if (!log_->Close(reason)) Keep(logLost_, "cannot write", reason);
    log_.reset();
  }
}

std::string Reporter::OutputLost() const {
  std::lock_guard<std::mutex> hold(lock_);
  return outputLost_;
}

std::string Reporter::LogLost() const {
  std::lock_guard<std::mutex> hold(lock_);
  return logLost_;
}

}  // namespace update
