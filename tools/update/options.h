// tavo-update's command line: the options, the devices file, and the
// addresses checked before anything is loaded or sent.
#pragma once

#include <string>
#include <vector>

#include "cli.h"
#include "fleet.h"

namespace update {

struct Options {
  std::string packagePath;
  std::string devicesFile;
  std::string logPath;
  std::vector<std::string> addressTexts;
  bool json = false;
  bool quiet = false;
  std::string trustedKeys;       // empty: no signature is asked for
  std::string signature;         // empty: PACKAGE.sig
  bool check = false;            // a dry run: everything up to the first connection
  bool skipWritten = false;      // devices the log says hold this package are not written again
  double lockWaitSeconds = 300;  // the longest wait for another run that holds the log
  std::string junitPath;         // JUnit XML of the run, written at its end
  std::string metricsPath;       // the Prometheus text format, for node-exporter's textfile collector
  bool junitToOutput = false;    // --junit -: the JUnit XML on standard output at the run's end
  bool metricsToOutput = false;  // --metrics -: the metrics on standard output at the run's end
  std::vector<std::string> metricsLabels;  // NAME=VALUE on every metric, beside the file's own
  std::string requestedBy;       // who asked for the run, when another user runs it for them
  FleetOptions fleet;            // how the devices are written
};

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

// Whether `name` will do as the name of the user who asked for a run:
// 1 to 256 bytes of UTF-8, no control character. False with the reason.
bool CheckUserName(const std::string& name, std::string& error);

// Who asked for the run: --requested-by, else under sudo the user who ran
// sudo (SUDO_USER, when it is a name CheckUserName takes); empty when neither.
std::string RequestedBy(const Options& options);

}  // namespace update
