// A small command-line frame: an application with a name, a version, commands and a default
// action. Options are read up to the first argument that does not begin with "-"; its own
// options are --help (-h) and --version (-v), and its own command is "help" ("h").
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "common/base/error.h"
#include "common/base/io.h"
#include "common/base/times.h"

namespace common::app {

using Action = std::function<base::Error(const std::vector<std::string>& args)>;

struct Command {
  std::string name;
  std::vector<std::string> aliases;
  std::string usage;
  std::string category;
  Action action;  // receives the arguments after the command's name
};

struct Application {
  std::string name;
  std::string usage;
  std::string version;
  base::Time compiled;
  std::string copyright;
  std::vector<Command> commands;
  Action action;  // the default action, with the positional arguments

  // Runs over a whole argument list (argument 0 is the program); help and the version line
  // go to out. The result is the command's or the default action's.
  base::Error Run(const std::vector<std::string>& args, base::Writer& out) const;
  std::string HelpText() const;
};

}  // namespace common::app
