/*
 * Runs one configuration operation of a package: Process hands processConfiguration a start text,
 * the delivered file's path, the operation, whether a roll-back is wanted, and a callback. The
 * callback, handleOperation, merges the delivered JSON file into the target under baseDir. It adds
 * with "Add" and removes with "Remove", matched exactly and with case. Any other action returns an
 * unsupported-action error.
 */
#include "src/tovrin/operator/conf/conf.h"

#include <string_view>

#include "common/base/path.h"
#include "src/tovrin/utility/utility.h"
#include "src/util/globals.h"

namespace tovrin::operators::conf {

namespace {

namespace path = common::base::path;

// The texts of the merge operator.
namespace text {
constexpr std::string_view kStarting = "Starting processing conf operator: %+v";
constexpr std::string_view kUnsupported = "%s : Unsupported Action : %s";
constexpr std::string_view kOperationCode = "TQConfigOperationError";
constexpr std::string_view kAdd = "Add";
constexpr std::string_view kRemove = "Remove";
}  // namespace text

}  // namespace

Outcome ConfigOperator::Process(const std::string& txid, const std::string& baseDir) {
  const Operation& op = record_.Operation_;
  // The delivered file lives in the manifest's folder under the operation's name, the same path
  // handleOperation merges from.
  return processConfiguration(txid, text::kStarting, path::Join(record_.ManifestPath, op.Name), op,
                              restoreWanted(record_), [&] { return handleOperation(baseDir); });
}

Error ConfigOperator::handleOperation(const std::string& baseDir) {
  const Operation& op = record_.Operation_;
  std::string delta = path::Join(record_.ManifestPath, op.Name);
  std::string target = path::Join(baseDir, op.InstallationPath);
  // The comparison is exact, so "add" in lower case falls through to the unsupported-action error.
  if (op.Action == text::kAdd) return utility::ModeAdd().MergeMaps(delta, target);
  if (op.Action == text::kRemove) return utility::ModeLess().MergeMaps(delta, target);
  return Error::Errorf(text::kUnsupported, text::kOperationCode, op.Action);
}

}  // namespace tovrin::operators::conf
