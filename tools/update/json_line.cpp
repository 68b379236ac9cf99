/*
 * Renders values as JSON text on one line. The setters of JsonObject all end in Raw, which stores
 * each value already rendered, so a nested object or array is rendered first and passed in as
 * text. Render then only sorts and joins; it escapes the keys, while the stored values go out
 * untouched.
 */
#include "json_line.h"

#include "tools/common/escape.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace update {

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20 || c == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
      ++i;
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      // A C1 control (U+0080 to U+009F): CSI and OSC to many terminals that show the line.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(text[i + 1]));
      out += escaped;
      i += 2;
    } else if (const std::size_t length = Utf8SequenceLength(text, i)) {
      out.append(text, i, length);
      i += length;
    } else {
      // One replacement for each bad byte, so that reading resumes at the very next one.
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
  return out;
}

JsonObject& JsonObject::Real(const char* key, double value) {
  // JSON has no number for NaN or infinity.
  if (!std::isfinite(value)) return Null(key);
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return Raw(key, std::string(text, written.ptr));
}

JsonObject& JsonObject::Raw(const char* key, std::string json) {
  // A key set again replaces its value, so no key comes out twice.
  for (auto& member : members_)
    if (member.first == key) {
      member.second = std::move(json);
      return *this;
    }
  members_.emplace_back(key, std::move(json));
  return *this;
}

std::string JsonObject::Render() const {
  std::vector<const std::pair<std::string, std::string>*> sorted;
  sorted.reserve(members_.size());
  for (const auto& member : members_) sorted.push_back(&member);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string out = "{";
  for (const auto* member : sorted) {
    // Only the opening brace is there before the first member.
    if (out.size() > 1) out += ',';
    out += JsonString(member->first);
    out += ':';
    out += member->second;
  }
  out += '}';
  return out;
}

std::string JsonArray(const std::vector<std::string>& rendered) {
  std::string out = "[";
  for (const std::string& value : rendered) {
    if (out.size() > 1) out += ',';
    out += value;
  }
  out += ']';
  return out;
}

}  // namespace update
