// A run's metrics file: a failed run keeps the last success its file's last
// version stated, whichever way that version wrote it.
#include "run_reports.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "temp_dir.h"

namespace {

// Binary mode keeps the line ends as they were written. A file that cannot be opened reads as
// empty text, which LastSuccess turns into "(none)".
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value the file states for the last success.
std::string LastSuccess(const std::string& text) {
  const std::string name = "\nloadwright_last_success_timestamp_seconds";
  // The newline put in front lets a name on the very first line match, and it shifts positions by
  // one, so the newline found here has the same index as the name's first letter in text itself.
  // The brace makes the match demand labels, which rules out a longer name such as one ending in
  // _total.
  const std::size_t at = ("\n" + text).find(name + "{");
  if (at == std::string::npos) return "(none)";
  const std::size_t space = text.find("} ", at);
  return text.substr(space + 2, text.find('\n', space) - space - 2);
}

TEST(Metrics, AFailedRunKeepsTheLastSuccessOfTheFilesLastVersion) {
  const struct {
    const char* name;
    const char* before;  // null: no file yet
    bool succeeds;
    const char* kept;
  } cases[] = {
      {"no file yet", nullptr, false, "0.000"},
      {"a file of this version, labelled",
       "# TYPE loadwright_last_success_timestamp_seconds gauge\n"
       "loadwright_last_success_timestamp_seconds{metrics_file=\"m\"} 1700000000.500\n", false, "1700000000.500"},
      {"a file of an older version, without labels", "loadwright_last_success_timestamp_seconds 1600000000\n", false,
       "1600000000.000"},
      {"a metric whose name begins the same is another",
       "loadwright_last_success_timestamp_seconds_total 5\nloadwright_last_success_timestamp_seconds 7\n", false,
       "7.000"},
      {"nothing about it", "loadwright_devices{state=\"failed\"} 1\n", false, "0.000"},
      {"a success is its own end", "loadwright_last_success_timestamp_seconds 1600000000\n", true, "1800000000.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.File("m.prom");
    // The temporary stream is closed at the end of this statement, so the old content is on disk
    // before WriteMetrics looks for it.
    if (c.before != nullptr) std::ofstream(path, std::ios::binary) << c.before;
    update::RunResult run;
    run.endedUnixSeconds = 1800000000;
    run.labels = {update::MetricsFileLabel(path)};
    update::DeviceResult device;
    device.address = "127.0.60.1";
    // Only the device's state differs between a failed and a successful run; the end time is the
    // same. A failed case that showed 1800000000.000 would therefore have counted as a success.
    device.state = c.succeeds ? update::DeviceResult::State::Written : update::DeviceResult::State::Failed;
    run.devices.push_back(device);
    std::string error;
    ASSERT_TRUE(update::WriteMetrics(path, run, error)) << error;
    // A kept value is written anew with labels and three decimals: 1600000000 without labels comes
    // back as 1600000000.000.
    EXPECT_EQ(LastSuccess(Read(path)), c.kept);
  }
}

// A label's value from outside (a file's name, --metrics-label) stays one
// value of the text format: backslash, double quote and line feed escaped.
TEST(Metrics, ALabelsValueEscapesWhatTheFormatReads) {
  const struct {
    std::string value, written;
  } cases[] = {
      {"north", "north"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"\n\"\\", "\\n\\\"\\\\"},
      {"tab\tand\rreturn", "tab\tand\rreturn"},
  };
  for (const auto& c : cases) {
    update::RunResult run;
    run.labels = {{"site", c.value}};
    const std::string text = update::MetricsText(run, 0);
    EXPECT_NE(text.find("{site=\"" + c.written + "\"}"), std::string::npos) << c.value << "\n" << text;
  }
}

// A package's name or a device's message from outside, in an attribute:
// line ends and tabs as references (read back as they were, not as spaces),
// controls of both kinds never raw.
TEST(JUnit, AttributesKeepLineEndsAndHoldNoControls) {
  const struct {
    const char* name;
    std::string text, attribute;
  } cases[] = {
      {"line ends and a tab", "a\nb\r\tc", "a&#10;b&#13;&#9;c"},
      {"markup", "<a href=\"x\">&'", "&lt;a href=&quot;x&quot;&gt;&amp;&apos;"},
      {"a C0 control", "a\x1b[2J", "a\\x1b[2J"},
      {"a C1 control", "a\xC2\x9B" "2J", "a\\x9b2J"},
      {"past C1", "\xC2\xA0\xC3\xA9", "\xC2\xA0\xC3\xA9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    update::RunResult run;
    run.package = c.text;
    const std::string xml = update::JUnitXml(run);
    EXPECT_NE(xml.find("<property name=\"package\" value=\"" + c.attribute + "\"/>"), std::string::npos) << xml;
  }
}

// The file's name without its folder: on Linux a backslash is part of a name.
TEST(Metrics, TheFileLabelIsTheNameWithoutItsFolder) {
  const struct {
    const char* path;
    const char* label;
  } cases[] = {
      {"north.prom", "north"},
      {"/var/lib/textfile/north.prom", "north"},
      {"textfile/north.txt", "north.txt"},
#ifdef _WIN32
      {"C:\\textfile\\north.prom", "north"},
      {"textfile\\a/b.prom", "b"},
#else
      {"textfile/a\\north.prom", "a\\north"},
      {"a\\b.prom", "a\\b"},
#endif
  };
  for (const auto& c : cases) EXPECT_EQ(update::MetricsFileLabel(c.path).second, c.label) << c.path;
}

}  // namespace
