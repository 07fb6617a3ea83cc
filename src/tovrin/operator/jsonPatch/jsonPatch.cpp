/*
 * Runs one JSON-patch configuration operation. Process first checks the delivered patch file's
 * checksum against the operation. handleOperation then joins the package folder and the base
 * directory into paths for patchJSON. patchJSON reads the target and the patch, decodes and
 * applies the patch, and replaces the target whole. A checksum problem always asks for a
 * roll-back; a failed patch asks for one only when RestoreOnFailure is set, and is otherwise
 * logged as an error while an empty Outcome reports the operation as done.
 */
#include "src/tovrin/operator/jsonPatch/jsonPatch.h"

#include <string_view>

#include "common/base/file.h"
#include "common/base/path.h"
#include "src/config/config.h"
#include "src/fileutils/fileutils.h"
#include "src/quillet/quillet.h"
#include "src/util/globals.h"

namespace tovrin::operators::jsonPatch {

namespace {

namespace base = common::base;

// The texts of the JSON-patch operator.
namespace text {
constexpr std::string_view kStarting = "Starting processing jsonPatch operator: %+v";
constexpr std::string_view kChecksumError =
    "%s : Error while validating Checksum for operation: %+v, Error : %v";
constexpr std::string_view kChecksumInvalid = "%s : Checksum invalid for config operation: %+v";
constexpr std::string_view kOperationFailed =
    "%s : Config operation failed. Error:- %v Operation: %+v";
constexpr std::string_view kRead = "error reading file: %s with error: %s";
constexpr std::string_view kDecode = "error while decoding patch JSON: %s with error: %s";
constexpr std::string_view kApply = "error while applying patch: %+v with error: %s";
constexpr std::string_view kWrite = "error while writing modified JSON to file: %s with error: %s";

// Codes that fill each message's first %s. The logged failure also passes the code as the log's
// own code argument, so that ERROR line shows the code twice.
constexpr std::string_view kChecksumCode = "TQConfigOperationChecksumError";
constexpr std::string_view kOperationCode = "TQConfigOperationError";
// Four spaces per nesting level in the rewritten target, as in the test's expected output.
constexpr std::string_view kIndent = "    ";
}  // namespace text

// The mode of a target that is created, before the file-creation mask.
constexpr unsigned kNewFileMode = 0766;

}  // namespace

Outcome Operator::Process(const std::string& txid, const std::string& baseDir) {
  const Operation& op = Operation_;
  // The operation is an argument to %+v, not part of the format, so format signs inside its fields
  // print literally.
  util::processLogger->Info(txid, text::kStarting, op);
  // The checksum is of the delivered patch file in the package folder, not of the target. An error
  // from the check and a plain mismatch both ask for a roll-back, whatever RestoreOnFailure says.
  auto [valid, err] = fileutils::ValidateChecksum(base::path::Join(ManifestPath, op.Name),
                                                  op.FileHash, op.FileHashType);
  if (err) return {true, Error::Errorf(text::kChecksumError, text::kChecksumCode, op, err)};
  if (!valid) return {true, Error::Errorf(text::kChecksumInvalid, text::kChecksumCode, op)};
  Error failed = handleOperation(baseDir);
  if (!failed) return {};
  // With RestoreOnFailure the failure goes back with restore set; otherwise it is only logged and
  // the empty Outcome reports success.
  if (op.RestoreOnFailure) {
    return {true, Error::Errorf(text::kOperationFailed, text::kOperationCode, failed, op)};
  }
  util::processLogger->Error(txid, text::kOperationCode, text::kOperationFailed,
                             text::kOperationCode, failed, op);
  return {};
}

Error Operator::handleOperation(const std::string& baseDir) {
  return patchJSON(base::path::Join(ManifestPath, Operation_.Name),
                   base::path::Join(baseDir, Operation_.InstallationPath));
}

std::tuple<std::string, std::string, Error> readFiles(const std::string& patchFile,
                                                      const std::string& target) {
  // The target is read first, so a missing target is reported by its own path and the patch is
  // never opened; on any error both texts come back empty.
  auto doc = base::ReadWholeFile(target);
  if (!doc) return {"", "", Error::Errorf(text::kRead, target, doc.error())};
  auto patch = base::ReadWholeFile(patchFile);
  if (!patch) return {"", "", Error::Errorf(text::kRead, patchFile, patch.error())};
  return {std::move(*doc), std::move(*patch), Error()};
}

Error patchJSON(const std::string& patchFile, const std::string& target) {
  // Read on every call, so a change to the loaded configuration takes effect at the next patch.
  const bool allowMissing = config::CurrentConfig().AllowMissingPathOnRemove;
  auto [doc, patchText, err] = readFiles(patchFile, target);
  if (err) return err;
  auto patch = quillet::DecodePatch(patchText);
  if (!patch) return Error::Errorf(text::kDecode, target, patch.error());
  // With allowMissing, removing an absent path is not an error. Nothing is written until the whole
  // patch has applied, so a failing step leaves the target untouched.
  auto patched = patch->ApplyIndentAllowRemove(doc, text::kIndent, allowMissing);
  if (!patched) return Error::Errorf(text::kApply, *patch, patched.error());
  // The tests show that a failed write leaves the target unchanged with no extra file beside it. A
  // successful write keeps an existing target's mode, such as 0640; kNewFileMode applies only to a
  // created file.
  if (Error e = base::ReplaceFile(target, *patched, kNewFileMode)) {
    return Error::Errorf(text::kWrite, target, e);
  }
  return Error();
}

}  // namespace tovrin::operators::jsonPatch
