#include "package/update_job.h"

const char* const kSlotCaptions[kSlotCount] = {"SOFT", "FPGA", "Version"};

UpdateJob UpdateJob::SharePackage() const {
  UpdateJob copy;
  for (int i = 0; i < kSlotCount; ++i) {
    copy.slots[i].length = slots[i].length;
    copy.slots[i].data = slots[i].data;
    copy.slots[i].checksum = slots[i].checksum;
  }
  copy.phase = phase;
  return copy;
}
