// The file operator: runs the operations of type "File". It checks the checksum of a
// delivered file before an "Add", hands the operation to its action, records what the
// roll-back must undo, and turns a C++ exception in its own processing into an error.
#pragma once

#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "common/base/hook.h"
#include "src/tovrin/operator/operator.h"

namespace tovrin::operators::file {

class Operator : public operators::Operator {
 public:
  explicit Operator(OperatorRecord r) : record_(std::move(r)) {}
  Outcome Process(const std::string& txid, const std::string& baseDir) override;
  // Runs the action that the operation names; an "Add" that created a path and a "Rename"
  // that the roll-back must undo are recorded.
  Error performAction(const std::string& txid, const std::string& baseDir);

 private:
  Outcome process(const std::string& txid, const std::string& baseDir);
  Error perform(const std::string& txid, const std::string& baseDir);

  OperatorRecord record_;
  // The checksum answer of an "Add" whose check is made while copying, which the copy fills.
  std::optional<std::pair<bool, Error>> copyCheck_;
};

// Copies the package's file into the installation path (creating its folder); answers the
// target when it did not exist before, else the empty text. An "Add" whose checksum is
// checked while the file is copied (a file into a folder that exists already) runs the same
// steps without this hook, since the check's answer comes back with the copy.
std::pair<std::string, Error> addAction(const std::string& txid, const std::string& baseDir,
                                        const std::string& manifestPath, const Operation& op);
inline common::base::Hook<std::pair<std::string, Error>(const std::string&, const std::string&,
                                                        const std::string&, const Operation&)>
    AddAction{addAction};

// Moves the file to its new name in the same folder; answers the old and the new path.
std::tuple<std::string, std::string, Error> renameAction(const std::string& txid,
                                                         const std::string& baseDir,
                                                         const std::string& manifestPath,
                                                         const Operation& op);
inline common::base::Hook<std::tuple<std::string, std::string, Error>(
    const std::string&, const std::string&, const std::string&, const Operation&)>
    RenameAction{renameAction};

}  // namespace tovrin::operators::file
