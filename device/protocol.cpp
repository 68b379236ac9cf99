/*
 * Translates between phases and command texts through one table, whose rows are slots and whose
 * second column holds the backup commands.
 */
#include "device/protocol.h"

#include <cstring>

namespace {

constexpr const char* kCommands[kSlotCount][2] = {
    {"TAVO VER UP START", "TAVO BACK UP START"},
    {"FPGA VER UP START", "FPGA BACK UP START"},
    {"VSTR VER UP START", "VSTR BACK UP START"},
};

}  // namespace

const char* CommandForPhase(std::int32_t phase) {
  const int slot = SlotOfPhase(phase);
  // Phase 12 gives slot 1 and column 1, FPGA BACK UP START.
  return slot < 0 ? nullptr : kCommands[slot][IsBackupPhase(phase) ? 1 : 0];
}

bool ParseCommand(const char* text, int& slot, bool& backup) {
  for (int i = 0; i < kSlotCount; ++i)
    for (int b = 0; b < 2; ++b)
      if (std::strcmp(text, kCommands[i][b]) == 0) {
        slot = i;
        backup = b == 1;
        return true;
      }
  return false;
}
