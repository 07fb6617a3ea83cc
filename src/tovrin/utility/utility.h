// Services that the manifest processor and the operators run around each operation and each
// package: filling operation fields from template data held in environment variables, copying
// a vendor installer's log into the package row, logging the state of the configuration folder,
// and the JSON merge of configuration files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include "common/autoupdate/autoupdate.h"
#include "common/base/error.h"
#include "common/base/hook.h"
#include "src/tovrin/manifest/manifest.h"

namespace tovrin::utility {

using common::base::Error;

// Expands in place every field that the operation's templateFields names, with the JSON
// object held in the named environment variable as data. The first failure ends the
// expansion; fields expanded before it keep their new texts. Every error text starts with the
// name of its kind: ErrTemplateNotSupported, ErrTemplateInvalid, ErrTemplateInvalidSource,
// ErrTemplateExecuteFailed or ErrTemplatePanic.
Error templateOperation(manifest::Operation& op);

// After an "Execute" operation of a "package-vendor" package: reads the installer's log file
// that the package's manifest names and keeps it in the row's InstallerLogs. Never fails; any
// problem is logged and leaves the row as it was.
void populateVendorInstallerLogs(const std::string& txid, const std::string& packageFolder,
                                 common::autoupdate::PackageInstallationStatus& row,
                                 const manifest::Operation& op);

// The log file, maximum size and read-from-tail flag of the first "Execute" operation of the
// install list that names a log file.
std::tuple<std::string, std::int64_t, bool, Error> getLogAttributes(
    const std::string& txid, const std::string& manifestPath);

// Logs path, size and checksum of every entry of the folder "config" under the base
// directory, each line starting with the label.
void logConfigFolder(const std::string& label, const std::string& txid, const std::string& baseDir);
inline common::base::Hook<void(const std::string&, const std::string&, const std::string&)>
    printConfigLogs{logConfigFolder};

// The JSON merge of a "Configuration" operation: a JSON file of the package, the delta, is
// merged into an installed JSON file, the target. Objects are merged member by member, and
// lists of objects element by element, matching elements by a key member ("name" unless the
// delta names another). The merged document replaces the target whole, written with tab
// indentation and its members in byte order; any failure leaves the target as it was.

// A JSON object as the merge reads and writes it: members in byte order of their names, the
// later of two members of one name winning. What it holds is reachable only inside this
// package.
class Document {
 public:
  Document();  // an empty object
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  struct Tree;
  Tree& tree() { return *tree_; }
  const Tree& tree() const { return *tree_; }

 private:
  std::unique_ptr<Tree> tree_;
};

// A merge mode. ModeAdd ("Add") puts the delta's members into the target, replacing values;
// ModeLess ("Remove") takes them out.
class IMergeMode {
 public:
  virtual ~IMergeMode() = default;
  // The action that travels with the mode through the merge: "Add" or "Remove".
  virtual std::string_view Action() const = 0;
  // Reads the target, then the delta, merges the delta into the target and writes the target.
  Error MergeMaps(const std::string& deltaPath, const std::string& targetPath) const;
};

class ModeAdd final : public IMergeMode {
 public:
  std::string_view Action() const override { return "Add"; }
};

class ModeLess final : public IMergeMode {
 public:
  std::string_view Action() const override { return "Remove"; }
};

// Adds the members of the file's top-level object to the object (a top-level null adds
// nothing); any other top-level value, an empty file or malformed JSON is an error, and text
// after the first value is not read. Nesting deeper than the JSON reader allows is an error.
Error readJSONFileImpl(const std::string& path, Document& object);
// Replaces the file whole with the object as one JSON document and a line end; a new file gets
// mode 0666 before the file-creation mask.
Error writeJSONFileImpl(const std::string& path, const Document& object);
// Reads the target, then (when that worked) the delta, each into a fresh object; answers the
// target object, the delta object and the error of the read that failed, naming its path.
std::tuple<Document, Document, Error> readBothJSONFilesImpl(const std::string& deltaPath,
                                                            const std::string& targetPath);

inline common::base::Hook<Error(const std::string&, Document&)> readJSONFile{readJSONFileImpl};
inline common::base::Hook<Error(const std::string&, const Document&)> writeJSONFile{
    writeJSONFileImpl};
inline common::base::Hook<std::tuple<Document, Document, Error>(const std::string&,
                                                                const std::string&)>
    readBothJSONFiles{readBothJSONFilesImpl};

}  // namespace tovrin::utility
