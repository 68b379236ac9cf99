// What tavo-update's two command lines (a run, and `history`) share: their
// exit statuses and how their refusals are said (tools/common/command_line.h).
#pragma once

#include "tools/common/command_line.h"

namespace update {

constexpr int kExitWritten = 0;
constexpr int kExitPackage = 1;
constexpr int kExitUsage = 2;
constexpr int kExitDeviceFailed = 3;
constexpr int kExitOutputLost = 4;
constexpr int kExitInterrupted = 130;

// A refusal starts with the program's name; --help whose output is lost ends 4.
const CommandLineSettings kCommandLine{"tavo-update", kExitUsage, kExitOutputLost};
const CommandLineSettings kHistoryCommandLine{"tavo-update history", kExitUsage, kExitOutputLost};

}  // namespace update
