// The merge operator: runs the "Configuration" operations of manifests whose version is not
// "2.0". It checks the delivered file's checksum, then merges that file into the target JSON
// file, adding or removing content as the operation's action says. A failed merge that does
// not ask for a roll-back is only logged, and the operation counts as done.
#pragma once

#include <string>
#include <utility>

#include "src/tovrin/operator/operator.h"

namespace tovrin::operators::conf {

class ConfigOperator : public operators::Operator {
 public:
  explicit ConfigOperator(OperatorRecord r) : record_(std::move(r)) {}
  Outcome Process(const std::string& txid, const std::string& baseDir) override;
  // The merge of the delivered file into the target, in the mode that the action names.
  Error handleOperation(const std::string& baseDir);

 private:
  OperatorRecord record_;
};

}  // namespace tovrin::operators::conf
