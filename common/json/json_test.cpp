/*
 * Tests the coded JSON reader and the parsing, binding and quoting beneath it. Reader tests use
 * real files in a temp folder, or swap readWholeFile to simulate a refused open. They check which
 * code each bad input gets, and the binding rules: case-insensitive keys, null handling,
 * duplicates where the later one wins, and kind errors. Parser tests check what Parse accepts, its
 * error texts, number precision and the depth cap.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "common/exception/exception.h"
#include "tests/support/tempfolder.h"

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

struct Inner {
  std::string A;
  std::string B;
};
// Registers A and B as the field table that bindRecord walks; the JSON keys equal the member
// names.
TOVRIN_RECORD(Inner, field("A", &Inner::A), field("B", &Inner::B))

struct Settings {
  std::string LogLevel;
  int Size = 0;
  bool On = false;
  double Ratio = 0;
  std::vector<std::string> List;
  std::map<std::string, std::string> Vars;
  Level Lvl;
  Value Any;
  Inner In;
  std::optional<Inner> Opt;
};
// The tests address Size as "size"; "Size" still reaches it through the case-insensitive second
// pass of fieldFor.
TOVRIN_RECORD(Settings, field("LogLevel", &Settings::LogLevel),
              field("Size", &Settings::Size, "size"), field("On", &Settings::On),
              field("Ratio", &Settings::Ratio), field("List", &Settings::List),
              field("Vars", &Settings::Vars), field("Lvl", &Settings::Lvl),
              field("Any", &Settings::Any), field("In", &Settings::In),
              field("Opt", &Settings::Opt))

std::string code(const Error& e) {
  return e.message();
}

class Reader : public ::testing::Test {
 protected:
  // Each test gets its own fresh folder, so file names such as "f" can be reused between tests.
  void SetUp() override { dir_ = tmp_.Path(); }
  std::string file(const std::string& name, const std::string& content) {
    std::string p = dir_ + "/" + name;
    // WriteWholeFile returns an error, which must be empty here.
    EXPECT_FALSE(base::WriteWholeFile(p, content));
    return p;
  }
  std::shared_ptr<const DeserializerJSON> reader_ = NewDeserializer();
  testfiles::TempFolder tmp_{"jsontest"};
  std::string dir_;
};

// The checks run in order: empty path, then the file read, then the target, then the stream, then
// the parse. So a null target still reports file errors first.
TEST_F(Reader, ChecksComeInOrder) {
  Settings s;
  Settings* none = nullptr;
  EXPECT_EQ(code(reader_->ReadFile(none, "")), "JSONEmptyFilePath");
  EXPECT_EQ(code(reader_->ReadFile(none, dir_ + "/missing.json")), "JSONFileNotFound");
  // A missing directory on the path also yields ENOENT, and so the same code as a missing file.
  EXPECT_EQ(code(reader_->ReadFile(&s, dir_ + "/missing/x.json")), "JSONFileNotFound");
  // Reading a directory fails with an errno that is not mapped, so the generic code applies.
  EXPECT_EQ(code(reader_->ReadFile(&s, dir_)), "JSONInvalidFilePathOrUnableToRead");
  std::string plain = file("plain", "{}");
  EXPECT_EQ(code(reader_->ReadFile(&s, plain + "/x.json")), "JSONInvalidFilePathOrUnableToRead");
  EXPECT_EQ(code(reader_->ReadFile(none, plain)), "JSONNotAPointerOrNil");
  // A byte-order mark opens no value.
  for (std::string content : {"", " \n\t\r ", "}", " ]", "\xEF\xBB\xBF{}", " \xEF\xBB\xBF[]"}) {
    EXPECT_EQ(code(reader_->ReadFile(&s, file("f", content))), "JSONInvalidStream") << content;
  }
  EXPECT_EQ(code(reader_->ReadString(&s, "")), "JSONBlankString");
  // ReadString rejects only empty text itself; blank text reaches Deserialize, which finds no
  // value after the white space.
  EXPECT_EQ(code(reader_->ReadString(&s, "   ")), "JSONInvalidStream");
  // Well-formed so far but cut short, this fails in Parse, not in the stream check.
  EXPECT_EQ(code(reader_->ReadString(&s, "{\"size\":")), "JSONFailedToDeserialize");

  // The inner error of a missing file is the system's error, with its errno.
  Error missing = reader_->ReadFile(&s, dir_ + "/missing.json");
  EXPECT_EQ(base::ErrnoOf(exception::AsException(missing)->GetInnerError()), ENOENT);
}

TEST_F(Reader, PermissionDeniedIsToldApart) {
  // The override holds only while o lives, so the path need not exist. EACCES maps to the
  // permission code.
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
  // All three members fill LogLevel, two of them through case folding, and the last one, "c", is
  // the value kept.
  EXPECT_EQ(s.LogLevel, "c");
  // A null member leaves a plain field alone, so the earlier 9 stays.
  EXPECT_EQ(s.Size, 9);
  EXPECT_TRUE(s.On);
  EXPECT_EQ(s.List, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(s.Vars.at("k"), "v");
  // Lvl reads its own JSON, so null reaches UnmarshalJSON as the four bytes "null" instead of
  // being skipped.
  EXPECT_EQ(s.Lvl.raw, "null");
  // Any keeps the subtree as a Value; the literal 1.50 prints as 1.5.
  EXPECT_EQ(base::ToString(s.Any), "map[n:1.5]");

  // Null clears the list and the map but leaves the string "c" in place.
  ASSERT_FALSE(reader_->ReadString(&s, R"({"List":null,"Vars":null,"LogLevel":null})"));
  EXPECT_TRUE(s.List.empty());
  EXPECT_TRUE(s.Vars.empty());
  EXPECT_EQ(s.LogLevel, "c");

  // A null document leaves every kind of target as it was.
  Settings before = s;
  ASSERT_FALSE(reader_->ReadString(&s, "null"));
  EXPECT_EQ(s.LogLevel, before.LogLevel);
  std::map<std::string, std::string> vars{{"k", "v"}};
  std::vector<std::string> list{"x"};
  std::optional<Inner> opt = Inner{"a", "b"};
  Level own{"kept"};
  // The second document has trailing garbage, but Parse reads only the first value, so it is still
  // a null document.
  for (std::string null : {"null", " null {]"}) {
    ASSERT_FALSE(reader_->ReadString(&vars, null));
    ASSERT_FALSE(reader_->ReadString(&list, null));
    ASSERT_FALSE(reader_->ReadString(&opt, null));
    // A null document returns before fill, so even UnmarshalJSON is not called, unlike for a null
    // member above.
    ASSERT_FALSE(reader_->ReadString(&own, null));
  }
  EXPECT_EQ(base::ToString(vars), "map[k:v]");
  EXPECT_EQ(list, std::vector<std::string>{"x"});
  EXPECT_EQ(base::ToString(opt), "{a b}");
  EXPECT_EQ(own.raw, "kept");

  // A value of the wrong kind fails the whole read.
  for (std::string bad :
       {R"({"size":"1"})", R"({"size":1.5})", R"({"LogLevel":5})", R"({"On":"true"})",
        R"({"List":"x"})", R"({"Vars":{"k":1}})", R"({"size":99999999999})", R"([1])"}) {
    Settings t;
    // The inputs, in order: a string into an int, a fraction into an int, a number into a string,
    // a string into a bool, a string into a list, a number into a map's string, a value beyond a
    // 32-bit int, and an array into a record.
    EXPECT_EQ(code(reader_->ReadString(&t, bad)), "JSONFailedToDeserialize") << bad;
  }
}

TEST_F(Reader, LaterDuplicateWinsForEveryKind) {
  Settings s;
  s.In.B = "default";
  ASSERT_FALSE(reader_->ReadString(&s, R"({"In":{"A":"1"},"in":{"B":"2"},
      "Opt":{"A":"1"},"Opt":{"B":"2"}, "Vars":{"a":"1"},"VARS":{"b":"2"},
      "Any":{"a":1},"Any":[2], "List":["x"],"List":["y"], "Lvl":"a","Lvl":"b"})"));
  // The earlier {"A":"1"} is bound into a discarded copy; the later object binds into s.In, so B
  // becomes "2" and A keeps its empty value.
  EXPECT_EQ(base::ToString(s.In), "{ 2}");  // the first object is gone, defaults stay
  EXPECT_EQ(base::ToString(s.Opt), "{ 2}");
  // The earlier "Vars" goes to a discarded map, so only "b" from "VARS" lands in s.Vars.
  EXPECT_EQ(base::ToString(s.Vars), "map[b:2]");
  EXPECT_EQ(base::ToString(s.Any), "[2]");
  EXPECT_EQ(s.List, std::vector<std::string>{"y"});
  // Lvl receives the later member's raw source, quotes included.
  EXPECT_EQ(s.Lvl.raw, "\"b\"");
  // An earlier duplicate of the wrong kind still fails the read; the later one is kept.
  Settings t;
  EXPECT_EQ(code(reader_->ReadString(&t, R"({"Size":"x","Size":3})")), "JSONFailedToDeserialize");
  // The earlier "x" fails its kind check on the discarded copy, yet the later 3 is still bound.
  EXPECT_EQ(t.Size, 3);
}

TEST_F(Reader, OwnJsonTypesGetTheSourceBytes) {
  for (std::string raw :
       {R"("de\u0062ug")", R"( "a\/b" )", "[1, {\"k\" : null}]", "-0", "1.50E+3"}) {
    Settings s;
    // A node covers only the value's own bytes, so the spaces around it are trimmed, but escapes,
    // spacing inside the value and the number's spelling are kept.
    ASSERT_FALSE(reader_->ReadString(&s, "{\"Lvl\":" + raw + "}")) << raw;
    std::string want = raw;
    while (want.back() == ' ') want.pop_back();
    while (want.front() == ' ') want.erase(0, 1);
    EXPECT_EQ(s.Lvl.raw, want);
  }
}

TEST(JsonBind, GenericValueSharesTheParsedDocument) {
  auto doc = Parse(R"({"Any":{"k":"a text long enough not to fit in a small string"}})");
  ASSERT_TRUE(doc);
  Settings s;
  ASSERT_FALSE(Bind(*doc, s));
  // Equal data pointers show that the bound Value views the parsed document's own text rather than
  // holding a copy.
  EXPECT_EQ(s.Any.find("k")->text().data(), doc->find("Any")->find("k")->text().data());
}

TEST(JsonErrors, ClassesFromCodes) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(DetermineJsonDeserializeErrors(exception::New("JSONFileNotFound")),
            P("FileSystem", "FileNotFound"));
  // A plain error whose text only starts with a code is not classified by it.
  EXPECT_EQ(DetermineJsonDeserializeErrors(Error::New("JSONFileNotFound x")),
            P("Internal", "Operational"));
  EXPECT_EQ(DetermineJsonDeserializeErrors(exception::New("JSONInvalidStream")),
            P("Internal", "Operational"));
  EXPECT_EQ(GetOsErrorMessage(base::PathError("open", "x", EPERM)),
            std::make_pair(true, std::string("JSONFilePermissionDenied")));
  // An errno other than ENOENT, EACCES and EPERM is reported as unknown.
  EXPECT_EQ(GetOsErrorMessage(base::PathError("read", "x", EISDIR)),
            std::make_pair(false, std::string()));
}

TEST(JsonParse, WhatIsReadAndWhatIsRefused) {
  struct Case {
    std::string text;
    std::string dumpOrError;  // the compact form, or the start of the error
  };
  const Case cases[] = {
      {" [1 , -0, 1.50e+2, \"\\u00e9\\ud83d\\ude00\\/\\n\"] x",
       "[1,-0,1.50e+2,\"\u00e9\xf0\x9f\x98\x80/\\n\"]"},
      {R"({"a":{},"a":[],"":null} {)", R"({"a":{},"a":[],"":null})"},
      {"01", "0"},  // only the first value is read
      {"1e-400", "1e-400"},
      {"", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"[1 2]", "invalid character '2' after array element at line 1, column 4"},
      {"{\n\"a\" 1}", "invalid character '1' after object key at line 2, column 5"},
      {"{\"a\":1 x", "invalid character 'x' after object key:value pair"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      {"nul", "unexpected end of JSON input"},
      {"trie", "invalid character 'i' in literal true (expecting 'u')"},
      {"[01]", "invalid character '1' after array element"},
      {"1.", "unexpected end of JSON input"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"1e400", "number 1e400 is out of range"},
      {"\"a\x01\"", "invalid character '\\x01' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"\\udc00\"", "invalid surrogate in \\u escape"},
      {"\"\\ud800\\u0041\"", "invalid surrogate in \\u escape"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in string"},
      {"\"\xc0\xaf\"", "invalid UTF-8 in string"},
  };
  for (const Case& c : cases) {
    auto doc = Parse(c.text);
    // Only a prefix of the error is compared, so the expected texts may leave off position
    // suffixes.
    EXPECT_EQ(doc ? doc->dump() : doc.error().message().substr(0, c.dumpOrError.size()),
              c.dumpOrError)
        << c.text;
  }
}

TEST(JsonParse, NumbersKeepTheirExactValue) {
  struct Case {
    std::string literal;
    bool isInt, isUint;
    std::int64_t i;
    std::uint64_t u;
    double d;
  };
  const Case cases[] = {
      {"-9223372036854775808", true, false, INT64_MIN, 0, -9223372036854775808.0},
      {"18446744073709551615", false, true, 0, UINT64_MAX, 18446744073709551615.0},
      {"18446744073709551616", false, false, 0, 0, 18446744073709551616.0},
      {"-0", true, true, 0, 0, 0},
      {"2.0", false, false, 0, 0, 2},
      {"1E2", false, false, 0, 0, 100},
  };
  // The extreme values fit only their own signed or unsigned type, and one past UINT64_MAX fits
  // neither but still has a double. "2.0" and "1E2" count as non-integers because of their form,
  // and text() returns the literal as written.
  for (const Case& c : cases) {
    auto v = Parse(c.literal);
    ASSERT_TRUE(v) << c.literal;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    EXPECT_EQ(v->asInt64(i), c.isInt) << c.literal;
    EXPECT_EQ(v->asUint64(u), c.isUint) << c.literal;
    EXPECT_EQ(i, c.i) << c.literal;
    EXPECT_EQ(u, c.u) << c.literal;
    EXPECT_EQ(v->asDouble(), c.d) << c.literal;
    EXPECT_EQ(v->text(), c.literal);
  }
  // A built string has an escaped, quoted source and raw text; a default Value is null and its
  // source reads "null".
  Value s = Value::String("a\"\n<");
  EXPECT_EQ(s.source(), R"("a\"\n<")");
  EXPECT_EQ(s.text(), "a\"\n<");
  EXPECT_EQ(Value().source(), "null");
}

TEST(JsonParse, DepthIsCappedAndDeepDocumentsAreSafe) {
  std::string objects;
  for (int i = 0; i < 1000; ++i) objects += "{\"a\":";
  objects += "1" + std::string(1000, '}');
  for (const std::string& atCap : {std::string(1000, '[') + std::string(1000, ']'), objects}) {
    auto doc = Parse(atCap);
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->dump(), atCap);
    std::string formatted;
    doc->Format(formatted, base::Placeholder{});
    // Arrays format as "[" and "]", matching the text's 2000 bytes. Each object level formats as
    // "map[a:" and "]", 7 bytes, so 1000 levels plus "1" give 7001.
    EXPECT_EQ(formatted.size(), atCap[0] == '[' ? 2000u : 7001u);
    Value bound;
    ASSERT_FALSE(Bind(*doc, bound));
    EXPECT_EQ(bound.dump(), atCap);
  }
  // Depth 1001 is refused, and 100000 unclosed brackets report depth rather than end of input,
  // because the cap is hit first.
  for (const std::string& deeper : {std::string(1001, '[') + std::string(1001, ']'),
                                    "{\"a\":" + objects + "}", std::string(100000, '[')}) {
    auto doc = Parse(deeper);
    ASSERT_FALSE(doc);
    EXPECT_EQ(doc.error().message(), "document nested too deeply");
  }
}

TEST(JsonQuote, OptionsChooseTheFormsOfControlsAndSeparators) {
  const std::string s = "\"\\\b\f\n\r\t\x01<>&\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7\xC3\xA9";
  struct {
    QuoteOptions options;
    std::string want;
  } cases[] = {
      {{},
       "\"\\\"\\\\\\u0008\\u000c\\n\\r\\t\\u0001<>&\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xA7\xC3\xA9\""},
      {{.htmlSafe = true},
       "\"\\\"\\\\\\u0008\\u000c\\n\\r\\t\\u0001\\u003c\\u003e\\u0026\xE2\x80\xA8\xE2\x80\xA9\xE2"
       "\x80\xA7\xC3\xA9\""},
      {{.htmlSafe = true, .shortControls = true, .lineSeparators = true},
       "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u003c\\u003e\\u0026\\u2028\\u2029\xE2\x80\xA7\xC3\xA9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendQuoted(out, s, c.options);
    EXPECT_EQ(out, c.want);
  }
  std::string plain, html;
  // The bool third argument turns on the HTML escapes.
  AppendQuoted(plain, "<\b>");
  AppendQuoted(html, "<\b>", true);
  EXPECT_EQ(plain, "\"<\\u0008>\"");
  EXPECT_EQ(html, "\"\\u003c\\u0008\\u003e\"");
  std::string cut;  // a separator's first bytes at the end stay as they are
  // An incomplete sequence at the end is copied as is, not escaped.
  AppendQuoted(cut, "\xE2\x80", QuoteOptions{.lineSeparators = true});
  EXPECT_EQ(cut, "\"\xE2\x80\"");
}

}  // namespace
}  // namespace common::json
