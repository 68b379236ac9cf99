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
  double endedUnixSeconds = 0;  // when it ended, seconds since 1970 (UTC)
  std::string endedTime;        // the same, ISO 8601
  double seconds = 0;
  bool interrupted = false;
  std::string stoppedBy;
  std::vector<DeviceResult> devices;
  bool Succeeded() const;  // every device written or skipped, nothing interrupted
  unsigned Count(DeviceResult::State state) const;
  unsigned Failures() const;  // devices failed or not started
};

std::string JUnitXml(const RunResult& run);
// `lastSuccess`: when a run last succeeded (0: never), carried over from the
// file's last version when this run did not.
std::string MetricsText(const RunResult& run, double lastSuccess);

// Write the files; false with the reason.
bool WriteJUnit(const std::string& path, const RunResult& run, std::string& error);
bool WriteMetrics(const std::string& path, const RunResult& run, std::string& error);

}  // namespace update
