#include "fake_device.h"

#include "device/address.h"
#include "platform/system.h"

namespace {
// Bounds how long Finish and the destructor can wait when no client ever connects, since this wait
// does not look at ending_.
constexpr int kAcceptWaitMilliseconds = 20000;
constexpr int kSegmentPauseMilliseconds = 10;
}  // namespace

FakeDevice::FakeDevice(const char* address, std::vector<DeviceStep> script) : script_(std::move(script)) {
  platform::StartSocketLibrary();
  std::uint8_t octets[4];
  if (ParseAddress(address, octets)) listener_ = platform::Listen(octets, kDevicePort, 4);
  if (listening()) thread_ = std::thread([this] { Serve(); });
}

// The flag must be set before the join, because some steps wait for it, and the lock released
// first, because the thread needs it to see the flag. The listener is closed only after the thread
// that uses it has ended.
FakeDevice::~FakeDevice() {
  {
    std::lock_guard<std::mutex> hold(lock_);
    ending_ = true;
    changed_.notify_all();
  }
  Finish();
  if (listener_ != platform::kNoSocket) platform::CloseSocket(listener_);
  platform::StopSocketLibrary();
}

// Can be called more than once. It does not set ending_, so a script that reaches StopReading ends
// only through the destructor.
void FakeDevice::Finish() {
  if (thread_.joinable()) thread_.join();
}

// Blocks until the thread has carried out a ResetWhenTold step, so the script must reach one.
// Asking early is fine: the flag stays set until the step looks at it.
void FakeDevice::ResetNow() {
  std::unique_lock<std::mutex> hold(lock_);
  resetAsked_ = true;
  changed_.notify_all();
  changed_.wait(hold, [this] { return resetDone_; });
}

void FakeDevice::Resume() {
  std::lock_guard<std::mutex> hold(lock_);
  resumed_ = true;
  changed_.notify_all();
}

bool FakeDevice::Ended(int received) {
  if (received > 0) return false;
  clientEnd = received < 0 && platform::IsConnectionReset(platform::LastSocketError()) ? ClientEnd::Reset
                                                                                        : ClientEnd::Closed;
  return true;
}

bool FakeDevice::ReceiveInto(std::string& into, std::size_t most) {
  char buffer[65536];
  if (most > sizeof buffer) most = sizeof buffer;
  int n = platform::Receive(connection_, buffer, static_cast<int>(most));
  if (Ended(n)) return false;
  into.append(buffer, static_cast<std::size_t>(n));
  arrivals.push_back(static_cast<std::size_t>(n));
  return true;
}

void FakeDevice::Serve() {
  if (platform::WaitReadable(listener_, kAcceptWaitMilliseconds) != 1) return;
  connection_ = platform::Accept(listener_);
  if (connection_ == platform::kNoSocket) return;
  platform::SetNoDelay(connection_);
  for (const DeviceStep& step : script_) {
    switch (step.kind) {
      case DeviceStep::Kind::ReadCommand:
        // One byte at a time, so that data sent behind the line stays unread.
        while (command.empty() || command.back() != '\n') {
          char byte;
          if (Ended(platform::Receive(connection_, &byte, 1))) {
            clientClosedFirst = true;
            platform::CloseSocket(connection_);
            return;
          }
          command.push_back(byte);
        }
        break;
      case DeviceStep::Kind::ReadData: {
        const std::size_t target = data.size() + step.count;
        while (data.size() < target) {
          if (!ReceiveInto(data, target - data.size())) {
            clientClosedFirst = true;
            platform::CloseSocket(connection_);
            return;
          }
        }
        break;
      }
      case DeviceStep::Kind::DrainData: {
        static thread_local char sink[1 << 16];
        for (std::size_t target = drained + step.count; drained < target;) {
          const std::size_t most = target - drained < sizeof sink ? target - drained : sizeof sink;
          const int n = platform::Receive(connection_, sink, static_cast<int>(most));
          if (n <= 0) {
            clientClosedFirst = true;
            platform::CloseSocket(connection_);
            return;
          }
          drained += static_cast<std::size_t>(n);
        }
        break;
      }
      case DeviceStep::Kind::Send:
        for (std::size_t i = 0; i < step.segments.size(); ++i) {
          if (i > 0) platform::SleepMilliseconds(kSegmentPauseMilliseconds);
          // A send after the client's reset is where the device learns of it
          // (the system then tells no receive of it).
          if (platform::Send(connection_, step.segments[i].data(), static_cast<int>(step.segments[i].size())) < 0) {
            Ended(-1);
            clientClosedFirst = true;
            platform::CloseSocket(connection_);
            return;
          }
        }
        break;
      case DeviceStep::Kind::Pause:
        platform::SleepMilliseconds(static_cast<unsigned>(step.count));
        break;
      case DeviceStep::Kind::Close:
        platform::CloseSocket(connection_);
        return;
      case DeviceStep::Kind::Reset:
        platform::ResetSocket(connection_);
        return;
      case DeviceStep::Kind::ResetWhenTold: {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return resetAsked_; });
        platform::ResetSocket(connection_);
        resetDone_ = true;
        changed_.notify_all();
        return;
      }
      case DeviceStep::Kind::Stall:
        break;
      case DeviceStep::Kind::ZeroFlood: {
        const char zeros[4096] = {};
        for (;;) {
          {
            std::lock_guard<std::mutex> hold(lock_);
            if (ending_) break;
          }
          if (platform::SendWithin(connection_, zeros, sizeof zeros, 100) < 0) break;
        }
        clientClosedFirst = true;
        platform::CloseSocket(connection_);
        return;
      }
      case DeviceStep::Kind::HoldUntilTold: {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return resumed_ || ending_; });
        break;
      }
      case DeviceStep::Kind::StopReading: {
        std::unique_lock<std::mutex> hold(lock_);
        changed_.wait(hold, [this] { return ending_; });
        platform::CloseSocket(connection_);
        return;
      }
    }
  }
  // The script is done: read whatever else comes until the client closes.
  while (ReceiveInto(data, 65536)) {
  }
  clientClosedFirst = true;
  platform::CloseSocket(connection_);
}
