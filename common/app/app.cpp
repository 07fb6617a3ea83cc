/*
 * Builds the program's version metadata once per process and runs the command-line application
 * over it. ReadMetadata turns the build's version text, build date and commit id into Metadata.
 * GetMetadata keeps the first result behind a mutex. CreateVersion and VersionJSON turn that
 * metadata into the printed record. Create builds an Application whose "Version" command writes
 * the record to standardOutput and then closes it, and whose default action is the caller's.
 * Writes to standard output flush both the C and C++ streams first, so anything already buffered
 * there comes out ahead of them.
 */
#include "common/app/app.h"

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "build_info.h"
#include "common/app/cli.h"
#include "common/app/texts.h"
#include "common/json/bind.h"
#include "common/json/value.h"
#include "common/runtime/util/util.h"

namespace common::app {

namespace {

// The part of the version text that the metadata keeps.
struct VersionText {
  app::FixedFileInfo FixedFileInfo;
  app::StringFileInfo StringFileInfo;
};
// Binding fills only these two members; other members of the version text are passed over.
TOVRIN_RECORD(VersionText, field("FixedFileInfo", &VersionText::FixedFileInfo, "FixedFileInfo"),
              field("StringFileInfo", &VersionText::StringFileInfo, "StringFileInfo"));

class StandardOutput final : public base::WriteCloser {
 public:
  base::Error Write(std::string_view data) override {
    // Without this flush, text still buffered in std::cout or stdout would appear after data
    // written straight to the descriptor.
    flushStreams();
    return base::FdWriter(STDOUT_FILENO).Write(data);
  }
  base::Error Close() override {
    flushStreams();
    // A failed close is reported as a path error carrying errno.
    if (::close(STDOUT_FILENO) != 0) return base::PathError("close", "/dev/stdout", errno);
    return base::Error();
  }

 private:
  static void flushStreams() {
    std::cout.flush();
    std::fflush(stdout);
  }
};

// The arguments are ignored. The close result is dropped so that the write's error is the one
// returned.
base::Error printVersion(const std::vector<std::string>&) {
  std::shared_ptr<base::WriteCloser> out = standardOutput();
  base::Error err = WriteVersion(*out);
  (void)out->Close();
  return err;
}

}  // namespace

// For example, {1, 0, 1064, 0} prints as "1.0.1064.0".
std::string SymanticVersion::String() const {
  return base::Sprintf(texts::kSymanticVersion, Major, Minor, Patch, Build);
}

std::pair<Metadata, base::Error> ReadMetadata(std::string_view versionText,
                                              std::string_view buildDate, std::string_view sha,
                                              base::Writer& out) {
  const base::Time now = base::Now();
  base::Time compiled;
  // An unreadable date is noted on out and replaced by now; the note's own write error is dropped.
  if (auto t = base::ParseRFC1123Z(buildDate)) {
    compiled = *t;
  } else {
    (void)out.Write(base::Sprintf(texts::kBadBuildDate, buildDate) + "\n");
    compiled = now;
  }
  Metadata m;
  m.RunningSince = now;
  m.BuildSHA = std::string(sha);
  m.CompiledOn = compiled;
  // The times and commit id are set before parsing, so a version text that fails to parse still
  // yields metadata with them filled.
  auto parsed = json::Parse(std::string(versionText));
  if (!parsed) return {m, parsed.error()};
  VersionText v;
  base::Error err = json::Bind(*parsed, v);
  // Both parts are copied even when binding failed, so the caller gets whatever did bind together
  // with the error.
  m.FixedFileInfo = v.FixedFileInfo;
  m.StringFileInfo = v.StringFileInfo;
  return {m, err};
}

std::pair<Metadata*, base::Error> GetMetadata() {
  static std::mutex lock;
  // The pointer is never freed and is stored even when reading failed, so later calls return it
  // with no error.
  static Metadata* metadata = nullptr;
  std::lock_guard<std::mutex> guard(lock);
  if (metadata != nullptr) return {metadata, base::Error()};
  std::shared_ptr<base::WriteCloser> out = standardOutput();
  // A note about a bad build date goes to standard output.
  auto [m, err] = ReadMetadata(TOVRIN_VERSION_TEXT, TOVRIN_BUILD_DATE, TOVRIN_BUILD_SHA, *out);
  metadata = new Metadata(std::move(m));
  return {metadata, err};
}

base::Error CreateVersion(Version* v) {
  auto [m, err] = GetMetadata();
  // On an error, v is left as the caller gave it.
  if (err) return err;
  v->Name = m->StringFileInfo.Filename;
  v->FileVersion = m->FixedFileInfo.FileVersion.String();
  v->ProductVersion = m->StringFileInfo.ProductVersion;
  // The last-modified time is always the zero time, which prints as "0001-01-01T00:00:00Z".
  v->LastModifiedOn = base::Time();
  v->BuildSHA = m->BuildSHA;
  v->CompiledOn = m->CompiledOn;
  v->RunningSince = m->RunningSince;
  return base::Error();
}

std::string VersionJSON(const Version& v) {
  std::string out = "{";
  auto member = [&](std::string_view key, std::string_view value) {
    // A size above 1 means a member already follows the "{", so a comma comes before every member
    // but the first.
    if (out.size() > 1) out += ',';
    json::AppendQuoted(out, key, true);
    out += ':';
    json::AppendQuoted(out, value, true);
  };
  member("name", v.Name);
  member("file_version", v.FileVersion);
  member("product_version", v.ProductVersion);
  member("lastModifiedOn", base::FormatRFC3339Nano(v.LastModifiedOn));
  member("build_sha", v.BuildSHA);
  member("compiled_on", base::FormatRFC3339Nano(v.CompiledOn));
  member("running_since", base::FormatRFC3339Nano(v.RunningSince, true));
  out += '}';
  return out;
}

base::Error WriteVersion(base::Writer& w) {
  Version v;
  if (base::Error err = CreateVersion(&v)) return err;
  return w.Write(VersionJSON(v));
}

std::shared_ptr<base::WriteCloser> openStandardOutput() {
  return std::make_shared<StandardOutput>();
}

base::Error Create(Execute action) {
  // The error is dropped; m is never null because GetMetadata stores metadata even when reading
  // failed.
  auto [m, metadataErr] = GetMetadata();
  (void)metadataErr;
  Application application;
  application.name = m->StringFileInfo.Filename;
  application.usage = m->StringFileInfo.Description;
  application.version = m->StringFileInfo.ProductVersion;
  application.compiled = m->CompiledOn;
  application.copyright = m->StringFileInfo.Copyright;
  application.commands.push_back(Command{texts::kVersionCommand,
                                         {texts::kVersionCommand},
                                         texts::kVersionUsage,
                                         m->StringFileInfo.ProductName,
                                         printVersion});
  // With an empty action, running the default action returns no error.
  application.action = [action = std::move(action)](const std::vector<std::string>& args) {
    return action ? action(args) : base::Error();
  };
  std::shared_ptr<base::WriteCloser> out = standardOutput();
  // The full argument list, program path included, is passed; Run skips argument 0.
  return application.Run(runtime::util::Args(), *out);
}

}  // namespace common::app
