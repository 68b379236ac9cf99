// tavo-devsim's command line, read as every tool reads its own
// (tools/common/command_line.h).
#pragma once

#include <string>
#include <vector>

#include "simulator.h"

namespace devsim {

// Parses the command line (without the program's name) and says what it
// must: -1 to go on with `options`; else the exit status, after the help or
// the version, or a refusal on standard error.
int ReadSimulatorOptions(const std::vector<std::string>& args, SimulatorOptions& options);

}  // namespace devsim
