/*
 * Sets up a CLI11 app and turns what its parse throws into an exit status, flushing standard
 * output first.
 */
#include "cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>

namespace update {

void SetUpCommandLine(CLI::App& app, const char* footer) {
  app.footer(footer);
  app.allow_windows_style_options(false);
}

int ParseCommandLine(CLI::App& app, const std::vector<std::string>& args) {
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    std::fflush(stdout);
    // CLI11's own nonzero codes are folded into one.
    return code == 0 ? kExitWritten : kExitUsage;
  }
  return -1;
}

}  // namespace update
