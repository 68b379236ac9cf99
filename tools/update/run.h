// A run of tavo-update: one package to the devices of the command line, in
// stages (prepare, open the record, plan, then a dry run or the fleet
// written, summarised and reported).
#pragma once

#include "options.h"

namespace update {

// Runs `options` to its end and returns the exit status. `outputClosed`:
// standard output was closed when the program started.
int Update(const Options& options, bool outputClosed);

}  // namespace update
