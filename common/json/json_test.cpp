#include "common/json/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/exception/exception.h"

namespace common::json {
namespace {

// Reads its own JSON form: the raw text, null included.
struct Level {
  std::string raw;
  Error UnmarshalJSON(std::string_view text) {
    raw = text;
    return Error();
  }
};

struct Settings {
  std::string LogLevel;
  int Size = 0;
  bool On = false;
  double Ratio = 0;
  std::vector<std::string> List;
  std::map<std::string, std::string> Vars;
  Level Lvl;
  Value Any;
};
TOVRIN_RECORD(Settings, field("LogLevel", &Settings::LogLevel),
              field("Size", &Settings::Size, "size"), field("On", &Settings::On),
              field("Ratio", &Settings::Ratio), field("List", &Settings::List),
              field("Vars", &Settings::Vars), field("Lvl", &Settings::Lvl),
              field("Any", &Settings::Any))

std::string code(const Error& e) {
  return e.message();
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jsontestXXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    EXPECT_FALSE(base::WriteWholeFile(p, content));
    return p;
  }
  std::shared_ptr<const DeserializerJSON> reader_ = NewDeserializer();
  std::string dir_;
};

TEST_F(Reader, ChecksComeInOrder) {
  Settings s;
  Settings* none = nullptr;
  EXPECT_EQ(code(reader_->ReadFile(none, "")), "JSONEmptyFilePath");
  EXPECT_EQ(code(reader_->ReadFile(none, dir_ + "/missing.json")), "JSONFileNotFound");
  EXPECT_EQ(code(reader_->ReadFile(&s, dir_ + "/missing/x.json")), "JSONFileNotFound");
  EXPECT_EQ(code(reader_->ReadFile(&s, dir_)), "JSONInvalidFilePathOrUnableToRead");
  std::string plain = file("plain", "{}");
  EXPECT_EQ(code(reader_->ReadFile(&s, plain + "/x.json")), "JSONInvalidFilePathOrUnableToRead");
  EXPECT_EQ(code(reader_->ReadFile(none, plain)), "JSONNotAPointerOrNil");
  for (std::string content : {"", " \n\t\r ", "}", " ]"}) {
    EXPECT_EQ(code(reader_->ReadFile(&s, file("f", content))), "JSONInvalidStream") << content;
  }
  EXPECT_EQ(code(reader_->ReadString(&s, "")), "JSONBlankString");
  EXPECT_EQ(code(reader_->ReadString(&s, "   ")), "JSONInvalidStream");
  EXPECT_EQ(code(reader_->ReadString(&s, "{\"size\":")), "JSONFailedToDeserialize");

  // The inner error of a missing file is the system's error, with its errno.
  Error missing = reader_->ReadFile(&s, dir_ + "/missing.json");
  EXPECT_EQ(base::ErrnoOf(exception::AsException(missing)->GetInnerError()), ENOENT);
}

TEST_F(Reader, PermissionDeniedIsToldApart) {
  auto o = readWholeFile.override([](const std::string& p) -> base::Result<std::string> {
    return std::unexpected(base::PathError("open", p, EACCES));
  });
  Settings s;
  Error e = reader_->ReadFile(&s, "/any");
  EXPECT_EQ(code(e), "JSONFilePermissionDenied");
  EXPECT_EQ(DetermineJsonDeserializeErrors(e),
            std::make_pair(std::string("FileSystem"), std::string("AccessDenied")));
}

TEST_F(Reader, DecodingRules) {
  Settings s;
  s.Size = 9;
  // Case-insensitive match, exact match preferred, later member wins (also across cases),
  // null leaves a field, trailing text is not read.
  ASSERT_FALSE(reader_->ReadString(
      &s, R"({"loglevel":"a","LogLevel":"b","LOGLEVEL":"c","size":null,"On":true,"extra":[1,{}],
              "List":["x","y"],"Vars":{"k":"v"},"Lvl":null,"Any":{"n":1.50}} trailing {]})"));
  EXPECT_EQ(s.LogLevel, "c");
  EXPECT_EQ(s.Size, 9);
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.List, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.Vars.at("k"), "v");
  EXPECT_EQ(s.Lvl.raw, "null");
  EXPECT_EQ(base::ToString(s.Any), "map[n:1.5]");

  ASSERT_FALSE(reader_->ReadString(&s, R"({"List":null,"Vars":null,"LogLevel":null})"));
  EXPECT_TRUE(s.List.empty());
  EXPECT_TRUE(s.Vars.empty());
  EXPECT_EQ(s.LogLevel, "c");

  Settings before = s;
  ASSERT_FALSE(reader_->ReadString(&s, "null"));
  EXPECT_EQ(s.LogLevel, before.LogLevel);

  // A value of the wrong kind fails the whole read.
  for (std::string bad :
       {R"({"size":"1"})", R"({"size":1.5})", R"({"LogLevel":5})", R"({"On":"true"})",
        R"({"List":"x"})", R"({"Vars":{"k":1}})", R"({"size":99999999999})", R"([1])"}) {
    Settings t;
    EXPECT_EQ(code(reader_->ReadString(&t, bad)), "JSONFailedToDeserialize") << bad;
  }
}

TEST(JsonErrors, ClassesFromCodes) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(DetermineJsonDeserializeErrors(exception::New("JSONFileNotFound")),
            P("FileSystem", "FileNotFound"));
  EXPECT_EQ(DetermineJsonDeserializeErrors(Error::New("JSONFileNotFound x")),
            P("Internal", "Operational"));
  EXPECT_EQ(DetermineJsonDeserializeErrors(exception::New("JSONInvalidStream")),
            P("Internal", "Operational"));
  EXPECT_EQ(GetOsErrorMessage(base::PathError("open", "x", EPERM)),
            std::make_pair(true, std::string("JSONFilePermissionDenied")));
  EXPECT_EQ(GetOsErrorMessage(base::PathError("read", "x", EISDIR)),
            std::make_pair(false, std::string()));
}

TEST(JsonParse, DeepDocumentsAreRefused) {
  std::string deep(5000, '[');
  EXPECT_FALSE(Parse(deep + std::string(5000, ']')));
}

}  // namespace
}  // namespace common::json
