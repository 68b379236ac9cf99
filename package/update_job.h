// The job state shared by the loader, the update run and the main window.
// The main window owns the one job for its whole life; the slots own the
// component buffers, and `payload` only ever views one of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/socket.h"

enum class StatusMark { Absent, Pending, Ok, Failed };

// Values of UpdateJob::phase.
namespace UpdatePhase {
constexpr std::int32_t None = 0;
constexpr std::int32_t Ready = 255;
// 1..3 while slot 0..2 is written; 11..13 the same with the backup commands.
constexpr std::int32_t kBackupOffset = 10;
}  // namespace UpdatePhase

enum SlotIndex { kSoftwareSlot = 0, kFpgaSlot = 1, kVersionStringSlot = 2, kSlotCount = 3 };

constexpr std::size_t kSettingsPathSize = 512;
constexpr std::size_t kVersionStringLength = 8;

struct ComponentSlot {
  std::uint32_t length = 0;  // 0: empty
  std::unique_ptr<std::uint8_t[]> data;

  bool IsEmpty() const { return length == 0; }
  void Empty() {
    data.reset();
    length = 0;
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
  char settingsPath[kSettingsPathSize] = {};
};

// Captions shown under the marks, in slot order.
extern const char* const kSlotCaptions[kSlotCount];
