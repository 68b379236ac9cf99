#include "tools/common/command_line.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

const char kHelpPointer[] = "Run with --help for more information.";

namespace {

// A flag: given or not, with no value of its own.
bool TakesNoValue(const CLI::Option& option) { return option.get_type_size_max() == 0 || option.get_expected_max() == 0; }

// The help's lines stay within a terminal's 80 columns.
constexpr std::size_t kHelpWidth = 79;
constexpr std::size_t kNameColumn = 30;

// `text` cut at blanks into lines of at most `width` characters.
std::string Wrapped(const std::string& text, std::size_t width) {
  std::string out, line;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    start = end + 1;
    if (word.empty()) continue;
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      out += line + "\n";
      line.clear();
    }
    line += (line.empty() ? "" : " ") + word;
  }
  return out + line;
}

// The layout of every tool's help: an option's value named as its
// declaration names it (never its type, default or checks), and its words
// wrapped under each other within 80 columns.
class HelpLayout : public CLI::Formatter {
 public:
  HelpLayout() {
    column_width(kNameColumn);
    label("SUBCOMMAND", "COMMAND");
    label("SUBCOMMANDS", "COMMANDS");
  }
  // The usage line first, then what the program does, as GNU's tools say it.
  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    if (mode == CLI::AppFormatMode::Sub) return make_expanded(app);
    std::string text = make_usage(app, name) + "\n" + Wrapped(app->get_description(), kHelpWidth) + "\n" +
                       make_positionals(app) + make_groups(app, mode) + make_subcommands(app, mode) + "\n" +
                       make_footer(app);
    // One blank line between parts.
    for (std::size_t at = text.find("\n\n\n"); at != std::string::npos; at = text.find("\n\n\n"))
      text.erase(at, 1);
    return text;
  }
  // "-j, --parallel", as GNU's tools list them.
  std::string make_option_name(const CLI::Option* option, bool positional) const override {
    if (positional) return option->get_name(true, false);
    std::string names;
    for (const std::string& name : option->get_snames()) names += (names.empty() ? "-" : ", -") + name;
    for (const std::string& name : option->get_lnames()) names += (names.empty() ? "--" : ", --") + name;
    return names;
  }
  std::string make_option_opts(const CLI::Option* option) const override {
    if (option->get_positional() || TakesNoValue(*option)) return "";
    return " " + (option->get_option_text().empty() ? std::string("VALUE") : option->get_option_text());
  }
  std::string make_option_desc(const CLI::Option* option) const override {
    return Wrapped(option->get_description(), kHelpWidth - kNameColumn);
  }
  std::string make_option_usage(const CLI::Option* option) const override {
    const std::string name = option->get_name();
    return option->get_required() ? name : "[" + name + (option->get_items_expected_max() > 1 ? "...]" : "]");
  }
  std::string make_subcommand(const CLI::App* command) const override {
    std::stringstream out;
    CLI::detail::format_help(out, command->get_name(), Wrapped(command->get_description(), kHelpWidth - kNameColumn),
                             column_width_);
    return out.str();
  }
};

// The long names of `app`'s options ("--skip-written"), for a hint.
std::vector<std::string> LongNames(const CLI::App& app) {
  std::vector<std::string> names;
  for (const CLI::Option* option : app.get_options())
    for (const std::string& name : option->get_lnames()) names.push_back("--" + name);
  return names;
}

// The command the arguments reached: the last one selected.
const CLI::App* Reached(const CLI::App& app) {
  const CLI::App* reached = &app;
  for (std::vector<CLI::App*> selected = app.get_subcommands(); !selected.empty();
       selected = selected.front()->get_subcommands())
    reached = selected.front();
  return reached;
}

std::string CommandNames(const CLI::App& app) {
  std::string names;
  const std::vector<const CLI::App*> commands = app.get_subcommands([](const CLI::App*) { return true; });
  for (std::size_t i = 0; i < commands.size(); ++i)
    names += (i == 0 ? "" : i + 1 == commands.size() ? " or " : ", ") + commands[i]->get_name();
  return names;
}

// An argument left over: an option no command has, a command that is none,
// or one argument too many. Empty when none was left.
std::string LeftOver(const CLI::App& app) {
  for (const std::string& arg : app.remaining(true)) {
    if (arg == "--") continue;
    const CLI::App* reached = Reached(app);
    if (arg.size() > 1 && arg[0] == '-') {
      const std::string name = arg.substr(0, arg.find('='));
      const std::string hint = name.rfind("--", 0) == 0 ? Nearest(name, LongNames(*reached)) : "";
      return "unknown option " + name + (hint.empty() ? "" : " (did you mean " + hint + "?)");
    }
    if (reached == &app && !app.get_subcommands([](const CLI::App*) { return true; }).empty()) {
      std::vector<std::string> commands;
      for (const CLI::App* command : app.get_subcommands([](const CLI::App*) { return true; }))
        commands.push_back(command->get_name());
      const std::string hint = Nearest(arg, commands);
      return "unknown command " + arg + (hint.empty() ? " (" + CommandNames(app) + ")" : " (did you mean " + hint + "?)");
    }
    return "unexpected argument " + arg;
  }
  return "";
}

// An option given more than once that may be given once, or a file name
// given empty, in `app` or the commands it reached.
std::string Misgiven(const CLI::App& app) {
  for (const CLI::App* command = &app; command != nullptr;) {
    for (const CLI::Option* option : command->get_options()) {
      const bool repeatable = option->get_multi_option_policy() == CLI::MultiOptionPolicy::TakeAll ||
                              option->get_items_expected_max() > 1;
      if (!repeatable && option->count() > 1)
        return option->get_name() + " is given more than once";
    }
    const std::vector<CLI::App*> selected = command->get_subcommands();
    command = selected.empty() ? nullptr : selected.front();
  }
  return "";
}

// CLI11's words for a refusal, in ours where they are unclear.
std::string Reworded(const CLI::ParseError& error) {
  std::string what = error.what();
  const std::string kind = error.get_name();
  if (kind == "ArgumentMismatch") {
    const std::size_t colon = what.find(':');
    const std::string name = what.substr(0, colon);
    if (what.find("missing") != std::string::npos) return name + " needs a value";
    // "raw was given a disallowed flag override"
    if (what.find("flag override") != std::string::npos) return "--" + what.substr(0, what.find(' ')) + " takes no value";
    return name + ": " + (colon == std::string::npos ? what : what.substr(colon + 2));
  }
  if (kind == "ValidationError") {
    // "--log: was given an empty file name"
    const std::size_t at = what.find(": was given");
    if (at != std::string::npos) return what.substr(0, at) + what.substr(at + 1);
  }
  if (kind == "ConversionError") {
    // "Could not convert: --port = x"
    const std::size_t at = what.find(": "), equals = what.find(" = ");
    if (at != std::string::npos && equals != std::string::npos && equals > at)
      return what.substr(at + 2, equals - at - 2) + ": " + what.substr(equals + 3) + " is not a usable value";
  }
  return what;
}

bool Written(const std::string& text) {
  return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0 &&
         std::ferror(stdout) == 0;
}

}  // namespace

void SetUpCommandLine(CLI::App& app, const char* footer) {
  app.formatter(std::make_shared<HelpLayout>());
  app.footer(footer);
  app.allow_windows_style_options(false);
  app.allow_extras();
  app.set_help_flag("-h,--help", "show this help and end");
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)->disable_flag_override();
}

CLI::Option* Repeatable(CLI::Option* option) {
  return option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)->allow_extra_args(false);
}

CLI::Option* NamesFile(CLI::Option* option) {
  return option->check(CLI::Validator(
      [](const std::string& value) { return value.empty() ? std::string("was given an empty file name") : std::string(); },
      ""));
}

CLI::Validator WholeNumber(unsigned long long least, unsigned long long most) {
  return CLI::Validator(
      [least, most](const std::string& text) {
        if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos)
          return text + " is not a whole number";
        const unsigned long long value = std::strtoull(text.c_str(), nullptr, 10);
        if (value < least || value > most)
          return text + " is not between " + std::to_string(least) + " and " + std::to_string(most);
        return std::string();
      },
      "");
}

CLI::Validator RealNumber(double least, double most) {
  return CLI::Validator(
      [least, most](const std::string& text) {
        char* end = nullptr;
        errno = 0;
        const double value = text.empty() || text[0] == ' ' ? NAN : std::strtod(text.c_str(), &end);
        if (end == nullptr || *end != '\0' || !std::isfinite(value)) return text + " is not a number";
        if (value < least || value > most) {
          char range[96];
          std::snprintf(range, sizeof range, " is not between %g and %g", least, most);
          return text + range;
        }
        return std::string();
      },
      "");
}

CommandLineAsks ReadCommandLine(CLI::App& app, const std::vector<std::string>& args, std::string& said) {
  std::vector<std::string> reversed(args.rbegin(), args.rend());  // CLI11 takes them last first
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    said = app.help();
    return CommandLineAsks::Help;
  } catch (const CLI::CallForAllHelp&) {
    said = app.help("", CLI::AppFormatMode::All);
    return CommandLineAsks::Help;
  } catch (const CLI::CallForVersion& version) {
    said = std::string(version.what()) + "\n";
    return CommandLineAsks::Version;
  } catch (const CLI::ParseError& error) {
    // An unknown option is the fault to name first, whatever it left missing.
    said = LeftOver(app);
    if (said.empty()) said = Reworded(error);
    return CommandLineAsks::Refused;
  }
  said = LeftOver(app);
  if (said.empty()) said = Misgiven(app);
  if (said.empty() && Reached(app) == &app && !app.get_subcommands([](const CLI::App*) { return true; }).empty())
    said = "no command given (" + CommandNames(app) + ")";
  return said.empty() ? CommandLineAsks::Run : CommandLineAsks::Refused;
}

int ParseCommandLine(CLI::App& app, const std::vector<std::string>& args, const CommandLineSettings& settings) {
  std::string said;
  switch (ReadCommandLine(app, args, said)) {
    case CommandLineAsks::Run: return -1;
    case CommandLineAsks::Help:
    case CommandLineAsks::Version:
      if (Written(said)) return 0;
      std::fprintf(stderr, "%s: cannot write the output: %s\n", settings.program, std::strerror(errno));
      return settings.outputLostStatus;
    case CommandLineAsks::Refused: break;
  }
  return RefuseCommandLine(settings, said);
}

int RefuseCommandLine(const CommandLineSettings& settings, const std::string& message) {
  std::fprintf(stderr, "%s: %s\n%s\n", settings.program, message.c_str(), kHelpPointer);
  return settings.usageStatus;
}

std::size_t Edits(const std::string& a, const std::string& b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] != b[j - 1] ? 1 : 0)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

std::string Nearest(const std::string& given, const std::vector<std::string>& known) {
  // Short words are a few edits from too much: one edit for them, two for longer.
  const std::size_t allowed = given.size() < 6 ? 1 : 2;
  std::string best, started;
  std::size_t bestEdits = allowed + 1, starts = 0;
  for (const std::string& name : known) {
    const std::size_t edits = Edits(given, name);
    if (edits < bestEdits) best = name, bestEdits = edits;
    if (given.size() >= 4 && name.size() > given.size() && name.compare(0, given.size(), given) == 0)
      started = name, ++starts;
  }
  if (!best.empty()) return best;
  return starts == 1 ? started : "";
}
