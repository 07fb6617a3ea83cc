// The command line of a benchmark: options "--name value", each with the default that its
// variable holds when it is declared. --help prints the usage line and ends the program; an
// unknown option, a missing value or a number that is not a positive whole one is refused with
// the usage line and exit status 2, before any work starts.
#pragma once

#include <charconv>
#include <concepts>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/tempfolder.h"

namespace bench {

class Options {
 public:
  explicit Options(std::string program) : program_(std::move(program)) {}

  // A count or a size.
  template <std::integral Number>
  void add(std::string name, Number& value) {
    options_.push_back({std::move(name), std::to_string(value), "a positive whole number",
                        [&value](std::string_view text) {
                          Number n{};
                          const char* last = text.data() + text.size();
                          auto [end, ec] = std::from_chars(text.data(), last, n);
                          if (ec != std::errc() || end != last || n <= 0) return false;
                          value = n;
                          return true;
                        }});
  }
  // A text, such as a folder.
  void add(std::string name, std::string& value) {
    options_.push_back({std::move(name), value, "a value", [&value](std::string_view text) {
                          if (text.empty()) return false;
                          value = text;
                          return true;
                        }});
  }

  // What a command line asks for: the benchmark's run with the declared variables set, the
  // usage, or neither, for the reason that `refused` gives.
  struct Reading {
    bool help = false;
    std::string refused;
  };
  Reading parse(int argc, char** argv) const {
    for (int i = 1; i < argc; i += 2) {
      const std::string_view name = argv[i];
      if (name == "--help") return {.help = true, .refused = ""};
      const Option* option = nullptr;
      for (const Option& o : options_) {
        if (name == o.name) option = &o;
      }
      if (option == nullptr) return {.refused = "unknown option " + std::string(name)};
      if (i + 1 == argc || !option->set(argv[i + 1])) {
        return {.refused = option->name + " needs " + option->kind};
      }
    }
    return {};
  }

  // Reads argv into the declared variables, or prints the usage and ends the program.
  void read(int argc, char** argv) const {
    const Reading r = parse(argc, argv);
    if (r.help) {
      std::printf("%s\n", usage().c_str());
      std::exit(0);
    }
    if (!r.refused.empty()) {
      std::fprintf(stderr, "%s: %s\n%s\n", program_.c_str(), r.refused.c_str(), usage().c_str());
      std::exit(2);
    }
  }

  // "usage: program [--name default] ..."
  std::string usage() const {
    std::string out = "usage: " + program_;
    for (const Option& o : options_) out += " [" + o.name + " " + o.shown + "]";
    return out;
  }

 private:
  struct Option {
    std::string name;
    std::string shown;
    std::string kind;
    std::function<bool(std::string_view)> set;
  };

  std::string program_;
  std::vector<Option> options_;
};

// The folder for a benchmark's files: a fresh one inside parent (its --dir), removed with what it
// holds when the guard ends; nothing else in parent is touched. A folder that cannot be made
// ends the program.
inline std::unique_ptr<testfiles::TempFolder> workFolder(const std::string& program,
                                                         const std::string& parent) {
  try {
    return std::make_unique<testfiles::TempFolder>(program, parent);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), e.what());
    std::exit(1);
  }
}

}  // namespace bench
