// What tavo-update's two command lines (a run, and `history`) share: their
// exit statuses and how CLI11 is set up and its refusals said.
#pragma once

#include <string>
#include <vector>

namespace CLI {
class App;
}

namespace update {

constexpr int kExitWritten = 0;
constexpr int kExitPackage = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDeviceFailed = 3;
constexpr int kExitOutputLost = 4;
constexpr int kExitInterrupted = 130;

// The footer under --help, and a path from the root (/data/pkg.tvf) taken as
// a file on Windows too, never as an option.
void SetUpCommandLine(CLI::App& app, const char* footer);

// Parses `args` (without the program's name). -1 to go on; else the exit
// status: 0 after --help or --version, kExitUsage after a refusal (said on
// standard error by CLI11).
int ParseCommandLine(CLI::App& app, const std::vector<std::string>& args);

}  // namespace update
