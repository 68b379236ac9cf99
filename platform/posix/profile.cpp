// Reads and edits profile files the way the Windows profile functions do:
// section and key names compared without regard to case, blanks around
// names and values ignored, every line not written kept exactly as it was.
#include "platform/profile.h"

#include <cctype>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

// The reader's value buffer holds 29 characters and its terminator.
constexpr std::size_t kValueMax = 29;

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

std::vector<Line> ReadLines(const char* path, bool& exists) {
  std::vector<Line> lines;
  std::ifstream in(path, std::ios::binary);
  exists = static_cast<bool>(in);
  std::string raw;
  while (std::getline(in, raw)) {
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

// Finds the section's header; lines.size() when absent.
std::size_t FindSection(const std::vector<Line>& lines, const char* section) {
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (lines[i].kind == Line::Section && SameName(lines[i].name, section)) return i;
  return lines.size();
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

bool ProfileWriteString(const char* section, const char* key, const char* value, const char* path) {
  bool exists = false;
  std::vector<Line> lines = ReadLines(path, exists);
  const std::string written = std::string(key) + "=" + value;
  std::size_t header = FindSection(lines, section);
  if (header == lines.size()) {
    lines.push_back(RawLine(std::string("[") + section + "]"));
    lines.push_back(RawLine(written));
  } else {
    // Replace the key's line, or add one after the section's last line
    // that is not blank (a comment there stays above the new key).
    std::size_t lastKey = header, i = header + 1;
    bool replaced = false;
    for (; i < lines.size() && lines[i].kind != Line::Section; ++i) {
      if (Trim(lines[i].raw).empty()) continue;
      lastKey = i;
      if (lines[i].kind == Line::Key && SameName(lines[i].name, key)) {
        lines[i].raw = lines[i].name + "=" + value;
        replaced = true;
        break;
      }
    }
    if (!replaced) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(lastKey + 1), RawLine(written));
  }
  std::ostringstream text;
  for (const Line& line : lines) text << line.raw << "\r\n";
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out << text.str();
  out.close();
  return static_cast<bool>(out);
}

}  // namespace platform
