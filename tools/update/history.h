// tavo-update history: what the run records say of each device, across all
// runs and sites: its last attempt, its last success, how often it was tried
// and how often that failed.
#pragma once

#include <string>
#include <vector>

#include "record.h"

namespace update {

// `tavo-update history [--json] [--address A]... LOG...` (the arguments after "history").
int History(const std::vector<std::string>& args);

// The rows, devices in address order (those of `only` when it is not empty):
// one aligned text row each, or one JSON object a line.
std::string HistoryText(const record::Memory& memory, const std::vector<std::string>& only);
std::string HistoryJson(const record::Memory& memory, const std::vector<std::string>& only);

}  // namespace update
