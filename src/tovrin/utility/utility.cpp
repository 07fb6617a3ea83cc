/*
 * Expands templated fields of a manifest operation and logs files tied to a package install.
 * templateOperation goes through the operation's TemplateFields map of field name to environment
 * variable. For each entry it finds the field by reflection, parses its text as a template and
 * runs it against the JSON object held in that variable. It then writes the result back into the
 * field, and the first error ends the walk. populateVendorInstallerLogs reads the package manifest
 * for the log file's attributes and copies that file's content into a vendor row. logConfigFolder
 * logs the path, size and checksum of each entry in the config folder.
 */
#include "src/tovrin/utility/utility.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <vector>

#include "common/base/path.h"
#include "common/exception/exception.h"
#include "common/json/bind.h"
#include "common/json/value.h"
#include "common/texttemplate/texttemplate.h"
#include "src/fileutils/fileutils.h"
#include "src/util/globals.h"

namespace tovrin::utility {

namespace {

namespace base = common::base;
namespace json = common::json;
using manifest::Operation;

constexpr std::string_view kNotSupported = "ErrTemplateNotSupported %s";
constexpr std::string_view kInvalid = "ErrTemplateInvalid %v";
constexpr std::string_view kInvalidSource = "ErrTemplateInvalidSource %v";
constexpr std::string_view kExecuteFailed = "ErrTemplateExecuteFailed %v";
constexpr std::string_view kPanic = "ErrTemplatePanic %v";
constexpr std::string_view kNoText = "field %s does not hold text";
constexpr std::string_view kNoData = "unexpected end of JSON input";

constexpr std::string_view kVendorType = "package-vendor";
constexpr std::string_view kExecuteAction = "Execute";
constexpr std::string_view kManifestFile = "manifest.json";
constexpr std::string_view kReadingManifestCode = "ErrorReadingManifest";
constexpr std::string_view kManifestUnreadable =
    "Not able to read vendor manifest.Skipping logs reading part for at manifest %s and error %v";
constexpr std::string_view kNoLogAttributes = "no attribute found for log files";
constexpr std::string_view kLogAttributes = "Logs attribute from manifest file are %+v";
constexpr std::string_view kReadAllCode = "TQGetContentReadAllError";
constexpr std::string_view kLogUnreadable =
    "Skip setting logs to package Installation status.Error received from reading file at %s and "
    "err %v";
constexpr std::string_view kLogsSet =
    "Setting logs content to package installation status table for file %s";

constexpr std::string_view kConfigFolder = "/config";
constexpr std::string_view kConfigLogsCode = "TQPrintConfigLogsError";
constexpr std::string_view kFolderMissing = "%s Path %s does not exist";
constexpr std::string_view kFolderUnreadable =
    "%s | %s | %s: failed to read directory %s; error %v";
constexpr std::string_view kFileSystem = "FileSystem";
constexpr std::string_view kAccessDenied = "AccessDenied";
constexpr std::string_view kEntryLine = " :: Filepath : %s :: Size : %d :: Checksum : %s";

// The text field of the operation called name: found is false when the record has no such
// field, text is null when the field holds something else than text.
struct FieldRef {
  bool found = false;
  std::string* text = nullptr;
};

FieldRef findField(Operation& op, std::string_view name) {
  FieldRef ref;
  base::forEachField<Operation>([&](const auto& f) {
    // Only the first field whose name matches is taken; once found, later fields are skipped.
    if (ref.found || f.name != name) return;
    ref.found = true;
    using T = typename std::decay_t<decltype(f)>::Type;
    // Only a std::string field yields a pointer into op; any other field type leaves text null
    // while found is still true.
    if constexpr (std::is_same_v<T, std::string>) ref.text = &f.of(op);
  });
  return ref;
}

// The template data: the JSON object in the variable; null gives empty data.
base::Result<json::Value> templateData(const std::string& variable) {
  const char* value = std::getenv(variable.c_str());
  // An unset variable and an empty one fail the same way, with the error text a JSON reader gives
  // for empty input.
  if (value == nullptr || *value == '\0') return std::unexpected(Error::New(std::string(kNoData)));
  auto doc = json::Parse(value);
  if (!doc) return std::unexpected(doc.error());
  // A top-level array, number, text or boolean is refused with a bind type error that names
  // "object"; null passes and serves as empty data.
  if (!doc->isObject() && !doc->isNull()) {
    return std::unexpected(json::bind_detail::typeError(*doc, "object"));
  }
  return doc;
}

Error expandField(Operation& op, const std::string& name, const std::string& variable) {
  FieldRef field = findField(op, name);
  if (!field.found) return Error::Errorf(kNotSupported, name);
  // A field that does not hold text is parsed as an empty template, so template, data and
  // execution errors still come first. The non-text check is made only after execution.
  auto tmpl = common::texttemplate::Template::Parse(name, field.text ? *field.text : std::string());
  if (!tmpl) return Error::Errorf(kInvalid, tmpl.error());
  auto data = templateData(variable);
  if (!data) return Error::Errorf(kInvalidSource, data.error());
  auto out = tmpl->Execute(*data);
  if (!out) return Error::Errorf(kExecuteFailed, out.error());
  // Reached only when the template parsed and ran, so this error means the named field exists but
  // holds no text.
  if (field.text == nullptr) return Error::Errorf(kPanic, base::Sprintf(kNoText, name));
  *field.text = std::move(*out);
  return Error();
}

// The text with every "%" doubled, so that it stands for itself in a format.
std::string literalFormat(std::string_view text) {
  std::string out;
  for (char c : text) {
    out += c;
    // For example "50% done" becomes "50%% done", which the logger prints back as "50% done".
    if (c == '%') out += '%';
  }
  return out;
}

}  // namespace

Error templateOperation(Operation& op) {
  try {
    // A copy of the entries: expanding may not change the map, but the loop must not depend
    // on that.
    const std::map<std::string, std::string> entries = op.TemplateFields;
    // Fields are expanded in the map's key order, and a failure leaves any fields expanded before
    // it changed.
    for (const auto& [name, variable] : entries) {
      if (Error err = expandField(op, name, variable)) return err;
    }
    return Error();
  } catch (...) {
    // Any exception thrown during expansion becomes a panic error carrying its text instead of
    // leaving the function.
    return Error::Errorf(kPanic, common::exception::FailureText(std::current_exception()));
  }
}

std::tuple<std::string, std::int64_t, bool, Error> getLogAttributes(
    const std::string& txid, const std::string& manifestPath) {
  auto [m, err] = manifest::readManifest(manifestPath);
  if (err) {
    // The failure is both logged here and returned, so a caller that logs the returned error
    // reports it twice.
    util::processLogger->Error(txid, kReadingManifestCode, kManifestUnreadable, manifestPath, err);
    return {"", 0, false, err};
  }
  for (const Operation& op : m.Operations) {
    // The first Execute operation that names a log file supplies all three attributes; later
    // operations are ignored.
    if (op.Action == kExecuteAction && !op.LogFile.empty()) {
      return {op.LogFile, op.LogMaxSize, op.LogReadFromTail, Error()};
    }
  }
  return {"", 0, false, Error::New(std::string(kNoLogAttributes))};
}

void populateVendorInstallerLogs(const std::string& txid, const std::string& packageFolder,
                                 common::autoupdate::PackageInstallationStatus& row,
                                 const Operation& op) {
  // Only rows of the vendor type paired with an Execute operation get logs; everything else
  // returns without reading the manifest.
  if (row.Type != kVendorType || op.Action != kExecuteAction) return;
  auto log = util::processLogger;
  const std::string manifestPath = base::path::Join(packageFolder, kManifestFile);
  auto [file, maxSize, fromTail, err] = getLogAttributes(txid, manifestPath);
  if (err) {
    log->Error(txid, kReadingManifestCode, kManifestUnreadable, manifestPath, err);
    return;
  }
  log->Info(txid, kLogAttributes, fileutils::VendorLogManifest{file, maxSize, fromTail});
  auto [content, readErr] = fileutils::ReadRawFile(txid, file, maxSize, fromTail);
  if (readErr) {
    log->Error(txid, kReadAllCode, kLogUnreadable, file, readErr);
    return;
  }
  log->Info(txid, kLogsSet, manifestPath);
  // The row changes only after both the manifest and the log file were read; on any failure it is
  // left as it was.
  row.InstallerLogs = std::move(content);
}

void logConfigFolder(const std::string& label, const std::string& txid,
                     const std::string& baseDir) {
  auto log = util::processLogger;
  const std::string folder = base::path::Join(baseDir, kConfigFolder);
  // A missing folder is only logged. The listing is still tried, and its error is what ends the
  // function.
  if (!fileutils::FileExists(folder)) log->Info(txid, kFolderMissing, kConfigLogsCode, folder);

  auto [listing, listErr] = fileutils::listDirectory(folder);
  if (listErr) {
    log->Info(txid, kFolderUnreadable, kFileSystem, kAccessDenied, kConfigLogsCode, folder,
              listErr);
    return;
  }
  const std::vector<std::string>& names = listing.names;
  // The label's percent signs are doubled so that only the entry line's directives take arguments;
  // a label of "a%s" stays literal.
  const std::string format = literalFormat(label) + std::string(kEntryLine);
  for (const std::string& name : names) {
    const std::string path = base::path::Join(folder, name);
    // Size and checksum are taken per entry by path, so each file is touched again after the
    // listing.
    log->Info(txid, format, path, fileutils::FileSize(txid, path),
              fileutils::CalculateChecksum(txid, path));
  }
}

}  // namespace tovrin::utility
