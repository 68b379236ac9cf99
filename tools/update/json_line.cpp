#include "json_line.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace update {
namespace {

// The length of the well-formed UTF-8 sequence at `i`, 0 when there is none
// (overlong forms, surrogates and values past U+10FFFF are not UTF-8).
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the second byte's range
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size() || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k)
    if ((byte(k) & 0xC0) != 0x80) return 0;
  return length;
}

}  // namespace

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
    } else if (const std::size_t length = Utf8Length(text, i)) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out += '"';
  return out;
}

JsonObject& JsonObject::Real(const char* key, double value) {
  if (!std::isfinite(value)) return Null(key);
  char text[64];
  const auto written = std::to_chars(text, text + sizeof text, value);
  return Raw(key, std::string(text, written.ptr));
}

JsonObject& JsonObject::Raw(const char* key, std::string json) {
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
