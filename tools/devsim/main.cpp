// tavo-devsim: a stand-in QM-TAVO device for trying Loadwright on loopback.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/interrupt.h"
#include "platform/text.h"
#include "simulator_options.h"
#include "simulator.h"

namespace {

using namespace devsim;

int Serve(int argc, char** argv) {
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  SimulatorOptions options;
  const int parsed = ReadSimulatorOptions(args, options);
  if (parsed >= 0) return parsed;
  std::string error;
  // Each round of the serving loop is flushed whole: a reader sees every line
  // as soon as the round that made it ends, and a fleet's lines cost few writes.
  Simulator simulator(
      options, [](const std::string& line) { std::printf("%s\n", line.c_str()); }, [] { std::fflush(stdout); });
  if (!simulator.Start(error)) {
    std::fprintf(stderr, "tavo-devsim: %s\n", error.c_str());
    return 2;
  }
  // SIGINT, SIGTERM and the terminal's close stop it; a closed pipe does not.
  platform::RaiseOnInterrupt(simulator.StopFlag());
  simulator.Run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Serve(argc, argv);
  } catch (const std::exception& e) {
    // Memory that runs out where no session can take the blow is said, and
    // the program ends with a status, never with an abort.
    std::fprintf(stderr, "tavo-devsim: %s\n", e.what());
    return 1;
  }
}
