#include "package/update_job.h"

const char* const kSlotCaptions[kSlotCount] = {"SOFT", "FPGA", "Version"};
