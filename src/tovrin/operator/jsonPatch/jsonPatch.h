// The JSON-patch operator: runs the "Configuration" operations of manifests of version "2.0"
// by applying the delivered file as a JSON patch to the target configuration file. A failed
// patch that does not ask for a roll-back is only logged, and the operation counts as done.
#pragma once

#include <string>
#include <tuple>
#include <utility>

#include "src/tovrin/operator/operator.h"

namespace tovrin::operators::jsonPatch {

class Operator : public operators::Operator {
 public:
  Operator(Operation op, std::string manifestPath)
      : Operation_(std::move(op)), ManifestPath(std::move(manifestPath)) {}
  Outcome Process(const std::string& txid, const std::string& baseDir) override;
  // Patches the target (the base directory joined with the installation path).
  Error handleOperation(const std::string& baseDir);

  Operation Operation_;
  std::string ManifestPath;
};

// Applies the patch file to the target and writes the result over it, replacing it whole:
// the target is left as it was unless every step succeeded.
Error patchJSON(const std::string& patchFile, const std::string& target);
// The target's bytes, then the patch's; the patch is not read when the target cannot be.
std::tuple<std::string, std::string, Error> readFiles(const std::string& patchFile,
                                                      const std::string& target);

}  // namespace tovrin::operators::jsonPatch
