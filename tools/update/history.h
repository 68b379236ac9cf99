// tavo-update history: what the run records say of each device, a record
// (a site) at a time: its state by the record's verdict, its last attempt,
// its last success, how often it was tried and how often that failed.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "record.h"

namespace update {

// `tavo-update history [--json] [--address A]... [--sha256 HEX [--safeboot]]
// [--output FILE] LOG...` (the arguments after "history"). `outputClosed`:
// standard output was closed when the program started.
int History(const std::vector<std::string>& args, bool outputClosed);

// One record read, with the name its rows are shown under.
struct SiteRecord {
  std::string site;  // the record's name without .log or .jsonl, or its path where two names are alike
  record::Memory memory;
};

// The sites' names for records given by `paths`, in their order.
std::vector<std::string> SiteNames(const std::vector<std::string>& paths);

// What the rows say beyond the record: only these addresses (all when
// empty), and a package whose would-write each row states (sha256 empty: none).
struct HistoryQuery {
  std::vector<std::string> only;
  std::string sha256, commands;
};

// The rows, a record at a time in the order given, its devices in address
// order: one aligned text row each (with a heading), or one JSON object a line.
// The text fits `width` characters (0: any): `shown` of its `columns` are kept.
std::string HistoryText(const std::vector<SiteRecord>& sites, const HistoryQuery& query, std::size_t width,
                        std::size_t& shown, std::size_t& columns);
std::string HistoryJson(const std::vector<SiteRecord>& sites, const HistoryQuery& query);

}  // namespace update
