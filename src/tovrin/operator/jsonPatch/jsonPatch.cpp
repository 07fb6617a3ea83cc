#include "src/tovrin/operator/jsonPatch/jsonPatch.h"

#include <string_view>

#include "common/base/file.h"
#include "common/base/path.h"
#include "src/config/config.h"
#include "src/quillet/quillet.h"
#include "src/util/globals.h"

namespace tovrin::operators::jsonPatch {

namespace {

namespace base = common::base;

// The texts of the JSON-patch operator.
namespace text {
constexpr std::string_view kStarting = "Starting processing jsonPatch operator: %+v";
constexpr std::string_view kRead = "error reading file: %s with error: %s";
constexpr std::string_view kDecode = "error while decoding patch JSON: %s with error: %s";
constexpr std::string_view kApply = "error while applying patch: %+v with error: %s";
constexpr std::string_view kWrite = "error while writing modified JSON to file: %s with error: %s";

constexpr std::string_view kIndent = "    ";
}  // namespace text

// The mode of a target that is created, before the file-creation mask.
constexpr unsigned kNewFileMode = 0766;

}  // namespace

Outcome Operator::Process(const std::string& txid, const std::string& baseDir) {
  return processConfiguration(txid, text::kStarting,
                              base::path::Join(ManifestPath, Operation_.Name), Operation_,
                              Operation_.RestoreOnFailure,
                              [&] { return handleOperation(baseDir); });
}

Error Operator::handleOperation(const std::string& baseDir) {
  return patchJSON(base::path::Join(ManifestPath, Operation_.Name),
                   base::path::Join(baseDir, Operation_.InstallationPath));
}

std::tuple<std::string, std::string, Error> readFiles(const std::string& patchFile,
                                                      const std::string& target) {
  auto doc = base::ReadWholeFile(target);
  if (!doc) return {"", "", Error::Errorf(text::kRead, target, doc.error())};
  auto patch = base::ReadWholeFile(patchFile);
  if (!patch) return {"", "", Error::Errorf(text::kRead, patchFile, patch.error())};
  return {std::move(*doc), std::move(*patch), Error()};
}

Error patchJSON(const std::string& patchFile, const std::string& target) {
  const bool allowMissing = config::CurrentConfig().AllowMissingPathOnRemove;
  auto [doc, patchText, err] = readFiles(patchFile, target);
  if (err) return err;
  auto patch = quillet::DecodePatch(patchText);
  if (!patch) return Error::Errorf(text::kDecode, target, patch.error());
  auto patched = patch->ApplyIndentAllowRemove(doc, text::kIndent, allowMissing);
  if (!patched) return Error::Errorf(text::kApply, *patch, patched.error());
  if (Error e = base::ReplaceFile(target, *patched, kNewFileMode)) {
    return Error::Errorf(text::kWrite, target, e);
  }
  return Error();
}

}  // namespace tovrin::operators::jsonPatch
