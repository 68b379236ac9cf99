// tavo-update's command line: the options, the devices file, and the
// addresses checked before anything is loaded or sent.
#pragma once

#include <string>
#include <vector>

#include "fleet.h"

namespace update {

constexpr int kExitWritten = 0;
constexpr int kExitPackage = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDeviceFailed = 3;
constexpr int kExitOutputLost = 4;
constexpr int kExitInterrupted = 130;

struct Options {
  std::string packagePath;
  std::string devicesFile;
  std::string logPath;
  std::vector<std::string> addressTexts;
  unsigned parallel = 16;
  unsigned stopAfter = 0;
  bool safeboot = false;
  bool json = false;
  bool quiet = false;
  double replyWaitSeconds = kReplyWaitMilliseconds / 1000.0;
  double connectWaitSeconds = 0;  // 0: the default, 30 s or the stall limit when shorter
  std::string trustedKeys;        // empty: no signature is asked for
  std::string signature;          // empty: PACKAGE.sig
  bool check = false;             // a dry run: everything up to the first connection
  bool skipWritten = false;       // devices the log says hold this package are not written again
  double lockWaitSeconds = 300;   // the longest wait for another run that holds the log
  unsigned retries = 0;           // attempts after the first, for a device that failed
  double retryWaitSeconds = 5;    // before the first retry; doubling, with jitter
  bool retryAny = false;          // retry every failure, not only those that reached nothing
  double maxFailedPercent = -1;   // below 0: no threshold
  unsigned minAttempted = 10;     // devices ended before the threshold applies
  std::string junitPath;          // JUnit XML of the run, written at its end
  std::string metricsPath;        // the Prometheus text format, for node-exporter's textfile collector
};

// The default wait for a device to accept the connection.
constexpr double kConnectWaitSeconds = 30;

// Parses the arguments (without the program's name). Returns -1 to go on,
// or the exit status (help and version given, or bad usage, said on
// standard error).
int ParseOptions(const std::vector<std::string>& args, Options& options);

// Reads the devices file and checks every address: false, with the message,
// on any fault (an unreadable file, an address that is none, a device given
// twice).
bool ReadDevices(const Options& options, std::vector<DeviceRun>& devices, std::string& error);

// A text from outside cut to a length fit for one line of a message, its
// control bytes shown as \xNN.
std::string Quoted(const std::string& text);

}  // namespace update
