// The events' JSON, written here: each value is rendered as it is set, the
// keys come out sorted, and nothing is asked of memory when an event is
// thrown away (a JSON library's destructor may, and a destructor cannot
// fail without ending the process, which memory running out must not do).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace update {

// A JSON string: quoted and escaped; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);

class JsonObject {
 public:
  JsonObject& Text(const char* key, const std::string& value) { return Raw(key, JsonString(value)); }
  JsonObject& Number(const char* key, long long value) { return Raw(key, std::to_string(value)); }
  JsonObject& Unsigned(const char* key, unsigned long long value) { return Raw(key, std::to_string(value)); }
  // The shortest text that reads back as the same double.
  JsonObject& Real(const char* key, double value);
  JsonObject& Flag(const char* key, bool value) { return Raw(key, value ? "true" : "false"); }
  JsonObject& Null(const char* key) { return Raw(key, "null"); }
  // A value already rendered: an object or an array.
  JsonObject& Raw(const char* key, std::string json);

  // The object on one line, keys sorted.
  std::string Render() const;

 private:
  std::vector<std::pair<std::string, std::string>> members_;
};

// An array of rendered values.
std::string JsonArray(const std::vector<std::string>& rendered);

}  // namespace update
