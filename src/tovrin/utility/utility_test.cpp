/*
 * Tests for the utility services: expanding operation fields from JSON data held in environment
 * variables, copying a vendor installer's log into a package row, and logging the configuration
 * folder. The template test runs a table of cases against a fresh operation each time. The
 * folder-based tests share a fixture that makes a temporary folder and swaps the process logger
 * for a recording log, so that log lines can be matched by their text.
 */
#include "src/tovrin/utility/utility.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "common/base/file.h"
#include "common/base/strings.h"
#include "common/runtime/logger/recording.h"
#include "src/util/globals.h"
#include "tests/support/loggerswap.h"
#include "tests/support/tempfolder.h"

namespace tovrin::utility {
namespace {

namespace base = common::base;
using common::runtime::logger::RecordingLog;
using manifest::Operation;

// The variables are set once for all cases, and each case names the variable its fields draw from.
// The third argument 1 overwrites any value the environment already held.
TEST(TemplateOperation, FillsNamedFieldsFromEnvironmentData) {
  setenv("TOVRIN_TMPL_DATA",
         R"({"host":"h.example","nested":{"path":"/opt/x"},"s":"text","n":null})", 1);
  setenv("TOVRIN_TMPL_NULL", "null", 1);
  setenv("TOVRIN_TMPL_ARRAY", "[1,2]", 1);
  setenv("TOVRIN_TMPL_TEXT", "not json", 1);
  setenv("TOVRIN_TMPL_EMPTY", "", 1);
  // Unset explicitly, so that the "unset variable" cases find no value even when the environment
  // brought one.
  unsetenv("TOVRIN_TMPL_UNSET");
  // err is matched only as a prefix of the message, because the text after the kind comes from the
  // template parser or the JSON reader.
  struct {
    std::string name;
    std::map<std::string, std::string> fields;  // field name -> variable
    std::string url;                            // the URL field's template
    std::string input;                          // the Input field's template
    std::string err;                            // start of the error; "" for none
    std::string wantURL;
    std::string wantInput;
  } cases[] = {
      {"no fields", {}, "{{.host}}", "", "", "{{.host}}", ""},
      {"lookups",
       {{"URL", "TOVRIN_TMPL_DATA"}},
       "https://{{.host}}{{ .nested.path }}/a",
       "",
       "",
       "https://h.example/opt/x/a",
       ""},
      {"text without actions passes unchanged",
       {{"URL", "TOVRIN_TMPL_DATA"}},
       "a {b} }} %s %% \\n",
       "",
       "",
       "a {b} }} %s %% \\n",
       ""},
      {"missing member",
       {{"URL", "TOVRIN_TMPL_DATA"}},
       "{{.missing}}|{{.n}}",
       "",
       "",
       "<no value>|<no value>",
       ""},
      {"null data", {{"URL", "TOVRIN_TMPL_NULL"}}, "{{.host}}", "", "", "<no value>", ""},
      {"comment and trim markers",
       {{"URL", "TOVRIN_TMPL_DATA"}},
       "x {{- /* c */ -}} y {{- .s }}",
       "",
       "",
       "xytext",
       ""},
      {"field name must be exact",
       {{"installationPath", "TOVRIN_TMPL_DATA"}},
       "",
       "",
       "ErrTemplateNotSupported installationPath",
       "",
       ""},
      {"parse error",
       {{"URL", "TOVRIN_TMPL_DATA"}},
       "{{.host",
       "",
       "ErrTemplateInvalid template: URL:1: unclosed action",
       "{{.host",
       ""},
      {"parse error comes before the variable",
       {{"URL", "TOVRIN_TMPL_UNSET"}},
       "{{ if .a }}",
       "",
       "ErrTemplateInvalid template: URL:1: ",
       "{{ if .a }}",
       ""},
      {"unset variable",
       {{"URL", "TOVRIN_TMPL_UNSET"}},
       "{{.host}}",
       "",
       "ErrTemplateInvalidSource unexpected end of JSON input",
       "{{.host}}",
       ""},
      {"empty variable",
       {{"URL", "TOVRIN_TMPL_EMPTY"}},
       "x",
       "",
       "ErrTemplateInvalidSource",
       "x",
       ""},
      {"not JSON", {{"URL", "TOVRIN_TMPL_TEXT"}}, "x", "", "ErrTemplateInvalidSource", "x", ""},
      {"not an object",
       {{"URL", "TOVRIN_TMPL_ARRAY"}},
       "x",
       "",
       "ErrTemplateInvalidSource json: cannot unmarshal array into a value of type object",
       "x",
       ""},
      {"execution error",
       {{"URL", "TOVRIN_TMPL_DATA"}},
       "{{.s.x}}",
       "",
       "ErrTemplateExecuteFailed template: URL:1: executing \"URL\" at <.s.x>: ",
       "{{.s.x}}",
       ""},
      {"a list field", {{"Arguments", "TOVRIN_TMPL_DATA"}}, "", "", "ErrTemplatePanic ", "", ""},
      {"a list field with an unset variable",
       {{"Arguments", "TOVRIN_TMPL_UNSET"}},
       "",
       "",
       "ErrTemplateInvalidSource",
       "",
       ""},
      {"a flag field", {{"ReadResult", "TOVRIN_TMPL_DATA"}}, "", "", "ErrTemplatePanic ", "", ""},
      {"the first failure ends; earlier fields keep their text",
       {{"Input", "TOVRIN_TMPL_DATA"}, {"URL", "TOVRIN_TMPL_UNSET"}},
       "{{.host}}",
       "{{.s}}",
       "ErrTemplateInvalidSource",
       "{{.host}}",
       "text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Operation op;
    op.TemplateFields = c.fields;
    op.URL = c.url;
    op.Input = c.input;
    // Arguments holds a template in every case, but only the list-field cases name it, and they
    // fail with ErrTemplatePanic. The check below shows the list is never rewritten, whether it is
    // named or not.
    op.Arguments = {"{{.host}}"};
    Error err = templateOperation(op);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      // A prefix such as "ErrTemplatePanic " with a trailing space also requires that some detail
      // follows the kind.
      EXPECT_TRUE(base::HasPrefix(err.message(), c.err)) << err.message();
    }
    // A field that fails keeps its template text; for example, "parse error" leaves URL as
    // "{{.host". In the last case std::map visits "Input" before "URL", so Input keeps its
    // expansion "text" even though the URL failure ends the call.
    EXPECT_EQ(op.URL, c.wantURL);
    EXPECT_EQ(op.Input, c.wantInput);
    EXPECT_EQ(op.Arguments, std::vector<std::string>{"{{.host}}"});
  }
}

// Gives each test a temporary folder and a recording log in place of util::processLogger.
class WithFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    // The swap is held in an optional so that it starts here and ends in TearDown, which puts the
    // previous logger back before the next test.
    logSwap_.emplace(util::processLogger, log_);
  }
  void TearDown() override { logSwap_.reset(); }
  // Every recorded message that contains the text, in the order it was logged; the match is by
  // substring.
  std::vector<std::string> linesWith(std::string_view text) const {
    std::vector<std::string> out;
    for (const auto& m : log_->messages()) {
      if (m.find(text) != std::string::npos) out.push_back(m);
    }
    return out;
  }

  testfiles::TempFolder tmp_{"tovrin-util"};
  std::string dir_;
  std::shared_ptr<RecordingLog> log_ = std::make_shared<RecordingLog>();
  std::optional<testlog::LoggerSwap> logSwap_;
};

using VendorLogs = WithFolder;

// The manifest has three Execute operations: "a" names no log file, "b" names installer.log with a
// maximum size of 4 read from the tail, and "c" names another file. Only "b" may be used.
TEST_F(VendorLogs, CapturesTheFileOfTheFirstExecuteThatNamesOne) {
  const std::string logFile = dir_ + "/installer.log";
  ASSERT_FALSE(base::WriteWholeFile(logFile, "0123456789"));
  ASSERT_FALSE(base::WriteWholeFile(
      dir_ + "/manifest.json",
      R"({"operations":[{"type":"File","action":"Execute","name":"a"},)"
      R"({"type":"File","action":"Execute","name":"b","logFile":")" +
          logFile +
          R"(","logMaxSize":4,"logReadFromTail":true},)"
          R"({"type":"File","action":"Execute","name":"c","logFile":"other.log","logMaxSize":99}]})"));
  // "6789" is the last 4 bytes of "0123456789", which follows from logMaxSize 4 and
  // logReadFromTail true. The other two rows keep "kept" because either the action is not Execute
  // or the type is not package-vendor.
  struct {
    std::string type, action;
    std::string want;
  } cases[] = {
      {"package-vendor", "Execute", "6789"},
      {"package-vendor", "Add", "kept"},
      {"LRP", "Execute", "kept"},
  };
  for (const auto& c : cases) {
    common::autoupdate::PackageInstallationStatus row;
    row.Type = c.type;
    row.InstallerLogs = "kept";
    Operation op;
    op.Action = c.action;
    populateVendorInstallerLogs("tx", dir_, row, op);
    EXPECT_EQ(row.InstallerLogs, c.want) << c.type << " " << c.action;
  }
  // Each of these lines is logged once across all three cases, so only the package-vendor Execute
  // case reads the manifest.
  EXPECT_EQ(linesWith("Logs attribute from manifest file are "),
            std::vector<std::string>{"Logs attribute from manifest file are {PackageLogFilePath:" +
                                     logFile + " PackageLogMaxSize:4 LogReadFromTail:true}"});
  EXPECT_EQ(linesWith("Setting logs content"),
            std::vector<std::string>{
                "Setting logs content to package installation status table for file " + dir_ +
                "/manifest.json"});
}

// Each stage fails at a later point than the one before, and the row must stay "kept" through all
// of them.
TEST_F(VendorLogs, ProblemsAreLoggedAndLeaveTheRow) {
  common::autoupdate::PackageInstallationStatus row;
  row.Type = "package-vendor";
  row.InstallerLogs = "kept";
  Operation op;
  op.Action = "Execute";

  // With no manifest file the read failure is logged in two lines.
  populateVendorInstallerLogs("tx", dir_, row, op);  // no manifest
  EXPECT_EQ(linesWith("Not able to read vendor manifest").size(), 2u);

  // An Execute operation without a logFile makes getLogAttributes answer its "no attribute found"
  // error.
  ASSERT_FALSE(
      base::WriteWholeFile(dir_ + "/manifest.json", R"({"operations":[{"action":"Execute"}]})"));
  populateVendorInstallerLogs("tx", dir_, row, op);
  EXPECT_EQ(linesWith("and error no attribute found for log files"),
            std::vector<std::string>{
                "ErrorReadingManifest Not able to read vendor manifest.Skipping logs reading part "
                "for at manifest " +
                dir_ + "/manifest.json and error no attribute found for log files"});

  // A log file that cannot be read is skipped with a TQGetContentReadAllError line.
  ASSERT_FALSE(base::WriteWholeFile(
      dir_ + "/manifest.json",
      R"({"operations":[{"action":"Execute","logFile":"/nonexistent/x.log"}]})"));
  populateVendorInstallerLogs("tx", dir_, row, op);
  EXPECT_EQ(linesWith("TQGetContentReadAllError Skip").size(), 1u);
  EXPECT_EQ(row.InstallerLogs, "kept");
}

using ConfigLogs = WithFolder;

TEST_F(ConfigLogs, OneLinePerEntryOrTheReasonWhyNot) {
  const std::string folder = dir_ + "/base/config";
  // The entries are an empty file whose name holds a format directive, to show that names are
  // logged as plain text, a one-byte file, and a subfolder.
  std::filesystem::create_directories(folder + "/sub");
  ASSERT_FALSE(base::WriteWholeFile(folder + "/b.json", "x"));
  ASSERT_FALSE(base::WriteWholeFile(folder + "/a%d.json", ""));
  // The logged size of a folder comes from the file system, so the expected value is read here; a
  // folder's checksum is left empty.
  struct stat sub {};
  ASSERT_EQ(stat((folder + "/sub").c_str(), &sub), 0);
  // The lines come in name order: "a%d.json", then "b.json", then "sub".
  printConfigLogs("After finalize", "tx", dir_ + "/base/");
  EXPECT_EQ(linesWith("After finalize"),
            (std::vector<std::string>{
                "After finalize :: Filepath : " + folder +
                    "/a%d.json :: Size : 0 :: Checksum : d41d8cd98f00b204e9800998ecf8427e",
                "After finalize :: Filepath : " + folder +
                    "/b.json :: Size : 1 :: Checksum : 9dd4e461268c8034f5c8564e155c67a6",
                "After finalize :: Filepath : " + folder +
                    "/sub :: Size : " + std::to_string(sub.st_size) + " :: Checksum : ",
            }));

  // A missing folder gives two lines: first "does not exist", then the failure to read the
  // directory as the last message.
  printConfigLogs("Before Backup Perform", "tx", dir_ + "/none/");
  const std::string missing = dir_ + "/none/config";
  EXPECT_EQ(log_->messages().back(),
            "FileSystem | AccessDenied | TQPrintConfigLogsError: failed to read directory " +
                missing + "; error open " + missing + ": no such file or directory");
  EXPECT_EQ(log_->messages()[log_->messages().size() - 2],
            "TQPrintConfigLogsError Path " + missing + " does not exist");
}

}  // namespace
}  // namespace tovrin::utility
