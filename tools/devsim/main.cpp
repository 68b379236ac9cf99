// tavo-devsim: a stand-in QM-TAVO device for trying Loadwright on loopback.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/interrupt.h"
#include "platform/text.h"
#include "resources/product.h"
#include "simulator.h"

namespace {

using namespace devsim;

int Serve(int argc, char** argv) {
  const std::vector<std::string> args = platform::Arguments(argc, argv);
  SimulatorOptions options;
  bool help = false;
  std::string error;
  if (!ParseSimulatorArguments(args, options, help, error)) {
    std::fprintf(stderr, "tavo-devsim: %s\n\n%s", error.c_str(), kSimulatorHelp);
    return 2;
  }
  if (help) {
    std::fputs(kSimulatorHelp, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("tavo-devsim %s\n", LW_VERSION);
    return 0;
  }
  Simulator simulator(options, [](const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
  });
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
