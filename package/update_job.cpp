/*
 * Gives marks and slots their display names, and makes the light copy of a job through which
 * another run reads the same package buffers.
 */
#include "package/update_job.h"

const char* const kSlotCaptions[kSlotCount] = {"SOFT", "FPGA", "Version"};

const char* MarkName(StatusMark mark, bool lowerCase) {
  switch (mark) {
    case StatusMark::Absent: return lowerCase ? "absent" : "Absent";
    case StatusMark::Pending: return lowerCase ? "pending" : "Pending";
    case StatusMark::Ok: return lowerCase ? "ok" : "Ok";
    case StatusMark::Failed: return lowerCase ? "failed" : "Failed";
  }
  return "?";
}

UpdateJob UpdateJob::SharePackage() const {
  // The settings path is not carried over either: it stays empty in the copy.
  UpdateJob copy;
  for (int i = 0; i < kSlotCount; ++i) {
    copy.slots[i].length = slots[i].length;
    copy.slots[i].data = slots[i].data;
    copy.slots[i].checksum = slots[i].checksum;
  }
  copy.phase = phase;
  return copy;
}
