// How every tool reads its command line, one way for all (CLI11, set up
// here): `--name VALUE` or `--name=VALUE`; `--` before arguments that start
// with a dash; each option given once, unless it says it may be repeated; a
// file name given empty refused; and a refusal said on one line that starts
// with the program's name and names the argument, with a pointer to --help
// under it (never the whole help), and a hint when a command or a long
// option looks mistyped. --help and --version whose output cannot be written
// end with the tool's status for lost output.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace CLI {
class App;
class Option;
class Validator;
}  // namespace CLI

// What the refusals and the help of one tool say.
struct CommandLineSettings {
  const char* program = "";  // the first word of every refusal: "tavo-update"
  int usageStatus = 2;
  int outputLostStatus = 1;  // --help or --version whose output could not be written
};

// The line under every refusal.
extern const char kHelpPointer[];

// Sets up `app` (and the commands added to it later) as every tool's is: the
// help's layout, `footer` under it, no Windows-style options (a path from the
// root is a file), a flag that takes no value, each option once.
void SetUpCommandLine(CLI::App& app, const char* footer);

// `option` may be given more than once, each value kept.
CLI::Option* Repeatable(CLI::Option* option);
// `option` names a file: an empty name (a variable never set) is refused,
// never taken for the option left out.
CLI::Option* NamesFile(CLI::Option* option);

// Checks for numbers: a whole number in [least, most]; a finite number in
// [least, most]. Their refusals say the value and the range.
CLI::Validator WholeNumber(unsigned long long least, unsigned long long most);
CLI::Validator RealNumber(double least, double most);

// What the command line asks for.
enum class CommandLineAsks { Run, Help, Version, Refused };

// Parses `args` (without the program's name). `said`: the help or version
// text to print, or the refusal's words (without the program's name).
CommandLineAsks ReadCommandLine(CLI::App& app, const std::vector<std::string>& args, std::string& said);

// Parses `args` and says what it must: -1 to go on; else the exit status,
// after the help or version on standard output (0, or `outputLostStatus`
// when it could not be written) or a refusal on standard error.
int ParseCommandLine(CLI::App& app, const std::vector<std::string>& args, const CommandLineSettings& settings);

// A refusal of the tool's own on its command line, said the same way;
// gives `settings.usageStatus`.
int RefuseCommandLine(const CommandLineSettings& settings, const std::string& message);

// How many single edits (a letter changed, added, dropped, or two swapped) turn `a` into `b`.
std::size_t Edits(const std::string& a, const std::string& b);

// The one of `known` that `given` is most likely a slip for (a few edits
// away, or the start of only one of them); empty when none is.
std::string Nearest(const std::string& given, const std::vector<std::string>& known);
