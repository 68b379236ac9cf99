// The device's update protocol as both sides speak it: the port, the command
// lines, the reply texts, and which replies each component awaits after its
// data. The session, the simulator and the fuzz target all read it from here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "package/update_job.h"

constexpr std::uint16_t kDevicePort = 35600;

// A command line, CR LF included, with its terminator.
constexpr std::size_t kCommandLineSize = 32;
// The most component bytes one send carries.
constexpr std::uint32_t kChunkSize = 1024;

// The phase of a component written with the backup commands is its plain
// phase plus this offset (the Safeboot box).
constexpr std::int32_t kBackupOffset = 10;

// The command word of each slot, in slot order.
constexpr const char* kCommandWords[kSlotCount] = {"TAVO", "FPGA", "VSTR"};

// The reply texts the client awaits; a reply matches when it begins with one.
namespace Reply {
constexpr char kStartOk[] = "VER UP START OK";
constexpr char kFileOk[] = "FILE OK";
constexpr char kWriteStart[] = "WRITE START";
constexpr char kWriteOk[] = "WRITE OK";
// What a device sends in their place when it refuses: the client sees only
// that the awaited text is missing.
constexpr char kStartNg[] = "VER UP START NG";
constexpr char kFileNg[] = "FILE NG";
constexpr char kWriteNg[] = "WRITE NG";
}  // namespace Reply

// The phase in which slot `slot` is written (1 to 3, or 11 to 13 with backup).
constexpr std::int32_t PhaseOfSlot(int slot, bool backup = false) {
  return slot + 1 + (backup ? kBackupOffset : 0);
}

// The slot a phase writes, or -1 when the phase names no component.
constexpr int SlotOfPhase(std::int32_t phase) {
  return (phase >= 1 && phase <= kSlotCount) ? phase - 1
         : (phase > kBackupOffset && phase <= kBackupOffset + kSlotCount) ? phase - kBackupOffset - 1
                                                                           : -1;
}

constexpr bool IsBackupPhase(std::int32_t phase) { return phase > kBackupOffset; }

// After its data the Software and VersionString components await "FILE OK";
// the Software and Fpga components await "WRITE START"; all end on "WRITE OK".
constexpr bool AwaitsFileOk(int slot) { return slot == kSoftwareSlot || slot == kVersionStringSlot; }
constexpr bool AwaitsWriteStart(int slot) { return slot != kVersionStringSlot; }

// The command text of a phase ("TAVO VER UP START"), or null when it names no component.
const char* CommandForPhase(std::int32_t phase);

// Reads a command line's text (without CR LF) the other way round: false
// when it is none of the six commands.
bool ParseCommand(const char* text, int& slot, bool& backup);
