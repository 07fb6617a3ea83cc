#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "common/base/file.h"
#include "common/base/hook.h"
#include "src/tovrin/utility/utility.h"
#include "tests/support/tempfolder.h"
#include "tests/support/testfiles.h"

namespace tovrin::utility {
namespace {

namespace base = common::base;

class Merge : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.Path();
    delta_ = (dir_ / "delta.json").string();
    target_ = (dir_ / "target.json").string();
  }

  // Runs one merge; answers the error text, or the target's bytes after a success. A failed
  // merge must leave the target's bytes as they were and no temporary file beside it.
  std::string run(bool add, const std::string& delta, const std::string* target) {
    std::filesystem::remove(target_);
    testfiles::Write(delta_, delta);
    if (target) testfiles::Write(target_, *target);
    Error err = add ? ModeAdd().MergeMaps(delta_, target_) : ModeLess().MergeMaps(delta_, target_);
    if (!err) return testfiles::Content(target_);
    EXPECT_EQ(testfiles::Content(target_), target ? *target : "<missing>") << err.message();
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_), {}), target ? 2 : 1);
    return err.message();
  }
  std::string add(const std::string& delta, const std::string& target) {
    return run(true, delta, &target);
  }
  std::string parseError(const std::string& path, const std::string& cause) const {
    return "TQConfigOperationError : Config operation Parse File for " + path +
           " Failed. Error:- " + cause;
  }

  testfiles::TempFolder tmp_{"merge_test"};
  std::filesystem::path dir_;
  std::string delta_, target_;
};

TEST_F(Merge, EdgeCases) {
  struct Case {
    bool add;
    std::string delta, target, want;  // want: the target's new bytes, or the error text
  } cases[] = {
      // Objects: Add merges member by member; Remove takes names out, whatever the values.
      {true, R"({"b":{"d":3},"e":true})", R"({"a":1,"b":{"c":2}})",
       "{\n\t\"a\": 1,\n\t\"b\": {\n\t\t\"c\": 2,\n\t\t\"d\": 3\n\t},\n\t\"e\": true\n}\n"},
      {false, R"({"b":{"c":0}})", R"({"a":1,"b":{"c":2}})", "{\n\t\"a\": 1\n}\n"},
      {false, R"({"b":{"x":0}})", R"({"b":{"c":{"d":1}}})",
       "{\n\t\"b\": {\n\t\t\"c\": {\n\t\t\t\"d\": 1\n\t\t}\n\t}\n}\n"},
      {false, R"({"a":"x"})", R"({"a":1})", "{}\n"},
      {false, R"({"missing":1})", R"({"a":1})", "{\n\t\"a\": 1\n}\n"},
      {true, R"({"k":1})", R"({"k":null})", "{\n\t\"k\": 1\n}\n"},
      {false, R"({"k":1})", R"({"k":null})", "{}\n"},
      {true, R"({"k":[1]})", R"({"k":"text"})", "{\n\t\"k\": [\n\t\t1\n\t]\n}\n"},
      // Lists of objects, matched by "name", by the delta's "prop", or by nothing.
      {true, R"({"l":[{"name":"x","v":2},{"name":"z"}]})",
       R"({"l":[{"name":"x","v":1},{"name":"y"}]})",
       "{\n\t\"l\": [\n\t\t{\n\t\t\t\"name\": \"x\",\n\t\t\t\"v\": "
       "2\n\t\t},\n\t\t{\n\t\t\t\"name\": "
       "\"y\"\n\t\t},\n\t\t{\n\t\t\t\"name\": \"z\"\n\t\t}\n\t]\n}\n"},
      {false, R"({"l":[{"name":"x"}]})", R"({"l":[{"name":"x","v":1},{"name":"y"}]})",
       "{\n\t\"l\": [\n\t\t{\n\t\t\t\"v\": 1\n\t\t},\n\t\t{\n\t\t\t\"name\": "
       "\"y\"\n\t\t}\n\t]\n}\n"},
      {false, R"({"l":[{"name":"x","v":1}]})", R"({"l":[{"name":"x","v":1},{"name":"y"}]})",
       "{\n\t\"l\": [\n\t\t{\n\t\t\t\"name\": \"y\"\n\t\t}\n\t]\n}\n"},
      {true, R"({"l":{"prop":"id","value":[{"id":"k","v":5}]}})",
       R"({"l":[{"id":"k","v":1},{"id":"m"}]})",
       "{\n\t\"l\": [\n\t\t{\n\t\t\t\"id\": \"k\",\n\t\t\t\"v\": 5\n\t\t},\n\t\t{\n\t\t\t\"id\": "
       "\"m\"\n\t\t}\n\t]\n}\n"},
      {true, R"({"l":[]})", R"({"l":[{"a":1},{"name":"x"}]})",
       "{\n\t\"l\": [\n\t\t{\n\t\t\t\"name\": \"x\"\n\t\t}\n\t]\n}\n"},
      {true, R"({"l":{"value":[{"name":"x"}]}})", R"({"l":[{"name":"y"}]})", "{\n\t\"l\": []\n}\n"},
      // A key text twice in the target: the later element wins and stands at both places; a
      // delta key twice is added once, with its later element.
      {true, R"({"l":[{"name":"n","v":2},{"name":"n","v":3}]})",
       R"({"l":[{"name":"x","v":1},{"name":"x","v":9},{"name":"y"}]})",
       "{\n\t\"l\": [\n\t\t{\n\t\t\t\"name\": \"x\",\n\t\t\t\"v\": "
       "9\n\t\t},\n\t\t{\n\t\t\t\"name\": "
       "\"x\",\n\t\t\t\"v\": 9\n\t\t},\n\t\t{\n\t\t\t\"name\": "
       "\"y\"\n\t\t},\n\t\t{\n\t\t\t\"name\": "
       "\"n\",\n\t\t\t\"v\": 3\n\t\t}\n\t]\n}\n"},
      // The later of two members of one name wins, in both files.
      {true, R"({"a":1,"a":2})", R"({"b":1,"b":{"c":1}})",
       "{\n\t\"a\": 2,\n\t\"b\": {\n\t\t\"c\": 1\n\t}\n}\n"},
      {true, R"({"a":1})", "null", "{\n\t\"a\": 1\n}\n"},
      {true, "null", R"({"a":1} trailing text)", "{\n\t\"a\": 1\n}\n"},
      // Shape failures.
      {true, R"({"o":5})", R"({"o":{"a":1}})", "TypeMismatch: o"},
      {true, R"({"o":{"a":1}})", R"({"o":{"a":{}}})", "TypeMismatch: a:o"},
      {true, R"({"o":null})", R"({"o":{}})", "TypeMismatch: o"},
      {false, R"({"o":[]})", R"({"o":{"a":1}})", "TypeMismatch: o"},
      {true, R"({"l":"text"})", R"({"l":[]})", "Not supported format for delta file"},
      {true, R"({"l":null})", R"({"l":[]})", "Not supported format for delta file"},
      {true, R"({"l":{"prop":"id"}})", R"({"l":[]})", "Not supported format for delta file"},
      {true, R"({"o":{"l":{"value":1}}})", R"({"o":{"l":[]}})",
       "Not supported format for delta file:o"},
      {true, R"({"l":[]})", R"({"l":[1]})", "Not supported format for an element of the list l"},
      {true, R"({"l":["x"]})", R"({"l":[]})", "Not supported format for an element of the list l"},
      {true, R"({"l":[{"name":1}]})", R"({"l":[]})",
       "Not supported format for the key name of an element of the list l"},
      // Members are visited in byte order, so of two failures the same one is reported.
      {true, R"({"b":5,"a":5})", R"({"b":{},"a":{}})", "TypeMismatch: a"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(c.add, c.delta, &c.target), c.want) << c.delta << " into " << c.target;
  }
}

TEST_F(Merge, FilesThatCannotBeRead) {
  const std::string parse = "Config operation Parse File for ";
  struct Case {
    std::string delta;
    const char* target;  // null: no target file
    std::string path;    // the file that the error names
    std::string cause;
  } cases[] = {
      {"{}", "[1]", target_, "json: cannot unmarshal array into a value of type object"},
      {"{}", "", target_, "unexpected end of JSON input"},
      {"{}", nullptr, target_, "open " + target_ + ": no such file or directory"},
      {"{}", "{\"a\":", target_, "unexpected end of JSON input"},
      {"\"text\"", "{}", delta_, "json: cannot unmarshal string into a value of type object"},
      {"{]", "{}", delta_,
       "invalid character ']' looking for beginning of object key string at "
       "line 1, column 2"},
      // Nesting past what the reader takes fails with an error.
      {std::string(1001, '[') + std::string(1001, ']'), "{}", delta_, "document nested too deeply"},
  };
  for (const Case& c : cases) {
    std::string target = c.target ? c.target : "";
    EXPECT_EQ(run(true, c.delta, c.target ? &target : nullptr), parseError(c.path, c.cause))
        << c.delta;
  }
  // The target is read first: when it fails, the delta is not read at all.
  std::filesystem::remove(target_);
  testfiles::Write(delta_, "not json");
  EXPECT_EQ(ModeAdd().MergeMaps(delta_, target_).message(),
            parseError(target_, "open " + target_ + ": no such file or directory"));
}

TEST_F(Merge, DeepDocumentsWithinTheReadersLimit) {
  // n objects, each the member "d" of the one around it, around leaf.
  auto nest = [](int n, const std::string& leaf) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"d\":";
    return s + leaf + std::string(static_cast<std::size_t>(n), '}');
  };
  // The target is as deep as the reader takes; the delta's 1 meets its innermost object.
  std::string want = "TypeMismatch: d";
  for (int i = 0; i < 998; ++i) want += ":d";
  EXPECT_EQ(add(nest(999, "1"), nest(999, "{}")), want);
  // Added where the target lacks the member, the deep value is written and reads back.
  std::string got = add(nest(999, "1"), "{}");
  EXPECT_EQ(got.substr(0, 9), "{\n\t\"d\": {");
  EXPECT_EQ(add("{}", got), got);
}

TEST_F(Merge, WriterGoldenBytes) {
  // The members come out in byte order, one tab per level, <>& escaped in names and texts,
  // numbers in their shortest form, and a line end at the end.
  EXPECT_EQ(add("{}", "{\"b\": 1.50, \"a\": \"<x> & y\"}"),
            "{\n\t\"a\": \"\\u003cx\\u003e \\u0026 y\",\n\t\"b\": 1.5\n}\n");
  EXPECT_EQ(add("{}", R"({"Z":[],"a":{},"é":"é","<&>":"q\"\\\n\t\u0001/","_":[true,false,null]})"),
            "{\n\t\"\\u003c\\u0026\\u003e\": \"q\\\"\\\\\\n\\t\\u0001/\",\n\t\"Z\": [],\n"
            "\t\"_\": [\n\t\ttrue,\n\t\tfalse,\n\t\tnull\n\t],\n\t\"a\": {},\n\t\"é\": \"é\"\n}\n");
}

TEST_F(Merge, Numbers) {
  // Whole numbers that fit 64 bits keep their digits; every other number is written as the
  // shortest text that reads back as the same double.
  const std::string target =
      R"({"i":9007199254740993,"min":-9223372036854775808,"max":18446744073709551615,)"
      R"("over":18446744073709551616,"f":1.50,"e":1e2,"x":1.2345678901234567e19,)"
      R"("low":0.000001,"below":1e-7,"nbelow":-1.5e-7,"high":1e20,"top":1e21,)"
      R"("sub":5e-324,"z":-0,"fz":-0.0,"zero":0.0,"frac":123456.125})";
  EXPECT_EQ(add("{}", target),
            "{\n\t\"below\": 1e-7,\n\t\"e\": 100,\n\t\"f\": 1.5,\n\t\"frac\": 123456.125,\n"
            "\t\"fz\": -0,\n\t\"high\": 100000000000000000000,\n\t\"i\": 9007199254740993,\n"
            "\t\"low\": 0.000001,\n\t\"max\": 18446744073709551615,\n"
            "\t\"min\": -9223372036854775808,\n\t\"nbelow\": -1.5e-7,\n"
            "\t\"over\": 18446744073709552000,\n\t\"sub\": 5e-324,\n\t\"top\": 1e+21,\n"
            "\t\"x\": 12345678901234567000,\n\t\"z\": -0,\n\t\"zero\": 0\n}\n");
  // A merge that changes nothing leaves a large whole number as it was.
  EXPECT_EQ(add(R"({"n":9007199254740993})", R"({"n":1})"), "{\n\t\"n\": 9007199254740993\n}\n");
}

TEST_F(Merge, AFailedWriteLeavesTheTargetAsItWas) {
  auto fail = base::writeTemporary.override([](int, std::string_view, const std::string& name) {
    return Error::New("disk full " + name);
  });
  EXPECT_EQ(add(R"({"a":2})", R"({"a":1})"),
            "TQConfigOperationError : Config operation Write File for " + delta_ +
                " Failed. Error:- disk full " + target_);
}

TEST_F(Merge, ANewFileGetsTheModeOfTheMerge) {
  const std::string made = (dir_ / "new.json").string();
  const mode_t saved = ::umask(022);
  Error err = writeJSONFile(made, Document());
  ::umask(saved);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(testfiles::Content(made), "{}\n");
  EXPECT_EQ(testfiles::Mode(made), 0644u);
}

}  // namespace
}  // namespace tovrin::utility
