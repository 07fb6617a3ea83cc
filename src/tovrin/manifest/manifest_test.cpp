/*
 * Tests reading manifest.json through the readManifest hook: a full manifest using every key,
 * including the odd spellings, printed in field-table order; the decoding rules for letter case,
 * unknown keys, duplicates, null, malformed text and wrong kinds; unreadable paths; and that each
 * read asks the getDeserializer hook once. The fixture writes each text to the same file in a
 * fresh temporary folder, so cases within one test overwrite each other. Errors are compared by
 * the exception's error code where there is one, otherwise by the message.
 */
#include "src/tovrin/manifest/manifest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "common/base/file.h"
#include "common/exception/exception.h"
#include "tests/support/tempfolder.h"

namespace tovrin::manifest {
namespace {

namespace fs = std::filesystem;

class ManifestTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.Path(); }

  // The write must return no error before the read; the path is the same on every call, so each
  // write replaces the previous text.
  std::pair<PackageManifest, Error> read(const std::string& text) {
    std::string path = (dir_ / "manifest.json").string();
    EXPECT_FALSE(common::base::WriteWholeFile(path, text));
    return readManifest(path);
  }

  // Errors that are not exceptions fall back to their message, so a failing comparison still shows
  // readable text.
  static std::string code(const Error& err) {
    auto* e = common::exception::AsException(err);
    return e ? e->GetErrorCode() : err.message();
  }

  // Constructed before SetUp runs, which takes dir_ from its path.
  testfiles::TempFolder tmp_{"manifest"};
  fs::path dir_;
};

TEST_F(ManifestTest, FullManifestWithTheOddKeys) {
  // Every key is set once, using the manifests' spellings: manifest_version, invironmentVariable,
  // supportedArch and the capitalized webFunction keys.
  auto [m, err] = read(R"({
    "manifest_version": "2.0", "name": "pkg", "type": "t", "version": "1.2",
    "minimumAgentVersion": "1.0.1064.0",
    "operations": [{
      "type": "File", "baseService": true, "action": "Add", "name": "a.txt",
      "newFileName": "b.txt", "assertSrcFileExist": true, "restoreOnFailure": true,
      "installationPath": "agent/bin", "invironmentVariable": "ENV1", "fileHash": "abc",
      "url": "http://u", "arguments": ["-x", "y"], "readResult": true, "input": "in",
      "fileHashType": "SHA256", "fileExecutionTimeoutinSeconds": 30,
      "integrityCheckIgnore": true,
      "unsupportedOS": [{"name": "Ubuntu", "type": "linux", "version": "22.04"}],
      "supportedOnlyForOS": [{"name": "Debian", "type": "linux"}],
      "pellorBrokerPath": "/p/%s",
      "webFunction": {"Name": "n", "Provider": "p", "ValueAs": "Base64",
                      "EnvironmentVariable": "V", "InstallationPath": "dl"},
      "templateFields": {"InstallationPath": "TPL"},
      "logFile": "install.log", "logMaxSize": 4096, "logReadFromTail": true
    }],
    "uninstallOperations": [{"type": "Service", "action": "Stop", "name": "svc"}],
    "unsupportedOS": [{"name": "CentOS", "type": "linux"}],
    "supportedArch": ["x86_64"], "backup": ["agent/config"],
    "stallInstallation": true, "skipRestart": true
  })");
  ASSERT_FALSE(err) << err.message();
  // With the flag every field prints as Name:value in table order, nested records and lists
  // included; unset fields print their zero values, as the uninstall operation shows with empty
  // strings, false, 0, [] and map[].
  EXPECT_EQ(common::base::ToString(m, true),
            "{ManifestVersion:2.0 Name:pkg Type:t Version:1.2 MinimumAgentVersion:1.0.1064.0 "
            "Operations:[{Type:File BaseService:true Action:Add Name:a.txt NewFileName:b.txt "
            "AssertSrcFileExist:true RestoreOnFailure:true InstallationPath:agent/bin "
            "EnvironmentVariable:ENV1 FileHash:abc URL:http://u Arguments:[-x y] ReadResult:true "
            "Input:in FileHashType:SHA256 FileExecutionTimeoutinSeconds:30 "
            "IntegrityCheckIgnore:true UnsupportedOS:[{Name:Ubuntu Type:linux Version:22.04}] "
            "SupportedOnlyForOS:[{Name:Debian Type:linux Version:}] PellorBrokerPath:/p/%s "
            "WebFunction:{Name:n Provider:p ValueAs:Base64 EnvironmentVariable:V "
            "InstallationPath:dl} TemplateFields:map[InstallationPath:TPL] LogFile:install.log "
            "LogMaxSize:4096 LogReadFromTail:true}] UninstallOperations:[{Type:Service "
            "BaseService:false Action:Stop Name:svc NewFileName: AssertSrcFileExist:false "
            "RestoreOnFailure:false InstallationPath: EnvironmentVariable: FileHash: URL: "
            "Arguments:[] ReadResult:false Input: FileHashType: FileExecutionTimeoutinSeconds:0 "
            "IntegrityCheckIgnore:false UnsupportedOS:[] SupportedOnlyForOS:[] PellorBrokerPath: "
            "WebFunction:{Name: Provider: ValueAs: EnvironmentVariable: InstallationPath:} "
            "TemplateFields:map[] LogFile: LogMaxSize:0 LogReadFromTail:false}] "
            "UnsupportedOS:[{Name:CentOS Type:linux Version:}] Arch:[x86_64] "
            "Backup:[agent/config] StallInstallation:true SkipRestart:true}");
  // Without the flag only values print, so the empty Version leaves a space before the closing
  // brace.
  EXPECT_EQ(common::base::ToString(m.UnsupportedOS.front()), "{CentOS linux }");
}

TEST_F(ManifestTest, DecodingRules) {
  // Each case gives the input, the expected error code and the Name and operation count left in
  // the record, whether or not the read failed.
  struct Case {
    std::string text;
    std::string code;  // empty: no error
    std::string name;
    std::size_t operations;
  };
  // Unlike the wrong-kind cases, the truncated object in the last row keeps nothing: its Name
  // stays empty although "name" came before the cut.
  const Case cases[] = {
      // Other letter cases read like the keys as listed.
      {R"({"MANIFEST_VERSION":"2.0","Name":"x","Operations":[{"TYPE":"File"}]})", "", "x", 1},
      // Extra keys and text after the object are ignored.
      {R"({"name":"x","unknown":{"deep":[1,2]},"operations":[]} trailing {)", "", "x", 0},
      // A later duplicate wins, also across letter case.
      {R"({"name":"first","NAME":"second"})", "", "second", 0},
      // null leaves a field empty.
      {R"({"name":null,"operations":null})", "", "", 0},
      {"", "JSONInvalidStream", "", 0},
      {"  ]", "JSONInvalidStream", "", 0},
      {"}", "JSONInvalidStream", "", 0},
      // A byte-order mark is no white space and opens no value.
      {"\xEF\xBB\xBF{\"name\":\"x\"}", "JSONInvalidStream", "", 0},
      // A wrong kind fails the whole read; what fit is kept.
      {R"({"name":"x","stallInstallation":"true"})", "JSONFailedToDeserialize", "x", 0},
      {R"({"name":"x","operations":[{"logMaxSize":1.5}]})", "JSONFailedToDeserialize", "x", 1},
      {R"({"name":"x","operations":[{"arguments":"a"}]})", "JSONFailedToDeserialize", "x", 1},
      {R"({"name":"x","operations":[{"templateFields":{"a":1}}]})", "JSONFailedToDeserialize", "x",
       1},
      {R"({"name":"x",)", "JSONFailedToDeserialize", "", 0},
  };
  for (const Case& c : cases) {
    auto [m, err] = read(c.text);
    // An empty expected code passes only when the read returned no error.
    EXPECT_EQ(err ? code(err) : "", c.code) << c.text;
    EXPECT_EQ(m.Name, c.name) << c.text;
    EXPECT_EQ(m.Operations.size(), c.operations) << c.text;
  }
}

TEST_F(ManifestTest, UnreadableFiles) {
  // These read directly, with no file written: a missing file and an empty path give distinct
  // codes.
  auto [m1, missing] = readManifest((dir_ / "none.json").string());
  EXPECT_EQ(code(missing), "JSONFileNotFound");
  auto [m2, empty] = readManifest("");
  EXPECT_EQ(code(empty), "JSONEmptyFilePath");
}

TEST_F(ManifestTest, ReadsThroughTheDeserializerHook) {
  int calls = 0;
  // The replacement still returns a real deserializer, so the read succeeds and only the number of
  // calls is checked.
  auto o = getDeserializer.override([&] {
    ++calls;
    return common::json::NewDeserializer();
  });
  auto [m, err] = read(R"({"name":"x"})");
  EXPECT_FALSE(err);
  // One read fetches the deserializer exactly once.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tovrin::manifest
