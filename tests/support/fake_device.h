// A scripted device for protocol tests: a loopback TCP server on the device
// port that runs one session's script of reads, replies and faults, and
// records every byte it received and how the bytes arrived.
#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device/session.h"

struct DeviceStep {
  enum class Kind {
    ReadCommand, ReadData, DrainData, Send, Close, Reset, Stall, ResetWhenTold, Pause, StopReading, ZeroFlood,
    HoldUntilTold
  };
  Kind kind;
  std::vector<std::string> segments;  // Send: each segment its own send
  std::size_t count = 0;              // ReadData, DrainData: bytes; Pause: milliseconds
};

namespace Device {
inline DeviceStep ReadCommand() { return {DeviceStep::Kind::ReadCommand, {}, 0}; }
inline DeviceStep ReadData(std::size_t count) { return {DeviceStep::Kind::ReadData, {}, count}; }
// Takes `count` bytes into a fixed buffer and keeps none: a receiver as fast
// as a read, for the benchmark (what it took is counted in `drained`).
inline DeviceStep DrainData(std::size_t count) { return {DeviceStep::Kind::DrainData, {}, count}; }
inline DeviceStep Reply(std::string bytes) { return {DeviceStep::Kind::Send, {std::move(bytes)}, 0}; }
// Each segment is sent on its own, with a short pause between them.
inline DeviceStep ReplySegments(std::vector<std::string> segments) {
  return {DeviceStep::Kind::Send, std::move(segments), 0};
}
inline DeviceStep Close() { return {DeviceStep::Kind::Close, {}, 0}; }
inline DeviceStep Reset() { return {DeviceStep::Kind::Reset, {}, 0}; }
// Says nothing more and reads until the client goes away.
inline DeviceStep Stall() { return {DeviceStep::Kind::Stall, {}, 0}; }
// Waits for FakeDevice::ResetNow, then resets the connection.
inline DeviceStep ResetWhenTold() { return {DeviceStep::Kind::ResetWhenTold, {}, 0}; }
inline DeviceStep Pause(std::size_t milliseconds) { return {DeviceStep::Kind::Pause, {}, milliseconds}; }
// Reads nothing more (the client's sends fill the buffers and stall) until
// the device is destroyed; then closes.
inline DeviceStep StopReading() { return {DeviceStep::Kind::StopReading, {}, 0}; }
// Sends zero bytes without end, as fast as the client takes them, until it
// closes or the device is destroyed.
inline DeviceStep ZeroFlood() { return {DeviceStep::Kind::ZeroFlood, {}, 0}; }
// Reads nothing until FakeDevice::Resume, then goes on with the script.
inline DeviceStep HoldUntilTold() { return {DeviceStep::Kind::HoldUntilTold, {}, 0}; }
}  // namespace Device

class FakeDevice {
 public:
  // Listens on `address`:35600 at once; serves one connection with `script`.
  FakeDevice(const char* address, std::vector<DeviceStep> script);
  ~FakeDevice();
  FakeDevice(const FakeDevice&) = delete;
  FakeDevice& operator=(const FakeDevice&) = delete;

  bool listening() const { return listener_ != platform::kNoSocket; }
  // Resets the connection of a ResetWhenTold step and returns once it is
  // reset on this side (the client learns it when its socket reports it).
  void ResetNow();
  // Lets a HoldUntilTold step go on.
  void Resume();
  // Waits until the session has ended; then the records below are complete.
  void Finish();

  std::string command;                  // the bytes up to and including the first LF
  std::string data;                     // every byte received after the command
  std::vector<std::size_t> arrivals;    // the size of every receive that gave bytes
  std::size_t drained = 0;              // bytes a DrainData step took
  bool clientClosedFirst = false;       // the client closed while the device still read
  // How the client's side ended, where the device read up to its end.
  enum class ClientEnd { Unseen, Closed, Reset } clientEnd = ClientEnd::Unseen;

 private:
  void Serve();
  bool ReceiveInto(std::string& into, std::size_t most);
  // True when `received` (a receive's count) ends the client's side; keeps how.
  bool Ended(int received);

  platform::SocketHandle listener_ = platform::kNoSocket;
  platform::SocketHandle connection_ = platform::kNoSocket;
  std::vector<DeviceStep> script_;
  std::thread thread_;
  std::mutex lock_;
  std::condition_variable changed_;
  bool resetAsked_ = false, resetDone_ = false, ending_ = false, resumed_ = false;
};

// Answers the session's queries with fixed values.
struct FixedQueries final : SessionQueries {
  std::uint8_t octets[4] = {127, 0, 0, 1};
  bool safeboot = false;
  std::function<void()> onSafebootQuery;

  void GetAddress(std::uint8_t out[4]) override {
    for (int i = 0; i < 4; ++i) out[i] = octets[i];
  }
  bool IsSafebootChecked() override {
    if (onSafebootQuery) onSafebootQuery();
    return safeboot;
  }
};
