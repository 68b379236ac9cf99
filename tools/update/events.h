// The events of a run and their lines for a person, made from the devices'
// state: what the reporter writes to standard output and the log. Each
// builder gives the JSON event (without its time and run, which the reporter
// stamps) and, where a person reads one, its line.
#pragma once

#include <string>
#include <vector>

#include "fleet.h"
#include "json_line.h"
#include "platform/terminal.h"
#include "record.h"
#include "recorded_package.h"

namespace update {

// The device's message: the window's for its outcome when none could be made.
std::string MessageOf(const DeviceRun& run);

// "TAVO=ok FPGA=absent VSTR=pending": each component's mark.
std::string MarksText(const DeviceRun& run, const UpdateJob& package);

// The package event: what is written (or checked, in a dry run), by whom
// (the effective user, and `requestedBy`, who asked, when known), to how many devices.
JsonObject PackageEvent(const PackageRecord& record, const std::string& commands, std::size_t devices, bool check,
                        const std::string& requestedBy = std::string());
std::string PackageLine(const PackageRecord& record, const std::string& date, std::size_t devices, bool check);

// An attempt starting.
JsonObject StartEvent(const DeviceRun& run);
std::string StartLine(const DeviceRun& run);

// An attempt ended (done, or failed and to be retried).
JsonObject DoneEvent(const DeviceRun& run, const UpdateJob& package);
std::string DoneLine(const DeviceRun& run, const UpdateJob& package);

// A device the record says holds the package: a done event that is no attempt.
JsonObject SkippedEvent(const std::string& address, const record::Held& held, const UpdateJob& package);

// A dry run's verdict on one device.
JsonObject CheckEvent(const std::string& address, const record::Held& held);
std::string CheckLine(const std::string& address, const record::Held& held);

// One device in flight: component, percent, bytes, rate, time left.
std::string ProgressLine(const DeviceRun& run);

// How many lines of devices in flight a terminal of that size shows, below
// the lines printed above them.
std::size_t FrameRows(const platform::TerminalInfo& terminal);

// The devices in flight as a terminal of that size shows them: one line each
// up to its height, the rest counted, no line wider than the terminal.
std::vector<std::string> Frame(const std::vector<std::string>& lines, const platform::TerminalInfo& terminal);

// How the devices of a run stand, for a person, when not every device in
// flight has a line of its own.
struct FleetCounts {
  std::size_t devices = 0, inFlight = 0, written = 0, failed = 0, waiting = 0, retrying = 0;
};
std::string CountsLine(const FleetCounts& counts);

// The same when more devices are in flight than it has rows for: the counts,
// then the lines of the slowest devices (`slowest`, slowest first) as many as
// fit, then how many more are in flight.
std::vector<std::string> CrowdedFrame(const FleetCounts& counts, const std::vector<std::string>& slowest,
                                      const platform::TerminalInfo& terminal);

// How far a device in flight is through its attempt, 0 to 1 (each byte of
// data sent, and each component confirmed): the slowest are the least far.
double ShareDone(const DeviceRun& run, const UpdateJob& package);

// What the terminal shows of the devices being written: a line each for
// those in flight where they all fit (Frame); else how the run stands and
// the slowest in flight, which hold it up (CrowdedFrame). Only the lines
// shown are made, so that ten thousand devices cost no more than ten.
std::vector<std::string> FleetFrame(const std::vector<DeviceRun*>& devices, const UpdateJob& package,
                                    const platform::TerminalInfo& terminal);

// The table at the end of a run: its heading, then a row a device.
std::string TableHeading();
std::string TableRow(const DeviceRun& run, const UpdateJob& package, const record::Held& held);

}  // namespace update
