// A run's end as a scheduler or a CI reads it: JUnit XML (one testsuite for
// the run, one testcase for each device) and the Prometheus text format for
// node-exporter's textfile collector. Each file is written under a temporary
// name beside it and renamed, so that no reader sees half of one.
#pragma once

#include <string>
#include <vector>

namespace update {

struct DeviceResult {
  enum class State { Written, Failed, Skipped, NotStarted };
  std::string address;
  State state = State::Failed;
  int outcome = 0;
  std::string message;  // the device's message (and why, for a failure)
  double seconds = 0;
};

struct RunResult {
  std::string run, package, version, sha256, host;
  std::string startedTime;      // when the run started writing, ISO 8601 (UTC)
  double endedUnixSeconds = 0;  // when it ended, seconds since 1970 (UTC)
  std::string endedTime;        // the same, ISO 8601
  double seconds = 0;
  bool interrupted = false;
  std::string stoppedBy;
  std::vector<DeviceResult> devices;
  // Labels on every metric: what tells this run's file from another's in the same folder.
  std::vector<std::pair<std::string, std::string>> labels;
  bool Succeeded() const;  // every device written or skipped, nothing interrupted
  unsigned Count(DeviceResult::State state) const;
  unsigned Failures() const;  // devices failed or not started
};

// A device not started counts as a failure, as the summary counts it; a
// device already written is skipped.
std::string JUnitXml(const RunResult& run);
// `lastSuccess`: when a run last succeeded (0: never), carried over from the
// file's last version when this run did not.
std::string MetricsText(const RunResult& run, double lastSuccess);

// The label every metric of a run's file carries by default: the file's
// name without its folder and ".prom", so that two runs' files in one
// textfile folder never give the same series.
std::pair<std::string, std::string> MetricsFileLabel(const std::string& path);

// A label given as NAME=VALUE: false with the reason when NAME is no label
// name of the Prometheus format (or is one of ours, or starts with "__").
bool ParseMetricsLabel(const std::string& text, std::pair<std::string, std::string>& label, std::string& error);

// Write the files; false with the reason.
bool WriteJUnit(const std::string& path, const RunResult& run, std::string& error);
bool WriteMetrics(const std::string& path, const RunResult& run, std::string& error);

}  // namespace update
