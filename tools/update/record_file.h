// The record as files: the one a run appends to, and the parts a rotation
// left beside it (logrotate's PATH.1, PATH.2, ...), read with it so that a
// run cut by a rotation reads as one run. The opening, locking and
// appending themselves are the platform's (platform/record_file.h).
#pragma once

#include <string>
#include <vector>

#include "record.h"

namespace update {
namespace record {

// The record `path` and its rotated parts that are there, oldest first:
// PATH.N ... PATH.2, PATH.1, then PATH. A part that is missing ends them
// (so does a compressed one, PATH.N.gz, which is not read).
std::vector<std::string> RecordParts(const std::string& path);

// The record a rotated part belongs to: "site.log" for "site.log.1"; empty
// for a name that is no rotated part.
std::string RotatedFrom(const std::string& path);

// Reads one file of a record (`name`) into `memory`, after the files read
// into it before; `warning` says the lines that were not whole events,
// counted in this file alone (empty when none were). False with the reason.
bool ReadFileOfRecord(const ReadPart& read, const std::string& name, Memory& memory, std::string& warning,
                      std::string& error);

// Whether a live run holds the record `path` now: asked of its lock without
// holding it for more than an instant. False when none does, and when this
// user may not open the lock file to ask (it is its writers' alone).
bool RunHoldsRecord(const std::string& path);

}  // namespace record
}  // namespace update
