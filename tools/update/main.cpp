// tavo-update: writes one package to one device or a whole fleet from the
// command line, each device exactly as the window writes it; `tavo-update
// history` reads the run records.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "cli.h"
#include "history.h"
#include "options.h"
#include "platform/terminal.h"
#include "platform/text.h"
#include "run.h"

int main(int argc, char** argv) {
  // Before anything is opened: a closed standard stream must not become the log.
  const bool outputClosed = platform::OpenMissingStandardStreams();
  try {
    const std::vector<std::string> args = platform::Arguments(argc, argv);
    if (!args.empty() && args[0] == "history")
      return update::History(std::vector<std::string>(args.begin() + 1, args.end()), outputClosed);
    update::Options options;
    const int parsed = update::ParseOptions(args, options);
    if (parsed >= 0) return parsed;
    return update::Update(options, outputClosed);
  } catch (const std::exception& e) {
    // Memory that runs out or a standard stream that breaks is said and ends
    // the program with a status, never with an abort.
    std::fprintf(stderr, "tavo-update: %s\n", e.what());
    return update::kExitPackage;
  }
}
