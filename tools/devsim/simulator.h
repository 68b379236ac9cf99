// The device's side of the update service, for trying Loadwright without a
// device: it answers the six commands with the replies in the order the tool
// awaits them, keeps what it received, and injects faults on request.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "package/update_job.h"

// The replies of a session, in the order they may be sent.
enum class ReplyStep { Start, File, WriteStart, WriteOk, kCount };

enum class FaultKind { None, Ng, Skip, Stall, Garbage, LongLine };

// A fault at a reply step, for one component word or (empty) for all.
struct StepFault {
  FaultKind kind = FaultKind::None;
  ReplyStep step = ReplyStep::Start;
  std::string word;
};

struct DataFault {
  bool reset = false;  // false: close
  std::uint64_t afterBytes = 0;
  std::string word;
};

struct SimulatorOptions {
  std::uint8_t address[4] = {127, 0, 0, 1};
  std::uint16_t port = 35600;
  bool anyAddress = false;
  std::string expectPackage;  // empty: data ends after a quiet time
  std::string outDir;         // empty: nothing kept
  unsigned sessions = 0;      // 0: until stopped
  unsigned quietMilliseconds = 1000;
  unsigned programMilliseconds = 0;
  std::uint64_t rateBytesPerSecond = 0;  // 0: as fast as the client sends
  std::uint64_t stallReadingAfter = 0;
  bool stallReading = false;             // stop reading the data after stallReadingAfter bytes
  bool refuse = false;
  bool zeroBytes = false;
  bool split = false;
  bool join = false;
  std::vector<StepFault> stepFaults;
  std::vector<DataFault> dataFaults;
};

extern const char kSimulatorHelp[];

// Parses the command line (without the program name). False with `error` on bad usage;
// `help` is set when --help was asked for.
bool ParseSimulatorArguments(const std::vector<std::string>& args, SimulatorOptions& options, bool& help,
                             std::string& error);

class Simulator {
 public:
  using Log = std::function<void(const std::string& line)>;
  Simulator(SimulatorOptions options, Log log);
  ~Simulator();

  // Loads the expected package and starts listening. False with `error` when it cannot.
  bool Start(std::string& error);
  // Serves sessions until Stop or until the session count is reached.
  void Run();
  // Any thread.
  void Stop() { stop_ = true; }

 private:
  struct Session;
  void Serve(platform::SocketHandle connection, unsigned number);
  bool Stopping() const { return stop_; }

  SimulatorOptions options_;
  Log log_;
  UpdateJob expected_;
  bool haveExpected_ = false;
  platform::SocketHandle listener_ = platform::kNoSocket;
  std::atomic<bool> stop_{false};
};
