#include "record.h"

#include <climits>
#include <cstring>
#include <iterator>
#include <memory>

#include "tools/common/utf8.h"

namespace update {
namespace record {
namespace {

// Arrays and objects nest no deeper than this in a line of ours.
constexpr int kDepthLimit = 32;

// A value of the line, as it stands in it.
struct Value {
  enum class Kind { None, String, Number, True, False, Null, Composite } kind = Kind::None;
  const char* begin = nullptr;  // a string's characters, without the quotes
  const char* end = nullptr;
  bool escaped = false;  // a string holds backslash escapes
};

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A strict reader of one JSON text (RFC 8259): the whole line must be it.
class Parser {
 public:
  Parser(const char* begin, const char* end) : p_(begin), end_(end) {}

  // The line as one object; `member` is given each top-level member.
  template <class Member>
  bool Object(Member member) {
    Blank();
    if (!Take('{')) return false;
    Blank();
    if (Take('}')) return Ended();
    for (;;) {
      Value key, value;
      Blank();
      if (!String(key)) return false;
      Blank();
      if (!Take(':')) return false;
      Blank();
      if (!Any(value, 1)) return false;
      member(key, value);
      Blank();
      if (Take('}')) return Ended();
      if (!Take(',')) return false;
    }
  }

 private:
  bool Ended() {
    Blank();
    return p_ == end_;
  }
  void Blank() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\r' || *p_ == '\n')) ++p_;
  }
  bool Take(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }
  bool Word(const char* word, Value& value, Value::Kind kind) {
    const std::size_t length = std::strlen(word);
    if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) return false;
    p_ += length;
    value.kind = kind;
    return true;
  }

  bool String(Value& value) {
    if (!Take('"')) return false;
    value.kind = Value::Kind::String;
    value.begin = p_;
    value.escaped = false;
    while (p_ < end_) {
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        value.end = p_++;
        return true;
      }
      if (c < 0x20) return false;  // control characters, NUL among them, stand escaped or not at all
      if (c == '\\') {
        value.escaped = true;
        if (++p_ == end_) return false;
        const char e = *p_++;
        if (e == 'u') {
          if (end_ - p_ < 4 || !IsHex(p_[0]) || !IsHex(p_[1]) || !IsHex(p_[2]) || !IsHex(p_[3])) return false;
          p_ += 4;
        } else if (std::strchr("\"\\/bfnrt", e) == nullptr || e == '\0') {
          return false;
        }
      } else if (c >= 0x80) {
        const std::size_t length = Utf8SequenceLength(reinterpret_cast<const unsigned char*>(p_),
                                                      reinterpret_cast<const unsigned char*>(end_));
        if (length == 0) return false;
        p_ += length;
      } else {
        ++p_;
      }
    }
    return false;
  }

  bool Number(Value& value) {
    value.kind = Value::Kind::Number;
    value.begin = p_;
    Take('-');
    if (p_ == end_) return false;
    if (*p_ == '0') {
      ++p_;
    } else if (*p_ >= '1' && *p_ <= '9') {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    } else {
      return false;
    }
    if (Take('.')) {
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    value.end = p_;
    return true;
  }

  bool Any(Value& value, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '"': return String(value);
      case 't': return Word("true", value, Value::Kind::True);
      case 'f': return Word("false", value, Value::Kind::False);
      case 'n': return Word("null", value, Value::Kind::Null);
      case '[':
      case '{': return Composite(value, depth);
      default: return Number(value);
    }
  }

  bool Composite(Value& value, int depth) {
    if (depth > kDepthLimit) return false;
    value.kind = Value::Kind::Composite;
    const bool object = *p_++ == '{';
    const char close = object ? '}' : ']';
    Blank();
    if (Take(close)) return true;
    for (;;) {
      Value inner;
      Blank();
      if (object) {
        if (!String(inner)) return false;
        Blank();
        if (!Take(':')) return false;
        Blank();
      }
      if (!Any(inner, depth + 1)) return false;
      Blank();
      if (Take(close)) return true;
      if (!Take(',')) return false;
    }
  }

  const char* p_;
  const char* end_;
};

unsigned Hex4(const char* p) {
  unsigned value = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return value;
}

// A string value's text (the parser checked its escapes).
std::string Text(const Value& value) {
  if (!value.escaped) return std::string(value.begin, value.end);
  std::string out;
  for (const char* p = value.begin; p < value.end;) {
    if (*p != '\\') {
      out += *p++;
      continue;
    }
    const char e = p[1];
    p += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned code = Hex4(p);
        p += 4;
        if (code >= 0xD800 && code < 0xDC00 && value.end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
          const unsigned low = Hex4(p + 2);
          if (low >= 0xDC00 && low < 0xE000) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            p += 6;
          }
        }
        if (code >= 0xD800 && code < 0xE000) code = 0xFFFD;  // a surrogate alone is no character
        AppendUtf8(out, code);
        break;
      }
      default: out += e;
    }
  }
  return out;
}

// An integer value; false when the number is none (or too large for one).
bool Integer(const Value& value, long long& out) {
  if (value.kind != Value::Kind::Number) return false;
  const char* p = value.begin;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (value.end - p > 12) return false;
  long long n = 0;
  for (; p < value.end; ++p) {
    if (*p < '0' || *p > '9') return false;
    n = n * 10 + (*p - '0');
  }
  out = negative ? -n : n;
  return true;
}

// The fields the reader uses, as one line gives them.
struct Fields {
  Value event, run, time, address, message, writtenRun, writtenTime, outcome, attempt, started, skipped, dryRun;
  Value interrupted, reached;
  Value sha256, commands, version, buildDate, signedBy, user, host;
};

bool IsString(const Value& value) { return value.kind == Value::Kind::String; }

// A run's name as ours are, 16 hexadecimal digits, as one number (runs are many; their names kept small).
bool RunKey(const std::string& run, std::uint64_t& key) {
  if (run.size() != 16) return false;
  key = 0;
  for (char c : run) {
    const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (digit < 0) return false;
    key = key << 4 | static_cast<std::uint64_t>(digit);
  }
  return true;
}

bool Digits(const char* p, int count) {
  for (int i = 0; i < count; ++i)
    if (p[i] < '0' || p[i] > '9') return false;
  return true;
}

int Number2(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// A time as the record states it: "2026-12-17T08:00:01.123Z" (the fraction
// of a second may be left out or longer), UTC.
bool IsTime(const Value& value) {
  if (!IsString(value) || value.escaped) return false;
  const char* p = value.begin;
  const std::size_t size = static_cast<std::size_t>(value.end - value.begin);
  if (size < 20 || !Digits(p, 4) || p[4] != '-' || !Digits(p + 5, 2) || p[7] != '-' || !Digits(p + 8, 2) ||
      p[10] != 'T' || !Digits(p + 11, 2) || p[13] != ':' || !Digits(p + 14, 2) || p[16] != ':' || !Digits(p + 17, 2))
    return false;
  const int month = Number2(p + 5), day = Number2(p + 8);
  if (month < 1 || month > 12 || day < 1 || day > 31 || Number2(p + 11) > 23 || Number2(p + 14) > 59 ||
      Number2(p + 17) > 60)
    return false;
  std::size_t at = 19;
  if (p[at] == '.') {
    const std::size_t digits = ++at;
    while (at < size && p[at] >= '0' && p[at] <= '9') ++at;
    if (at == digits) return false;
  }
  return at + 1 == size && p[at] == 'Z';
}

// A device's address as our writer states it: a dotted IPv4 address, each
// part from 0 to 255 without leading zeros (read for every event: no
// formatting to compare with).
bool IsAddress(const Value& value) {
  if (!IsString(value) || value.escaped) return false;
  const char* p = value.begin;
  for (int part = 0; part < 4; ++part) {
    if (part > 0 && (p == value.end || *p++ != '.')) return false;
    const char* digits = p;
    unsigned number = 0;
    while (p < value.end && *p >= '0' && *p <= '9' && p - digits < 3) number = number * 10 + unsigned(*p++ - '0');
    if (p == digits || number > 255 || (*digits == '0' && p - digits > 1)) return false;
  }
  return p == value.end;
}

bool Is(const Value& value, Value::Kind kind) { return value.kind == kind; }

// The attempt a start or done names: its run and number, and the package of its run.
Attempt AttemptOf(Event& e, const Memory& memory) {
  Attempt attempt;
  attempt.run = std::move(e.run);
  attempt.time = std::move(e.time);
  attempt.number = e.attempt;
  attempt.package = memory.PackageOf(attempt.run);
  return attempt;
}

// Takes the open attempt of `device` that `done` ends: the one of its run and
// number, else (a record that numbers none) the last one of its run. False
// when it ends none (the record holds no start of it).
bool EndOpen(DeviceMemory& device, Attempt& done) {
  auto& open = device.open;
  for (auto it = open.rbegin(); it != open.rend(); ++it)
    if (it->run == done.run && (it->number == done.number || done.number == 0 || it->number == 0)) {
      done.began = it->began;
      open.erase(std::next(it).base());
      return true;
    }
  return false;
}

// A start: an attempt begins, and until its end the device may hold part of it.
void TakeStart(Event& e, Memory& memory) {
  DeviceMemory& device = memory.devices[e.address];
  Attempt attempt = AttemptOf(e, memory);
  attempt.open = true;
  attempt.began = ++memory.places;
  ++device.attempts;
  device.open.push_back(attempt);
  device.last = std::move(attempt);
}

// A done: the attempt's end, a skip, or a device never started.
void TakeDone(Event& e, Memory& memory) {
  // A device never started: nothing reached it, its state is as before.
  if (e.notStarted) return;
  DeviceMemory& device = memory.devices[e.address];
  Attempt attempt = AttemptOf(e, memory);
  attempt.outcome = e.outcome;
  attempt.message = std::move(e.message);
  if (e.skipped) {
    // A skip is no attempt: it found the device written. It says something
    // only where the record holds nothing earlier of the device (an older
    // record gone): then it names the run that wrote it.
    if (e.outcome == 0 && !device.last.Exists() && device.open.empty() && !device.claim.Exists()) {
      device.claim = std::move(attempt);
      if (!e.writtenRun.empty()) device.claim.run = e.writtenRun;
      if (!e.writtenTime.empty()) device.claim.time = e.writtenTime;
    }
    return;
  }
  attempt.interrupted = e.interrupted;
  attempt.reached = e.reached;
  attempt.began = ++memory.places;
  // Older versions ended an attempt twice when an interrupt cut its retry's
  // wait: the second end is the same attempt's.
  const bool again = !device.last.open && attempt.number != 0 && device.last.number == attempt.number &&
                     device.last.run == attempt.run;
  if (again) {
    attempt.began = device.last.began;
  } else {
    if (!EndOpen(device, attempt)) ++device.attempts;
    if (e.outcome != 0) ++device.failures;
  }
  if (attempt.reached) {
    device.lastReaching = attempt;
    if (attempt.began > device.reachingBegan) device.reachingBegan = attempt.began;
  }
  if (e.outcome == 0 && attempt.reached) device.lastSuccess = attempt;
  device.last = std::move(attempt);
}

// A package event: the run's package, shared with every run that wrote the same.
void TakePackage(Event& e, Memory& memory) {
  if (e.dryRun) return;  // a dry run writes nothing
  const RunPackage* shared = nullptr;
  // Runs of one site mostly write the same few packages: the last ones are looked at first.
  for (auto it = memory.packages.rbegin(); it != memory.packages.rend() && shared == nullptr; ++it)
    if (**it == e.package) shared = it->get();
  if (shared == nullptr) {
    memory.packages.push_back(std::make_unique<RunPackage>(std::move(e.package)));
    shared = memory.packages.back().get();
  }
  std::uint64_t key = 0;
  if (RunKey(e.run, key)) memory.runs[key] = shared;
  else memory.otherRuns[e.run] = shared;
}

// The event of a line's fields; false when it is not a whole one.
bool EventOf(const Fields& f, Event& e) {
  const std::string event = Text(f.event);
  using Kind = Event::Kind;
  e.kind = event == kDoneEvent ? Kind::kDone : event == kStartEvent ? Kind::kStart
           : event == kPackageEvent                     ? Kind::kPackage
                                                        : Kind::kOther;
  if (e.kind == Kind::kOther) return true;
  if (!IsString(f.run) || f.run.begin == f.run.end) return false;  // every event names its run
  e.run = Text(f.run);
  if (e.kind == Kind::kPackage) {
    if (!IsString(f.sha256) || !IsString(f.commands)) return false;
    e.dryRun = Is(f.dryRun, Value::Kind::True);
    e.package.sha256 = Text(f.sha256);
    e.package.commands = Text(f.commands);
    e.package.version = IsString(f.version) ? Text(f.version) : "";
    e.package.buildDate = IsString(f.buildDate) ? Text(f.buildDate) : "";
    e.package.signedBy = IsString(f.signedBy) ? Text(f.signedBy) : "";
    e.package.user = IsString(f.user) ? Text(f.user) : "";
    e.package.host = IsString(f.host) ? Text(f.host) : "";
    return true;
  }
  long long number = 0;
  if (!IsTime(f.time) || !IsAddress(f.address)) return false;
  // An outcome past an int's range is none (cut to an int, 4294967296 would read as a success).
  if (e.kind == Kind::kDone && (!Integer(f.outcome, number) || number < INT_MIN || number > INT_MAX)) return false;
  e.outcome = static_cast<int>(number);
  e.time = Text(f.time);
  e.address = Text(f.address);
  if (Integer(f.attempt, number) && number > 0 && number < 1000000) e.attempt = static_cast<unsigned>(number);
  e.message = IsString(f.message) ? Text(f.message) : "";
  e.writtenRun = IsString(f.writtenRun) ? Text(f.writtenRun) : "";
  e.writtenTime = IsTime(f.writtenTime) ? Text(f.writtenTime) : "";
  e.skipped = Is(f.skipped, Value::Kind::True);
  // Only a done can say a device was never started: a start line is an attempt begun.
  e.notStarted = e.kind == Kind::kDone && Is(f.started, Value::Kind::False);
  e.interrupted = Is(f.interrupted, Value::Kind::True);
  // Without the field (an older record), an attempt may have reached the device.
  e.reached = !Is(f.reached, Value::Kind::False);
  return true;
}

}  // namespace

bool RunPackage::operator==(const RunPackage& o) const {
  return sha256 == o.sha256 && commands == o.commands && version == o.version && buildDate == o.buildDate &&
         signedBy == o.signedBy && user == o.user && host == o.host;
}

const RunPackage* Memory::PackageOf(const std::string& run) const {
  std::uint64_t key = 0;
  if (RunKey(run, key)) {
    const auto found = runs.find(key);
    return found == runs.end() ? nullptr : found->second;
  }
  const auto found = otherRuns.find(run);
  return found == otherRuns.end() ? nullptr : found->second;
}

const char* StateName(DeviceState state) {
  switch (state) {
    case DeviceState::kWritten: return "written";
    case DeviceState::kFailed: return "failed";
    case DeviceState::kInterrupted: return "interrupted";
    case DeviceState::kNeverWritten: break;
  }
  return "never written";
}

Verdict VerdictOf(const DeviceMemory& device, bool runHoldsRecord) {
  Verdict verdict;
  verdict.failures = device.failures + (runHoldsRecord ? 0u : static_cast<unsigned>(device.open.size()));
  // The attempt with no end that began last: it decides unless an attempt
  // that reached the device began after it and no run may still be writing it.
  if (!device.open.empty() && (runHoldsRecord || device.open.back().began > device.reachingBegan)) {
    verdict.state = DeviceState::kInterrupted;
    verdict.from = &device.open.back();
    verdict.reached = verdict.mayHoldPartial = true;
    verdict.mayBeWriting = runHoldsRecord;
    return verdict;
  }
  if (device.lastReaching.Exists()) {
    const Attempt& decides = device.lastReaching;
    verdict.from = &decides;
    verdict.reached = true;
    if (decides.outcome == 0 && !decides.interrupted) {
      verdict.state = DeviceState::kWritten;
      verdict.holds = decides.package;
      verdict.heldRun = decides.run;
      verdict.heldTime = decides.time;
    } else {
      verdict.state = decides.interrupted ? DeviceState::kInterrupted : DeviceState::kFailed;
      verdict.mayHoldPartial = true;
    }
    return verdict;
  }
  if (device.last.Exists()) {
    // Attempts that reached nothing: the device is as it was before them.
    verdict.state = device.last.interrupted ? DeviceState::kInterrupted : DeviceState::kFailed;
    verdict.from = &device.last;
    if (!device.claim.Exists()) return verdict;
  }
  if (device.claim.Exists()) {
    verdict.state = DeviceState::kWritten;
    verdict.from = &device.claim;
    verdict.reached = true;
    verdict.holds = device.claim.package;
    verdict.heldRun = device.claim.run;
    verdict.heldTime = device.claim.time;
  }
  return verdict;
}

bool ParseEvent(const char* line, std::size_t size, Event& event) {
  Fields f;
  Parser parser(line, line + size);
  const bool whole = parser.Object([&](const Value& key, const Value& value) {
    using namespace field;
    struct Known {
      const char* name;
      std::size_t size;
      Value Fields::*slot;
    };
#define LW_FIELD(name, slot) \
  { name, sizeof(name) - 1, &Fields::slot }
    static const Known known[] = {
        LW_FIELD(kEvent, event),         LW_FIELD(kRun, run),             LW_FIELD(kTime, time),
        LW_FIELD(kAddress, address),     LW_FIELD(kMessage, message),     LW_FIELD(kWrittenRun, writtenRun),
        LW_FIELD(kWrittenTime, writtenTime), LW_FIELD(kOutcome, outcome), LW_FIELD(kAttempt, attempt),
        LW_FIELD(kStarted, started),     LW_FIELD(kSkipped, skipped),     LW_FIELD(kDryRun, dryRun),
        LW_FIELD(kInterrupted, interrupted), LW_FIELD(kReached, reached), LW_FIELD(kSha256, sha256),
        LW_FIELD(kCommands, commands),   LW_FIELD(kVersion, version),     LW_FIELD(kBuildDate, buildDate),
        LW_FIELD(kSignedBy, signedBy),   LW_FIELD(kUser, user),           LW_FIELD(kHost, host)};
#undef LW_FIELD
    if (key.escaped) return;
    const std::size_t size = static_cast<std::size_t>(key.end - key.begin);
    for (const Known& k : known)
      if (k.size == size && k.name[0] == key.begin[0] && std::memcmp(key.begin, k.name, size) == 0) {
        f.*k.slot = value;
        return;
      }
  });
  if (!whole) return false;
  // A whole object of another kind (no event name) is a good line that says nothing of a device.
  event.kind = Event::Kind::kOther;
  if (!IsString(f.event)) return true;
  return EventOf(f, event);
}

void TakeEvent(Event event, Memory& memory) {
  switch (event.kind) {
    case Event::Kind::kPackage: TakePackage(event, memory); break;
    case Event::Kind::kStart: TakeStart(event, memory); break;
    case Event::Kind::kDone: TakeDone(event, memory); break;
    case Event::Kind::kOther: break;
  }
}

bool TakeLine(const char* line, std::size_t size, Memory& memory) {
  Event event;
  if (!ParseEvent(line, size, event)) return false;
  TakeEvent(std::move(event), memory);
  return true;
}

bool ReadRecord(const ReadPart& read, Memory& memory, std::string& error, std::size_t partSize) {
  std::unique_ptr<char[]> buffer(new char[partSize]);
  std::string partial;     // a line begun in one part and going on in the next
  bool oversized = false;  // the line in hand is past the limit: its bytes are dropped
  bool first = true;
  auto line = [&](const char* begin, std::size_t size) {
    ++memory.lines;
    // A byte-order mark, as some editors write, is no part of the first event.
    if (first && size >= 3 && std::memcmp(begin, "\xEF\xBB\xBF", 3) == 0) begin += 3, size -= 3;
    first = false;
    bool good = !oversized && size <= kLineLimit;
    if (good) {
      std::size_t blank = 0;
      while (blank < size && (begin[blank] == ' ' || begin[blank] == '\t' || begin[blank] == '\r')) ++blank;
      if (blank == size) return;  // an empty line is no event, and no fault
      good = TakeLine(begin, size, memory);
    }
    if (!good && memory.skippedLines++ == 0) memory.firstSkippedLine = memory.lines;
    oversized = false;
  };
  for (;;) {
    std::size_t got = 0;
    if (!read(buffer.get(), partSize, got, error)) return false;
    if (got == 0) break;
    const char* p = buffer.get();
    const char* const end = p + got;
    while (p < end) {
      const char* newline = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
      const char* stop = newline != nullptr ? newline : end;
      if (partial.empty() && !oversized && newline != nullptr) {
        line(p, static_cast<std::size_t>(stop - p));
      } else {
        if (!oversized) {
          partial.append(p, stop);
          if (partial.size() > kLineLimit) {
            oversized = true;
            partial.clear();
            partial.shrink_to_fit();
          }
        }
        if (newline != nullptr) {
          line(partial.data(), partial.size());
          partial.clear();
        }
      }
      p = newline != nullptr ? newline + 1 : end;
    }
  }
  // A last line without its line end was cut while it was written: not an event.
  if (!partial.empty() || oversized) {
    ++memory.lines;
    if (memory.skippedLines++ == 0) memory.firstSkippedLine = memory.lines;
  }
  return true;
}

Held HeldBy(const Verdict& verdict, const std::string& sha256, const std::string& commands) {
  Held held;
  held.state = verdict.state;
  held.mayHoldPartial = verdict.mayHoldPartial;
  held.package = verdict.holds;
  held.run = verdict.heldRun;
  held.time = verdict.heldTime;
  held.written = verdict.state == DeviceState::kWritten && verdict.holds != nullptr &&
                 verdict.holds->sha256 == sha256 && verdict.holds->commands == commands;
  return held;
}

Held HeldBy(const Memory& memory, const std::string& address, const std::string& sha256,
            const std::string& commands) {
  const auto found = memory.devices.find(address);
  if (found == memory.devices.end()) return Held{};
  return HeldBy(VerdictOf(found->second, memory.runHoldsRecord), sha256, commands);
}

std::string AlreadyWritten(const Held& held) { return "already written (run " + held.run + ", " + held.time + ")"; }

std::string CheckVerdict(const Held& held) { return held.written ? AlreadyWritten(held) : "would write"; }

std::string SkippedLinesWarning(const Memory& memory, const std::string& name) {
  if (memory.skippedLines == 0) return "";
  return name + ": " + std::to_string(memory.skippedLines) + " line" + (memory.skippedLines == 1 ? "" : "s") +
         " of " + std::to_string(memory.lines) + " skipped, not whole events of the record (the first: line " +
         std::to_string(memory.firstSkippedLine) + ")";
}

}  // namespace record
}  // namespace update
