/*
 * Implements argument parsing and help for Application. Run skips argument 0, then reads leading
 * options until a non-option or "--". It answers help and version itself, and fails on any other
 * option. The first remaining argument can name "help" or a command, which gets the rest.
 * Otherwise every remaining argument goes to the default action. HelpText lays out commands and
 * options in two columns.
 */
#include "common/app/cli.h"

#include <algorithm>

#include "common/app/texts.h"

namespace common::app {

namespace {

// The option's name without its leading dashes.
std::string optionName(const std::string& arg) {
  // "--help" gives "help" and "-v" gives "v"; an argument made only of dashes, such as "---",
  // gives an empty name, which Run reports as unknown.
  std::size_t i = arg.find_first_not_of('-');
  return i == std::string::npos ? std::string() : arg.substr(i);
}

bool isHelp(const std::string& name) {
  return name == texts::kHelpCommand || name == texts::kHelpAlias;
}

void appendRow(std::string& out, std::string_view left, std::string_view right) {
  constexpr std::size_t kWidth = 18;
  out += "  ";
  out += left;
  // Left parts are padded to 18 columns: "-h, --help" (10 chars) gets 8 spaces, and a left part of
  // 18 or more gets one space.
  out.append(left.size() < kWidth ? kWidth - left.size() : 1, ' ');
  out += right;
  out += '\n';
}

}  // namespace

std::string Application::HelpText() const {
  std::string out;
  out += name;
  out += ' ';
  out += version;
  // The compiled time is shown only when it is not the zero time.
  if (!compiled.IsZero()) {
    out += " (compiled ";
    out += base::FormatRFC3339Nano(compiled);
    out += ')';
  }
  out += '\n';
  if (!usage.empty()) {
    out += usage;
    out += '\n';
  }
  out += "\nUsage: ";
  out += name;
  out += " [--help | --version] [command] [arguments...]\n\nCommands:\n";
  for (const Command& c : commands) {
    std::string names = c.name;
    for (const std::string& a : c.aliases) {
      // An alias equal to the name is left out, so a "Version" command with alias "Version" is
      // listed once.
      if (a != c.name) names += ", " + a;
    }
    std::string text = c.usage;
    if (!c.category.empty()) text += " [" + c.category + "]";
    appendRow(out, names, text);
  }
  appendRow(out, std::string(texts::kHelpCommand) + ", " + texts::kHelpAlias, texts::kHelpUsage);
  out += "\nOptions:\n";
  appendRow(out, "-h, --help", texts::kHelpUsage);
  appendRow(out, "-v, --version", texts::kVersionFlagUsage);
  if (!copyright.empty()) {
    out += '\n';
    out += copyright;
    out += '\n';
  }
  return out;
}

base::Error Application::Run(const std::vector<std::string>& args, base::Writer& out) const {
  // An empty list starts at 0 and yields no positional arguments.
  std::size_t i = args.empty() ? 0 : 1;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Anything shorter than 2 chars or not starting with "-" ends the options; a lone "-" is
    // therefore positional.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    const std::string option = optionName(arg);
    // Since every leading dash is stripped, "-help", "--h" and "--v" count too.
    if (isHelp(option)) return out.Write(HelpText());
    if (option == "version" || option == "v") {
      return out.Write(base::Sprintf(texts::kVersionFlagLine, name, version));
    }
    base::Error err = base::Error::Errorf(texts::kUnknownOption, arg);
    (void)out.Write(err.message() + "\n\n" + HelpText());
    return err;
  }
  std::vector<std::string> positional(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (!positional.empty()) {
    const std::string& first = positional.front();
    // "help" is recognised only as the first positional, so "Version help" passes "help" to that
    // command.
    if (isHelp(first)) return out.Write(HelpText());
    // Commands are tried in order and the first match wins; a matched command with no action
    // returns no error.
    for (const Command& c : commands) {
      bool named = c.name == first ||
                   std::find(c.aliases.begin(), c.aliases.end(), first) != c.aliases.end();
      if (!named) continue;
      std::vector<std::string> rest(positional.begin() + 1, positional.end());
      return c.action ? c.action(rest) : base::Error();
    }
  }
  return action ? action(positional) : base::Error();
}

}  // namespace common::app
