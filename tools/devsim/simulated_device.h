// One simulated device's side of the update service: it reads a command
// line, answers with the replies in the order the client awaits them, takes
// the component's data (checked against the expected package, or streamed to
// a file), and injects the faults it was asked for. A fleet is many of these
// under one server (simulator.h), each with its own counters and files; every
// session of every device runs on the server's one event loop, waiting for
// nothing but its socket and its timer.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "package/update_job.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "tools/common/event_loop.h"

namespace devsim {

// The replies of a session, in the order they may be sent.
enum class ReplyStep { Start, File, WriteStart, WriteOk, kCount };

enum class FaultKind { None, Ng, Skip, Stall, Garbage, LongLine, ZeroFlood };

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

// How a device behaves; the same for every device of one simulator.
struct DeviceBehaviour {
  std::string outDir;  // empty: nothing kept
  unsigned quietMilliseconds = 1000;
  unsigned programMilliseconds = 0;
  // A client that sends nothing for this long (no command, a command line
  // trickled, data stopped, a close never coming) is closed.
  unsigned idleMilliseconds = 30000;
  std::uint64_t rateBytesPerSecond = 0;  // 0: as fast as the client sends
  bool stallReading = false;             // stop reading the data after stallReadingAfter bytes
  std::uint64_t stallReadingAfter = 0;
  bool zeroBytes = false;
  bool split = false;
  bool join = false;
  std::vector<StepFault> stepFaults;
  std::vector<DataFault> dataFaults;
  unsigned faultySessions = 0;  // the faults apply to each device's first N sessions; 0: to every one
};

// How often the serving loop looks at the stop flag.
constexpr int kPollMilliseconds = 100;

// The largest component a package can hold: its data is never longer.
constexpr std::uint64_t kLargestComponent = 0xFFFFFFFFull - 63;

// One connection served on the loop, from its accept to its end.
class DeviceSession : public EventLoop::Client {
 public:
  // True once it has closed its connection: the server then lets it go.
  virtual bool Ended() const = 0;
  // The simulator stops: the session ends where it is, saying so.
  virtual void Stop() = 0;
};

class SimulatedDevice {
 public:
  using Log = std::function<void(const std::string& line)>;
  // `expected`: the package being written (null: data ends after a quiet
  // time); `out`: the folder its components are kept in (null: none kept).
  SimulatedDevice(const DeviceBehaviour& behaviour, std::shared_ptr<const UpdateJob> expected,
                  std::shared_ptr<platform::WritingFolder> out, Log log);

  // One session on `connection` (which does not block), served on `loop`,
  // which it closes when it ends. Null when the loop cannot watch it (the
  // connection is then closed, and said).
  std::unique_ptr<DeviceSession> Serve(EventLoop& loop, platform::SocketHandle connection, unsigned number);

 private:
  class Session;
  const DeviceBehaviour& behaviour_;
  std::shared_ptr<const UpdateJob> expected_;
  std::shared_ptr<platform::WritingFolder> out_;
  Log log_;
  unsigned sessions_ = 0;
};

}  // namespace devsim
