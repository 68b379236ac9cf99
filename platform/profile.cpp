// Reads and edits profile files the way the Windows profile functions do:
// section and key names compared without regard to case, blanks around
// names and values ignored, every line not written kept exactly as it was.
// Portable: the files themselves go through the platform's file facilities.
#include "platform/profile.h"

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/files.h"

namespace platform {
namespace {

// The reader's value buffer holds 29 characters and its terminator.
constexpr std::size_t kValueMax = 29;
// A settings file is small; a larger one is not read as one.
constexpr std::size_t kFileLimit = 1u << 20;

std::string Trim(const std::string& text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\r')) --end;
  return text.substr(begin, end - begin);
}

bool SameName(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return i == a.size() && b[i] == '\0';
}

struct Line {
  std::string raw;  // as in the file, without its line end
  enum Kind { Other, Section, Key } kind = Other;
  std::string name, value;
};

Line RawLine(std::string raw) {
  Line line;
  line.raw = std::move(raw);
  return line;
}

// Finds the section's header; lines.size() when absent.
std::size_t FindSection(const std::vector<Line>& lines, const char* section) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].kind == Line::Section && SameName(lines[i].name, section)) return i;
  return lines.size();
}

std::vector<Line> ReadLines(const char* path, bool& exists) {
  std::vector<Line> lines;
  std::string content, error;
  exists = ReadWholeFile(path, kFileLimit, content, error);
  if (!exists) return lines;
  for (std::size_t start = 0; start < content.size();) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string raw = content.substr(start, end - start);
    start = end + 1;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    Line line;
    line.raw = raw;
    const std::string text = Trim(raw);
    if (!text.empty() && text[0] == '[') {
      std::size_t close = text.rfind(']');
      line.kind = Line::Section;
      line.name = Trim(text.substr(1, close == std::string::npos || close == 0 ? std::string::npos : close - 1));
    } else if (!text.empty() && text[0] != ';') {
      std::size_t equals = text.find('=');
      line.kind = Line::Key;
      line.name = Trim(text.substr(0, equals));
      line.value = equals == std::string::npos ? "" : Trim(text.substr(equals + 1));
    }
    lines.push_back(line);
  }
  return lines;
}

// Sets one key in the lines: its line replaced, or one added after the
// section's last line that is not blank (a comment there stays above it).
void SetKey(std::vector<Line>& lines, const char* section, const char* key, const char* value) {
  const std::string written = std::string(key) + "=" + value;
  std::size_t header = FindSection(lines, section);
  if (header == lines.size()) {
    Line added = RawLine(std::string("[") + section + "]");
    added.kind = Line::Section;
    added.name = section;
    lines.push_back(added);
    lines.push_back(RawLine(written));
    return;
  }
  std::size_t lastKey = header;
  for (std::size_t i = header + 1; i < lines.size() && lines[i].kind != Line::Section; ++i) {
    if (Trim(lines[i].raw).empty()) continue;
    lastKey = i;
    if (lines[i].kind == Line::Key && SameName(lines[i].name, key)) {
      lines[i].raw = lines[i].name + "=" + value;
      return;
    }
  }
  Line added = RawLine(written);
  added.kind = Line::Key;
  added.name = key;
  lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastKey + 1), added);
}

// Unsigned parse as the profile reader does it: blanks, a sign, a 0x, 0o or
// 0b prefix, then digits up to the first character that is not one; the
// result wraps modulo 2^32.
unsigned ParseProfileInt(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= ' ') ++i;
  bool minus = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) minus = text[i++] == '-';
  unsigned base = 10;
  if (i + 1 < text.size() && text[i] == '0') {
    if (text[i + 1] == 'x') base = 16, i += 2;
    else if (text[i + 1] == 'o') base = 8, i += 2;
    else if (text[i + 1] == 'b') base = 2, i += 2;
  }
  std::uint32_t total = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    unsigned digit = c >= '0' && c <= '9'   ? unsigned(c - '0')
                     : c >= 'a' && c <= 'z' ? unsigned(c - 'a' + 10)
                     : c >= 'A' && c <= 'Z' ? unsigned(c - 'A' + 10)
                                            : 99;
    if (digit >= base) break;
    total = total * base + digit;
  }
  return minus ? 0u - total : total;
}

}  // namespace

unsigned ProfileReadInt(const char* section, const char* key, int defaultValue, const char* path) {
  bool exists = false;
  const std::vector<Line> lines = ReadLines(path, exists);
  std::size_t i = FindSection(lines, section);
  for (++i; i < lines.size() && lines[i].kind != Line::Section; ++i) {
    if (lines[i].kind != Line::Key || !SameName(lines[i].name, key)) continue;
    std::string value = lines[i].value;
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
      value = value.substr(1, value.size() - 2);
    if (value.size() > kValueMax) value.resize(kValueMax);
    if (Trim(value).empty()) return static_cast<unsigned>(defaultValue);
    return ParseProfileInt(value);
  }
  return static_cast<unsigned>(defaultValue);
}

bool ProfileWrite(const char* section, const ProfileEntry* entries, std::size_t count, const char* path,
                  const ReplacingFileMaker& make) {
  bool exists = false;
  std::vector<Line> lines = ReadLines(path, exists);
  for (std::size_t i = 0; i < count; ++i) SetKey(lines, section, entries[i].key, entries[i].value);
  std::string text;
  for (const Line& line : lines) text += line.raw + "\r\n";
  std::string error;
  std::unique_ptr<OutputFile> out = make(path, error);
  // A folder that takes no new file may still hold one that we may change
  // (an installed program's settings, which the installer let every user
  // write): that file is written where it is, as Windows' own profile
  // functions write it.
  if (!out) return exists && OverwriteInPlace(path, text, error);
  // A failed write leaves the file as it was: the new one goes with `out`.
  return out->Write(text.data(), text.size(), error) && out->Commit(error);
}

bool ProfileWrite(const char* section, const ProfileEntry* entries, std::size_t count, const char* path) {
  return ProfileWrite(section, entries, count, path, [](const std::string& target, std::string& error) {
    return CreateReplacing(target, error);
  });
}

bool ProfileWriteString(const char* section, const char* key, const char* value, const char* path) {
  const ProfileEntry entry{key, value};
  return ProfileWrite(section, &entry, 1, path);
}

}  // namespace platform
