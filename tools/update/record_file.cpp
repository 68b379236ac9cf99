#include "record_file.h"

#include "platform/files.h"
#include "platform/record_file.h"

namespace update {
namespace record {

std::vector<std::string> RecordParts(const std::string& path) {
  std::vector<std::string> parts;
  for (unsigned n = 1;; ++n) {
    std::string part = path;
    part += '.';
    part += std::to_string(n);
    if (!platform::PathExists(part)) break;
    parts.insert(parts.begin(), std::move(part));
  }
  parts.push_back(path);
  return parts;
}

std::string RotatedFrom(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == path.size() || path[dot + 1] == '0') return "";
  if (path.find_first_not_of("0123456789", dot + 1) != std::string::npos) return "";
  const char before = path[dot - 1];
  if (before == '/' || before == '\\') return "";
  return path.substr(0, dot);
}

bool ReadFileOfRecord(const ReadPart& read, const std::string& name, Memory& memory, std::string& warning,
                      std::string& error) {
  const std::size_t lines = memory.lines, skipped = memory.skippedLines, first = memory.firstSkippedLine;
  memory.lines = memory.skippedLines = memory.firstSkippedLine = 0;
  const bool whole = ReadRecord(read, memory, error);
  warning = whole ? SkippedLinesWarning(memory, name) : "";
  memory.lines += lines;
  memory.skippedLines += skipped;
  if (skipped != 0) memory.firstSkippedLine = first;
  return whole;
}

bool RunHoldsRecord(const std::string& path) { return platform::RunHoldsRecordLock(path); }

}  // namespace record
}  // namespace update
