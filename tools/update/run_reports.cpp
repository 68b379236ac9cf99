/*
 * Turns a finished RunResult into two report texts and puts each in place of the file at a given
 * path. JUnitXml and MetricsText only build strings from the result; WriteJUnit and WriteMetrics
 * hand those strings to Replace. What one run passes to the next lives in the metrics file itself:
 * LastSuccessIn reads the old timestamp back before the new text is built. MetricsFileLabel and
 * ParseMetricsLabel produce name and value pairs in the form that RunResult::labels holds, and
 * Labels repeats those on each sample.
 */
#include "run_reports.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/files.h"
#include "platform/output_file.h"

namespace update {
namespace {

// Text in XML, for an attribute or an element: the five characters that
// must be escaped; tab, line feed and carriage return as character
// references, which an attribute keeps (a parser turns them raw into
// spaces); other control characters, which XML 1.0 cannot hold (C0) or
// which a terminal showing the file would obey (C1), as \xNN.
std::string Xml(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // UTF-8 encodes U+0080 to U+009F as C2 followed by a byte equal to the code point, so C2 85
    // becomes \x85. The ++i below consumes that second byte; C2 A0 and above fall through
    // unchanged.
    if (c == '\xC2' && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(text[++i]));
      out += escaped;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\t': out += "&#9;"; break;
      case '\n': out += "&#10;"; break;
      case '\r': out += "&#13;"; break;
      default:
        // Without the cast, bytes of multi-byte UTF-8 characters would be negative where char is
        // signed and would be escaped as controls.
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\x%02x", static_cast<unsigned char>(c));
          out += escaped;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// Fixed notation keeps every whole second of a Unix time, which the six significant digits of %g
// would round away: 1700000000 gives 1700000000.000.
std::string Number(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.3f", value);
  return text;
}

// The first step to fail ends the chain and leaves its reason in `error`; Commit is reached only
// after the whole content was written.
bool Replace(const std::string& path, const std::string& content, std::string& error) {
  std::unique_ptr<platform::OutputFile> file = platform::CreateReplacing(path, error);
  return file && file->Write(content.data(), content.size(), error) && file->Commit(error);
}

// Written by MetricsText and searched for by LastSuccessIn: after a rename, the next run would not
// find the old value and would start again from 0. The HELP and TYPE lines spell the name out and
// must change with it.
constexpr char kLastSuccess[] = "loadwright_last_success_timestamp_seconds";

// The last success the file already states, 0 when none.
double LastSuccessIn(const std::string& path) {
  std::string content, error;
  // A file that cannot be read, as before the first run, counts as no success yet; the reason is
  // dropped.
  if (!platform::ReadWholeFile(path, 1u << 20, content, error)) return 0;
  // With a line feed in front, a sample on the very first line matches too, while the HELP and
  // TYPE lines, where a space precedes the name, do not.
  content = "\n" + content;
  const std::string name = std::string("\n") + kLastSuccess;
  for (std::size_t at = content.find(name); at != std::string::npos; at = content.find(name, at + 1)) {
    std::size_t value = at + name.size();
    if (value < content.size() && content[value] == '{') {
      value = content.find('}', value);
      if (value == std::string::npos) return 0;
      ++value;
    }
    // Labels are not compared, so the value survives a change of the run's labels. A longer metric
    // name that merely begins with this one has no space here, and the search goes on. strtod
    // stops at the line's end.
    if (value < content.size() && content[value] == ' ') return std::strtod(content.c_str() + value + 1, nullptr);
  }
  return 0;
}

// A label value in the text format: backslash, double quote and line feed escaped.
std::string LabelValue(const std::string& value) {
  std::string out;
  for (char c : value) {
    if (c == '\\' || c == '"') out += '\\';
    // A raw line feed would end the sample in the middle of its label.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// `{a="1",b="2"}` of the run's labels and `extra` (empty when there are none).
std::string Labels(const RunResult& run, const std::string& extra = "") {
  std::string text;
  // Names go out unescaped, so they must already be valid label names, as ParseMetricsLabel
  // checks; `extra` must come fully formatted, such as state="failed".
  for (const auto& [name, value] : run.labels) text += (text.empty() ? "" : ",") + name + "=\"" + LabelValue(value) + "\"";
  if (!extra.empty()) text += (text.empty() ? "" : ",") + extra;
  return text.empty() ? "" : "{" + text + "}";
}

}  // namespace

unsigned RunResult::Count(DeviceResult::State state) const {
  unsigned count = 0;
  for (const DeviceResult& device : devices) count += device.state == state ? 1 : 0;
  return count;
}

unsigned RunResult::Failures() const { return Count(DeviceResult::State::Failed) + Count(DeviceResult::State::NotStarted); }

// Not the same as Failures() == 0: an interrupted run fails even if every device was written. An
// uninterrupted run with no devices succeeds.
bool RunResult::Succeeded() const {
  if (interrupted) return false;
  for (const DeviceResult& device : devices)
    if (device.state != DeviceResult::State::Written && device.state != DeviceResult::State::Skipped) return false;
  return true;
}

std::string JUnitXml(const RunResult& run) {
  using State = DeviceResult::State;
  const unsigned failures = run.Failures();
  const unsigned skipped = run.Count(State::Skipped);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  // Shared by both elements, as the single suite's totals are the file's. Two written, one failed,
  // one skipped and one not started give tests 5, failures 2, skipped 1.
  const std::string counts = " tests=\"" + std::to_string(run.devices.size()) + "\" failures=\"" +
                             std::to_string(failures) + "\" errors=\"0\" skipped=\"" + std::to_string(skipped) +
                             "\" time=\"" + Number(run.seconds) + "\"";
  xml += "<testsuites name=\"tavo-update\"" + counts + ">\n";
  // The first 19 characters are YYYY-MM-DDTHH:MM:SS, which cuts off fractions and the zone suffix.
  xml += "  <testsuite name=\"" + Xml("tavo-update run " + run.run) + "\"" + counts + " timestamp=\"" +
         Xml(run.startedTime.substr(0, 19)) + "\" hostname=\"" + Xml(run.host) + "\">\n";
  xml += "    <properties>\n";
  // The explicit std::string gives all the pairs one type, which the braced list needs to compile.
  for (const auto& property : {std::make_pair("run", run.run), std::make_pair("package", run.package),
                               std::make_pair("version", run.version), std::make_pair("sha256", run.sha256),
                               std::make_pair("interrupted", std::string(run.interrupted ? "true" : "false")),
                               std::make_pair("stopped", run.stoppedBy)})
    xml += "      <property name=\"" + std::string(property.first) + "\" value=\"" + Xml(property.second) + "\"/>\n";
  xml += "    </properties>\n";
  for (const DeviceResult& device : run.devices) {
    // The tag is left open here and each case below closes it. For a written device, `continue`
    // goes on to the next device and so skips the closing testcase tag.
    xml += "    <testcase name=\"" + Xml(device.address) + "\" classname=\"tavo-update\" time=\"" +
           Number(device.seconds) + "\"";
    const std::string outcome = std::to_string(device.outcome) + " " + device.message;
    switch (device.state) {
      case State::Written: xml += "/>\n"; continue;
      case State::Failed:
        xml += ">\n      <failure message=\"" + Xml(outcome) + "\" type=\"outcome " + std::to_string(device.outcome) +
               "\">" + Xml(outcome) + "</failure>\n";
        break;
      case State::NotStarted:
        xml += ">\n      <failure message=\"" + Xml(device.message) + "\" type=\"not started\">" + Xml(device.message) +
               "</failure>\n";
        break;
      case State::Skipped: xml += ">\n      <skipped message=\"" + Xml(device.message) + "\"/>\n"; break;
    }
    xml += "    </testcase>\n";
  }
  xml += "  </testsuite>\n</testsuites>\n";
  return xml;
}

std::string MetricsText(const RunResult& run, double lastSuccess) {
  using State = DeviceResult::State;
  std::string text;
  text += "# HELP loadwright_devices Devices of the last tavo-update run, by what became of them.\n";
  text += "# TYPE loadwright_devices gauge\n";
  // All four states are written even at 0, so a series does not vanish when no device is in that
  // state.
  const std::pair<const char*, State> states[] = {{"written", State::Written},
                                                   {"failed", State::Failed},
                                                   {"skipped", State::Skipped},
                                                   {"not_started", State::NotStarted}};
  for (const auto& state : states)
    text += "loadwright_devices" + Labels(run, std::string("state=\"") + state.first + "\"") + " " +
            std::to_string(run.Count(state.second)) + "\n";
  text += "# HELP loadwright_run_seconds How long the last run took.\n";
  text += "# TYPE loadwright_run_seconds gauge\n";
  text += "loadwright_run_seconds" + Labels(run) + " " + Number(run.seconds) + "\n";
  text += "# HELP loadwright_last_run_timestamp_seconds When the last run ended, in seconds since 1970.\n";
  text += "# TYPE loadwright_last_run_timestamp_seconds gauge\n";
  text += "loadwright_last_run_timestamp_seconds" + Labels(run) + " " + Number(run.endedUnixSeconds) + "\n";
  text += "# HELP loadwright_last_success_timestamp_seconds When a run last ended with every device written or "
          "already written (0: never).\n";
  text += "# TYPE loadwright_last_success_timestamp_seconds gauge\n";
  // If a run fails at 1700000300 after a success at 1700000000, the older time is written again.
  text += kLastSuccess + Labels(run) + " " + Number(run.Succeeded() ? run.endedUnixSeconds : lastSuccess) + "\n";
  return text;
}

std::pair<std::string, std::string> MetricsFileLabel(const std::string& path) {
  // A backslash is a folder's end on Windows only: elsewhere it is part of a name.
#ifdef _WIN32
  const std::size_t folder = path.find_last_of("/\\");
#else
  const std::size_t folder = path.rfind('/');
#endif
  std::string name = path.substr(folder == std::string::npos ? 0 : folder + 1);
  // A file named just ".prom" keeps its name, since Prometheus treats an empty label value as no
  // label.
  if (name.size() > 5 && name.compare(name.size() - 5, 5, ".prom") == 0) name.erase(name.size() - 5);
  return {"metrics_file", name};
}

bool ParseMetricsLabel(const std::string& text, std::pair<std::string, std::string>& label, std::string& error) {
  // Only the first equals sign splits: site=a=b gives the name site and the value a=b.
  const std::size_t equals = text.find('=');
  const std::string name = text.substr(0, equals);
  // The order matters: name[0] is read only once the name is known not to be empty. Prometheus
  // reserves names starting with two underscores for itself.
  bool good = equals != std::string::npos && !name.empty() && name.compare(0, 2, "__") != 0 &&
              !(name[0] >= '0' && name[0] <= '9');
  for (char c : name) good = good && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!good) {
    error = "--metrics-label takes NAME=VALUE, NAME of letters, digits and _ (not first a digit, not __...): " + text;
    return false;
  }
  // MetricsText adds `state` and MetricsFileLabel supplies `metrics_file`; a second label of the
  // same name would make the sample invalid.
  if (name == "state" || name == "metrics_file") {
    error = "--metrics-label " + name + " is a label of tavo-update's own";
    return false;
  }
  // `label` is set only on success. The value may be empty and is kept raw, as LabelValue escapes
  // it on output.
  label = {name, text.substr(equals + 1)};
  return true;
}

bool WriteJUnit(const std::string& path, const RunResult& run, std::string& error) {
  return Replace(path, JUnitXml(run), error);
}

bool WriteMetrics(const std::string& path, const RunResult& run, std::string& error) {
  // The old file is read while the arguments are evaluated, before Replace can put the new one
  // over it.
  return Replace(path, MetricsText(run, LastSuccessIn(path)), error);
}

}  // namespace update
