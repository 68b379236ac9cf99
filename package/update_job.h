// The job state shared by the loader, the update run and the main window.
// The main window owns the one job for its whole life; the slots own the
// component buffers, and `payload` only ever views one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/socket.h"
#include "platform/system.h"

enum class StatusMark { Absent, Pending, Ok, Failed };

// The mark's name as the tools show it: "Absent", "Pending", "Ok", "Failed"
// (`lowerCase`: "absent", ..., as the JSON events carry it).
const char* MarkName(StatusMark mark, bool lowerCase = false);

// Values of UpdateJob::phase; while slot 0..2 is written it holds 1..3, or
// 11..13 with the backup commands (device/protocol.h).
namespace UpdatePhase {
constexpr std::int32_t None = 0;
constexpr std::int32_t Ready = 255;
}  // namespace UpdatePhase

enum SlotIndex { kSoftwareSlot = 0, kFpgaSlot = 1, kVersionStringSlot = 2, kSlotCount = 3 };

using platform::kPathSize;
constexpr std::size_t kVersionStringLength = 8;

struct ComponentSlot {
  std::uint32_t length = 0;  // 0: empty
  // Never written once loaded, so that many runs may read one package at once.
  std::shared_ptr<const std::uint8_t[]> data;
  // The sum of the bytes modulo 2^32, as the load checked it.
  std::uint32_t checksum = 0;

  bool IsEmpty() const { return length == 0; }
  void Empty() {
    data.reset();
    length = 0;
    checksum = 0;
  }
};

struct PayloadView {
  const std::uint8_t* data = nullptr;
  std::uint32_t length = 0;
};

struct UpdateJob {
  PayloadView payload;
  ComponentSlot slots[kSlotCount];
  std::int32_t phase = UpdatePhase::None;
  platform::SocketHandle connection = platform::kNoSocket;
  char settingsPath[kPathSize] = {};

  UpdateJob() = default;
  UpdateJob(UpdateJob&&) = default;
  UpdateJob& operator=(UpdateJob&&) = default;
  // Copies would share a connection; SharePackage says what is shared.
  UpdateJob(const UpdateJob&) = delete;
  UpdateJob& operator=(const UpdateJob&) = delete;

  // A job of its own for writing this job's package to one more device: the
  // slots' buffers are shared, not copied; no connection, no payload.
  UpdateJob SharePackage() const;
};

// Captions shown under the marks, in slot order.
extern const char* const kSlotCaptions[kSlotCount];
