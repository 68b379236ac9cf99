// Feeds arbitrary bytes to the run record's reader as a record (lines whole
// and cut, read in parts whose size the first byte picks), then reads the
// same bytes again with a second, plain reader: the whole text split into
// lines, each line's event kept in a list, and each device's verdict worked
// out from its list of attempts and their ends, looking back from its end
// (with or without a run holding the record, as the first byte says). The
// two must agree on every line counted and on every device's state,
// attempts and holdings; a disagreement is a finding.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "record.h"

namespace {

using namespace update::record;

struct PlainDevice {
  std::vector<Event> events;  // its starts and dones, skips among them, in the record's order
  std::vector<std::string> packages;  // the sha256 and commands of each event's run, as known then
};

struct PlainRecord {
  std::size_t lines = 0, skipped = 0;
  std::map<std::string, PlainDevice> devices;
};

PlainRecord ReadPlainly(const std::string& text) {
  PlainRecord plain;
  std::map<std::string, std::string> packageOfRun;
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    ++plain.lines;
    if (first && line.compare(0, 3, "\xEF\xBB\xBF") == 0) line.erase(0, 3);
    first = false;
    if (end == std::string::npos || line.size() > kLineLimit) {  // cut, or too long
      ++plain.skipped;
      continue;
    }
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    Event event;
    if (!ParseEvent(line.data(), line.size(), event)) {
      ++plain.skipped;
      continue;
    }
    if (event.kind == Event::Kind::kPackage && !event.dryRun)
      packageOfRun[event.run] = event.package.sha256 + "\n" + event.package.commands;
    if ((event.kind != Event::Kind::kStart && event.kind != Event::Kind::kDone) || event.notStarted) continue;
    PlainDevice& device = plain.devices[event.address];
    const auto known = packageOfRun.find(event.run);
    device.packages.push_back(known == packageOfRun.end() ? "" : known->second);
    device.events.push_back(event);
  }
  return plain;
}

struct PlainVerdict {
  DeviceState state = DeviceState::kNeverWritten;
  bool partial = false;
  std::string heldRun, holds;
  unsigned attempts = 0, failures = 0;
};

bool IsAttempt(const Event& e) { return e.kind == Event::Kind::kDone && !e.skipped; }

// An attempt as the list tells it: where it began, and whether an end came.
struct PlainAttempt {
  std::size_t began;
  bool open;
  std::string run;
  unsigned number;
};

// An end of an attempt: the event, and the attempt it ends.
struct PlainEnd {
  std::size_t event, attempt;
};

PlainVerdict Decide(const PlainDevice& device, bool runHoldsRecord) {
  PlainVerdict v;
  std::vector<PlainAttempt> attempts;
  std::vector<PlainEnd> ends;
  std::size_t previous = SIZE_MAX;  // the last start or end, as an event
  for (std::size_t i = 0; i < device.events.size(); ++i) {
    const Event& e = device.events[i];
    if (e.kind == Event::Kind::kStart) {
      attempts.push_back({i, true, e.run, e.attempt});
      previous = i;
      continue;
    }
    if (!IsAttempt(e)) continue;
    // An end just after an end of the same run and number is that attempt's again.
    const Event* before = previous == SIZE_MAX ? nullptr : &device.events[previous];
    if (before != nullptr && before->kind == Event::Kind::kDone && e.attempt != 0 && before->attempt == e.attempt &&
        before->run == e.run) {
      ends.push_back({i, ends.back().attempt});
      previous = i;
      continue;
    }
    std::size_t which = SIZE_MAX;
    for (std::size_t a = attempts.size(); a-- > 0;)
      if (attempts[a].open && attempts[a].run == e.run &&
          (attempts[a].number == e.attempt || e.attempt == 0 || attempts[a].number == 0)) {
        which = a;
        break;
      }
    if (which == SIZE_MAX) {
      attempts.push_back({i, false, e.run, e.attempt});
      which = attempts.size() - 1;
    }
    attempts[which].open = false;
    ends.push_back({i, which});
    if (e.outcome != 0) ++v.failures;
    previous = i;
  }
  v.attempts = static_cast<unsigned>(attempts.size());
  // The attempt with no end that began last, against the latest begun that reached the device.
  const PlainAttempt* cut = nullptr;
  for (const PlainAttempt& a : attempts)
    if (a.open) {
      cut = &a;
      if (!runHoldsRecord) ++v.failures;
    }
  std::size_t reachingBegan = 0;
  bool anyReached = false;
  for (const PlainEnd& end : ends)
    if (device.events[end.event].reached) {
      anyReached = true;
      reachingBegan = std::max(reachingBegan, attempts[end.attempt].began);
    }
  if (cut != nullptr && (runHoldsRecord || !anyReached || cut->began > reachingBegan)) {
    v.state = DeviceState::kInterrupted;
    v.partial = true;
    return v;
  }
  // The last end that reached it, looking back from the end.
  for (std::size_t i = ends.size(); i-- > 0;) {
    const Event& e = device.events[ends[i].event];
    if (!e.reached) continue;
    if (e.outcome == 0 && !e.interrupted) {
      v.state = DeviceState::kWritten;
      v.heldRun = e.run;
      v.holds = device.packages[ends[i].event];
    } else {
      v.state = e.interrupted ? DeviceState::kInterrupted : DeviceState::kFailed;
      v.partial = true;
    }
    return v;
  }
  // A skip before any start or attempt: what it found.
  const Event* claim = nullptr;
  std::string claimPackage;
  for (std::size_t i = 0; i < device.events.size(); ++i) {
    const Event& e = device.events[i];
    if (e.kind == Event::Kind::kStart || IsAttempt(e)) break;
    if (e.skipped && e.outcome == 0) {
      claim = &e;
      claimPackage = device.packages[i];
      break;
    }
  }
  const Event* last = ends.empty() ? nullptr : &device.events[ends.back().event];
  if (claim != nullptr) {
    v.state = DeviceState::kWritten;
    v.heldRun = claim->writtenRun.empty() ? claim->run : claim->writtenRun;
    v.holds = claimPackage;
  } else if (last != nullptr) {
    v.state = last->interrupted ? DeviceState::kInterrupted : DeviceState::kFailed;
  }
  return v;
}

void Expect(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t part = 1 + data[0] % 64;
  const bool runHoldsRecord = (data[0] & 0x80) != 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  Memory memory;
  std::size_t at = 0;
  std::string error;
  ReadRecord(
      [&](char* buffer, std::size_t room, std::size_t& got, std::string&) {
        got = std::min({room, part, text.size() - at});
        text.copy(buffer, got, at);
        at += got;
        return true;
      },
      memory, error, 4096);
  const PlainRecord plain = ReadPlainly(text);
  Expect(memory.lines == plain.lines && memory.skippedLines == plain.skipped);
  std::size_t plainDevices = 0;
  for (const auto& [address, device] : plain.devices) {
    bool named = false;  // the reader keeps a device that a start, an attempt or a skip names
    for (const Event& e : device.events) named = named || e.kind == Event::Kind::kStart || e.kind == Event::Kind::kDone;
    if (!named) continue;
    ++plainDevices;
    const auto found = memory.devices.find(address);
    Expect(found != memory.devices.end());
    const Verdict verdict = VerdictOf(found->second, runHoldsRecord);
    const PlainVerdict expected = Decide(device, runHoldsRecord);
    Expect(verdict.state == expected.state && verdict.mayHoldPartial == expected.partial);
    Expect(found->second.attempts == expected.attempts && verdict.failures == expected.failures);
    if (verdict.state == DeviceState::kWritten) {
      Expect(verdict.heldRun == expected.heldRun);
      Expect((verdict.holds ? verdict.holds->sha256 + "\n" + verdict.holds->commands : "") == expected.holds);
    } else {
      Expect(verdict.holds == nullptr);
    }
    Expect(verdict.failures <= found->second.attempts);
  }
  Expect(memory.devices.size() == plainDevices);
  return 0;
}
