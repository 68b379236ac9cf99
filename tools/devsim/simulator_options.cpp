/*
 * Turns the simulator's command line into a SimulatorOptions. Declare ties the plain options
 * straight to the caller's fields, so the parse itself fills them, while the addresses and most
 * faults stay as text until Finish reads them, the faults in the order typed. The validators run
 * during the parse with the same small parsers Finish uses, which is why Finish can leave their
 * results unchecked. Both entry points run Declare, the parse and Finish in that order, and skip
 * Finish when the parse ended in help, the version or a refusal.
 */
#include "simulator_options.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <map>

#include "device/address.h"
#include "device/protocol.h"
#include "resources/product.h"
#include "tools/common/command_line.h"

namespace devsim {
namespace {

const char kFooter[] = R"help(
In the faults, STEP is start, file, write-start or write-ok, and :WORD limits
a fault to one component, TAVO, FPGA or VSTR. Each may be given more than once.

examples:
  tavo-devsim --listen 127.0.0.1 --expect update.tvf --out received
  tavo-devsim --listen 127.0.8.1-64 --expect update.tvf --ng file:TAVO

exit status:
  0    stopped (SIGTERM, Ctrl+C) or served its --sessions
  1    the system failed it past serving (out of memory), or its output
       could not be written
  2    usage: a bad option, an address outside 127.0.0.0/8 without
       --any-address, a port or package it cannot use

files:
  DIR/TAVO.bin, DIR/FPGA.bin, DIR/VSTR.bin
       with --out DIR, what the device received (DIR/ADDRESS/ for a fleet;
       -backup.bin for BACK UP)

see also:
  tavo-update(1), tvf(1)
)help";

// Indexed by the value of ReplyStep, so the order here must follow the enumeration, and a step
// added there needs its name here, or ParseStep reads past the end.
const char* const kStepNames[] = {"start", "file", "write-start", "write-ok"};

// Decimal digits only: no sign, space or suffix. Twelve digits at most, so the sum stays far below
// the range of 64 bits and needs no overflow check. On failure `value` may hold the digits read so
// far: "12x" returns false and leaves 12.
bool ParseNumber(const std::string& text, std::uint64_t& value) {
  if (text.empty() || text.size() > 12) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + std::uint64_t(c - '0');
  }
  return true;
}

// Splits "VALUE[:WORD]"; the word must be a component's.
bool SplitWord(const std::string& text, std::string& value, std::string& word) {
  // The first colon splits: "file:TAVO" gives "file" and "TAVO", and "file" alone gives an empty
  // word, which is accepted. Anything after a second colon stays in the word, so "file:TAVO:1" is
  // refused because "TAVO:1" is no component.
  std::size_t colon = text.find(':');
  value = text.substr(0, colon);
  word = colon == std::string::npos ? "" : text.substr(colon + 1);
  if (colon == std::string::npos) return true;
  for (const char* known : kCommandWords)
    if (word == known) return true;
  return false;
}

// The index of the matching name is the step's value: "write-start" matches at 2 and becomes
// ReplyStep(2). The match is exact, and `step` is left alone when nothing matches.
bool ParseStep(const std::string& text, ReplyStep& step) {
  for (int i = 0; i < static_cast<int>(ReplyStep::kCount); ++i)
    if (text == kStepNames[i]) {
      step = static_cast<ReplyStep>(i);
      return true;
    }
  return false;
}

// "A.B.C.D", "localhost", or a range of the last octet "A.B.C.D-E".
bool ParseListenAddresses(std::string text, std::vector<Address>& addresses) {
  if (text == "localhost") text = "127.0.0.1";
  std::size_t dash = text.find('-');
  Address first{};
  // Without a dash the length passed to substr is npos, so the whole text is taken as the address.
  if (!ParseAddress(text.substr(0, dash), first.data())) return false;
  unsigned last = first[3];
  if (dash != std::string::npos) {
    std::uint64_t n = 0;
    if (!ParseNumber(text.substr(dash + 1), n) || n > 255 || n < first[3]) return false;
    last = static_cast<unsigned>(n);
  }
  // The counter is wider than an octet on purpose: an 8-bit one would wrap from 255 to 0 and never
  // pass a `last` of 255. Addresses are appended to what the vector already holds, so several
  // --listen options add up, and repeated addresses are kept.
  for (unsigned octet = first[3]; octet <= last; ++octet) {
    Address a = first;
    a[3] = static_cast<std::uint8_t>(octet);
    addresses.push_back(a);
  }
  return true;
}

// A CLI11 validator answers with an empty string to accept and with the message to refuse. The
// addresses read here are thrown away; Finish parses the text again to keep them.
CLI::Validator Listen() {
  return CLI::Validator(
      [](const std::string& text) {
        std::vector<Address> ignored;
        return ParseListenAddresses(text, ignored)
                   ? std::string()
                   : text + " is not an IPv4 address or range (A.B.C.D or A.B.C.D-E)";
      },
      "");
}

CLI::Validator StepAndWord() {
  return CLI::Validator(
      [](const std::string& text) {
        std::string step, word;
        ReplyStep ignored{};
        return SplitWord(text, step, word) && ParseStep(step, ignored) ? std::string()
                                                                       : text + " is not a STEP[:WORD]";
      },
      "");
}

// Checks the form N[:WORD] of --close-after and --reset-after. The only upper limit is
// ParseNumber's twelve digits; zero is accepted.
CLI::Validator CountAndWord() {
  return CLI::Validator(
      [](const std::string& text) {
        std::string count, word;
        std::uint64_t ignored = 0;
        return SplitWord(text, count, word) && ParseNumber(count, ignored) ? std::string()
                                                                           : text + " is not an N[:WORD]";
      },
      "");
}

// The longest time or count a number option takes.
constexpr unsigned long long kMostMilliseconds = 3600000;
// The largest number of twelve digits, so the byte options checked with WholeNumber have the same
// top as those that go through ParseNumber.
constexpr unsigned long long kMostBytes = 999999999999ull;

// The command line declared, with what is read after the parse: the
// addresses and the faults in the order they were given.
struct Declared {
  // The app owns its options, and the pointers below point into it; they are good only while this
  // object lives.
  CLI::App app{
      "Serves the QM-TAVO update service (TCP port 35600) on a loopback address and answers Loadwright as a "
      "device would: for TAVO, FPGA and VSTR, with VER UP and BACK UP, it replies VER UP START OK, takes the "
      "data, then FILE OK, WRITE START and WRITE OK as the component awaits them. One line per event.",
      "tavo-devsim"};
  std::vector<std::string> listen;
  // Tells Finish which fault an option of the parse stands for. The two options that count data
  // bytes are not in here but have pointers of their own, as they make a DataFault and not a
  // StepFault.
  std::map<const CLI::Option*, FaultKind> stepKinds;
  const CLI::Option* closeAfter = nullptr;
  const CLI::Option* resetAfter = nullptr;
  const CLI::Option* stallReading = nullptr;
};

// The options keep references to `declared.listen` and to fields of `options`, so both must
// outlive the parse. A field whose option is not given keeps the value the caller passed in.
void Declare(Declared& declared, SimulatorOptions& options) {
  CLI::App& app = declared.app;
  SetUpCommandLine(app, kFooter);
  DeviceBehaviour& device = options.device;
  Repeatable(app.add_option("--listen", declared.listen,
                            "address to serve on (default 127.0.0.1; localhost is 127.0.0.1); repeat it, or give a "
                            "range such as 127.0.8.1-64, for a fleet: each address is a device of its own (with "
                            "--out, DIR/ADDRESS/)"))
      ->option_text("ADDRESS")
      ->check(Listen());
  app.add_option("--port", options.port, "port to serve on (default 35600)")
      ->option_text("N")
      ->check(WholeNumber(1, 65535));
  app.add_flag("--any-address", options.anyAddress, "allow an address outside 127.0.0.0/8");
  NamesFile(app.add_option("--expect", options.expectPackage,
                           "the package being written: its components' lengths end the data, and data that "
                           "differs is answered NG"))
      ->option_text("PACKAGE");
  app.add_option("--quiet-ms", device.quietMilliseconds,
                 "without --expect, data ends after N ms of quiet (1000); a component is at most what a package "
                 "can hold, and a version string 8 bytes: more is answered NG")
      ->option_text("N")
      ->check(WholeNumber(0, kMostMilliseconds));
  NamesFile(app.add_option("--out", device.outDir,
                           "keep each component received as DIR/WORD.bin (DIR/WORD-backup.bin for BACK UP), "
                           "streamed as it comes; DIR is made when missing, and refused when others may write in "
                           "it; a link there is never followed"))
      ->option_text("DIR");
  // The hour's limit in milliseconds serves here as a plain count: up to 3600000 sessions. Zero is
  // allowed and means no limit, the same as leaving the option out.
  app.add_option("--sessions", options.sessions, "stop after N connections in all (default: until stopped)")
      ->option_text("N")
      ->check(WholeNumber(0, kMostMilliseconds));
  app.add_option("--idle-ms", device.idleMilliseconds,
                 "close a client that sends nothing for N ms: no command, a command line trickled, data stopped "
                 "(default 30000)")
      ->option_text("N")
      ->check(WholeNumber(1, kMostMilliseconds));
  app.add_option("--program-ms", device.programMilliseconds, "programming time before WRITE OK (default 0)")
      ->option_text("N")
      ->check(WholeNumber(0, kMostMilliseconds));
  app.add_option("--rate", device.rateBytesPerSecond, "read the data no faster than this, to watch the progress")
      ->option_text("BYTES_PER_S")
      ->check(WholeNumber(1, kMostBytes));

  const char kFaults[] = "Faults";
  app.add_flag("--refuse", options.refuse,
               "do not listen: every connection is refused (runs until stopped; --sessions cannot count refusals)")
      ->group(kFaults);
  const struct {
    const char* name;
    FaultKind kind;
    const char* what;
  } stepFaults[] = {
      {"--ng", FaultKind::Ng, "answer NG at STEP"},
      {"--skip", FaultKind::Skip, "leave the reply of STEP out"},
      {"--stall", FaultKind::Stall, "go silent at STEP until the client gives up"},
      {"--garbage", FaultKind::Garbage, "a line of garbage in place of the reply of STEP"},
      {"--long-line", FaultKind::LongLine, "40 bytes without a line end in place of it"},
      {"--zero-flood", FaultKind::ZeroFlood, "zero bytes without end in place of it, until the client closes"},
  };
  // These options are bound to no variable: their texts stay in the option's results, and the
  // option's address is kept with its kind so that Finish can turn each text into a StepFault. A
  // new row in the table above needs no other change here.
  for (const auto& fault : stepFaults)
    declared.stepKinds[Repeatable(app.add_option(fault.name, fault.what))
                           ->option_text("STEP[:WORD]")
                           ->check(StepAndWord())
                           ->group(kFaults)] = fault.kind;
  declared.closeAfter = Repeatable(app.add_option("--close-after", "close the connection after N data bytes"))
                            ->option_text("N[:WORD]")
                            ->check(CountAndWord())
                            ->group(kFaults);
  declared.resetAfter = Repeatable(app.add_option("--reset-after", "reset the connection after N data bytes"))
                            ->option_text("N[:WORD]")
                            ->check(CountAndWord())
                            ->group(kFaults);
  // Only the number lands in the field. Zero is a valid N (stop before any data), so Finish
  // records separately whether the option was given at all.
  declared.stallReading =
      app.add_option("--stall-reading", device.stallReadingAfter,
                     "stop reading the data after N bytes (the client's sends then stall) until stopped")
          ->option_text("N")
          ->check(WholeNumber(0, kMostBytes))
          ->group(kFaults);
  app.add_flag("--zero-bytes", device.zeroBytes, "send a zero byte after every reply line")->group(kFaults);
  app.add_flag("--split", device.split, "send every reply byte as its own segment")->group(kFaults);
  app.add_flag("--join", device.join, "send the replies after the data in one segment")->group(kFaults);
  app.add_option("--faults-for", device.faultySessions,
                 "the faults above apply to each device's first N sessions only; later ones are served well")
      ->option_text("N")
      ->check(WholeNumber(0, kMostMilliseconds))
      ->group(kFaults);
  app.set_version_flag("--version", std::string("tavo-devsim ") + LW_VERSION, "show the program's version and end");
}

// What the parse leaves to be read: the addresses and the faults, in the
// order given (the first of a step's faults that matches answers). Empty, or
// the refusal.
std::string Finish(const Declared& declared, SimulatorOptions& options) {
  if (options.refuse && options.sessions != 0)
    // Nothing is accepted, so no session is ever counted.
    return "--refuse with --sessions has no end: a refused connection is never a session";
  // The result is ignored because the Listen validator has accepted each text already. With no
  // --listen the vector gets nothing, and empty stands for 127.0.0.1.
  for (const std::string& text : declared.listen) ParseListenAddresses(text, options.addresses);
  DeviceBehaviour& device = options.device;
  device.stallReading = declared.stallReading->count() > 0;
  // For each option, how many of its values have been used; a missing entry starts at zero.
  std::map<const CLI::Option*, std::size_t> taken;
  // The parse order names an option again for each value it was given. With "--ng start --stall
  // file --ng file:TAVO" it yields --ng, --stall, --ng, and the counter makes the second --ng read
  // its second value. Reading option by option would lose the order between kinds, which decides
  // the fault that answers.
  for (const CLI::Option* option : declared.app.parse_order()) {
    std::string value, word;
    if (const auto kind = declared.stepKinds.find(option); kind != declared.stepKinds.end()) {
      StepFault fault;
      fault.kind = kind->second;
      SplitWord(option->results()[taken[option]++], value, fault.word);
      ParseStep(value, fault.step);
      device.stepFaults.push_back(fault);
    } else if (option == declared.closeAfter || option == declared.resetAfter) {
      DataFault fault;
      // Both options make the same kind of fault and differ in this flag alone: "--reset-after
      // 4096:FPGA" gives reset true, afterBytes 4096 and word "FPGA".
      fault.reset = option == declared.resetAfter;
      SplitWord(option->results()[taken[option]++], value, fault.word);
      ParseNumber(value, fault.afterBytes);
      device.dataFaults.push_back(fault);
    }
  }
  return "";
}

}  // namespace

// A status of zero or more from the parse ends the program and is passed on unread; -1 means go
// on. Finish can still refuse after a good parse, for a combination that no single option's check
// can see.
int ReadSimulatorOptions(const std::vector<std::string>& args, SimulatorOptions& options) {
  Declared declared;
  Declare(declared, options);
  const CommandLineSettings settings{"tavo-devsim", 2, 1};
  const int parsed = ParseCommandLine(declared.app, args, settings);
  if (parsed >= 0) return parsed;
  const std::string refused = Finish(declared, options);
  return refused.empty() ? -1 : RefuseCommandLine(settings, refused);
}

bool ParseSimulatorArguments(const std::vector<std::string>& args, SimulatorOptions& options, bool& help,
                             std::string& error) {
  Declared declared;
  Declare(declared, options);
  const CommandLineAsks asks = ReadCommandLine(declared.app, args, error);
  help = asks == CommandLineAsks::Help;
  options.version = asks == CommandLineAsks::Version;
  // Help and the version count as success and return before Finish, so the addresses and faults
  // are not filled in then. A caller must look at `help` and `options.version` before it uses the
  // rest of the options.
  if (asks != CommandLineAsks::Run) return asks != CommandLineAsks::Refused;
  error = Finish(declared, options);
  return error.empty();
}

}  // namespace devsim
