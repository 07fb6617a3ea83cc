/*
 * Pins the engine's observable behavior through its public calls only: run decodes a patch,
 * applies it, and folds output or error into one string, so each case is a single comparison of
 * text. The cases go area by area: pointer resolution, array indexes and key expressions,
 * deduplication, equality, output order and escapes, operation errors, tolerant removal, null
 * documents, nesting depth, the copy size limit and patch decoding. Error messages are compared
 * word for word, including every wrapped layer, so rewording any message or changing which error
 * is wrapped breaks cases here.
 */
#include "src/quillet/quillet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace quillet {
namespace {

// kTolerant calls ApplyIndentAllowRemove with true; kStrict calls ApplyIndent, so both entry
// points are exercised.
enum Removal { kStrict, kTolerant };

// The output of applying patch to doc, or "error: " and the error's text.
std::string run(std::string_view doc, std::string_view patch, std::string_view indent = "",
                Removal removal = kStrict) {
  auto p = DecodePatch(patch);
  // The distinct prefix tells a failure of DecodePatch from one of applying; NestingPastTheLimit
  // depends on that difference.
  if (!p) return "decode error: " + p.error().message();
  auto out = removal == kTolerant ? p->ApplyIndentAllowRemove(doc, indent, true)
                                  : p->ApplyIndent(doc, indent);
  // Applying failures read "error: " plus the full wrapped message, which is what every expected
  // error string below spells out.
  return out ? *out : "error: " + out.error().message();
}

// One document, one patch, and the expected output or error string.
struct Case {
  std::string doc;
  std::string patch;
  std::string want;
};

void runCases(const std::vector<Case>& cases, Removal removal = kStrict) {
  for (const Case& c : cases) {
    // Doc and patch are streamed into the failure message because inside a loop the failing line
    // alone does not name the case.
    EXPECT_EQ(run(c.doc, c.patch, "", removal), c.want) << c.doc << " + " << c.patch;
  }
}

// A path without a leading slash still reaches a member: "x/y" replaces top-level y, while "" and
// "abc" name no container. Adding below a string, below a null member, or below a null an earlier
// add placed fails in findObject, since none of them takes members.
TEST(Quillet, Pointers) {
  // "~1" stands for / and "~0" for ~, and "/m~01" names "m~1", not "m/", so ~0 must be undone
  // after ~1. The objects along an add's path get decoded and written sorted ("b" before "z"), and
  // numeric segments or "-" reach into nested arrays.
  runCases({
      {R"({"a/b":1})", R"([{"op":"replace","path":"/a~1b","value":2}])", R"({"a/b":2})"},
      {R"({"m~1":1,"m/":0})", R"([{"op":"replace","path":"/m~01","value":2}])",
       R"({"m/":0,"m~1":2})"},
      {R"({"y":1})", R"([{"op":"replace","path":"x/y","value":2}])", R"({"y":2})"},
      {R"({"a":1})", R"([{"op":"add","path":"","value":2}])",
       R"(error: add operation does not apply: doc is missing path: "")"},
      {R"({"a":1})", R"([{"op":"add","path":"abc","value":2}])",
       R"(error: add operation does not apply: doc is missing path: "abc")"},
      {R"({"a":"s"})", R"([{"op":"add","path":"/a/b","value":2}])",
       R"(error: add operation does not apply: doc is missing path: "/a/b")"},
      {R"({"a":null})", R"([{"op":"add","path":"/a/b","value":2}])",
       R"(error: add operation does not apply: doc is missing path: "/a/b")"},
      {R"({"a":1})", R"([{"op":"add","path":"/n","value":null},{"op":"add","path":"/n/x"}])",
       R"(error: add operation does not apply: doc is missing path: "/n/x")"},
      {R"({"a":{"z":{},"b":{}}})", R"([{"op":"add","path":"/a/b/c","value":1}])",
       R"({"a":{"b":{"c":1},"z":{}}})"},
      {R"({"a":[{"b":1}]})", R"([{"op":"add","path":"/a/0/c","value":2}])",
       R"({"a":[{"b":1,"c":2}]})"},
      {R"({"a":[ [1]]})", R"([{"op":"add","path":"/a/0/-","value":2}])", R"({"a":[[1,2]]})"},
  });
}

// A key expression picks the first object element whose member matches, so of two "x" elements
// only the first goes; white space around the colon is allowed, double quotes and a raw newline
// are not. The quoted value is matched against the member's source text, a string without its
// quotes: '5' matches 5 and "5", 'true' matches true, '{"a":1}' misses {"a": 1}, and an escape
// must appear as written. A non-object element before the match fails as broken, a null element is
// skipped, and elements examined by the search come out sorted.
TEST(Quillet, IndexesAndKeyExpressions) {
  // Indexes accept a leading zero or plus, so "/01" and "/+1" both name 1. For add on [1,2], -1
  // appends and -3 inserts at 0, like 2 and 0; -4 fails. For remove -1 is the last element and -3
  // fails, "-" is taken only by add, and test rejects negative indexes.
  runCases({
      {R"([{"name":"x","v":1},{"name":"x","v":2}])", R"([{"op":"remove","path":"/{'name':'x'}"}])",
       R"([{"name":"x","v":2}])"},
      {R"([{"name":"x","v":1},{"name":"x","v":2}])",
       R"([{"op":"remove","path":"/{'name' :\n 'x'}"}])", R"([{"name":"x","v":2}])"},
      {R"([{"name":"x"}])", R"([{"op":"remove","path":"/{\"name\":\"x\"}"}])",
       R"(error: error in remove for path: '/{"name":"x"}': Invalid key element found: {"name":"x"}: invalid state detected)"},
      {R"([[1],{"id":5}])", R"([{"op":"replace","path":"/{'id':'5'}","value":0}])", R"([[1],0])"},
      {R"([{"id":"5"}])", R"([{"op":"remove","path":"/{'id':'5'}"}])", R"([])"},
      {R"([{"id":true}])", R"([{"op":"remove","path":"/{'id':'true'}"}])", R"([])"},
      {R"([7,{"id":5}])", R"([{"op":"remove","path":"/{'id':'5'}"}])",
       R"(error: error in remove for path: '/{'id':'5'}': Broken element at index 0: json: cannot unmarshal number into a value of type object: missing value)"},
      {R"([null,{"id":5}])", R"([{"op":"remove","path":"/{'id':'5'}"}])", R"([null])"},
      {R"([{"id":null},{"id":{"a": 1}},{"id":{"a":1}}])",
       R"([{"op":"replace","path":"/{'id':'{\"a\":1}'}","value":0}])",
       R"([{"id":null},{"id":{"a":1}},0])"},
      {R"([{"a':'b":"c"}])", R"([{"op":"remove","path":"/{'a':'b':'c'}"}])", R"([])"},
      {R"([{"k":"a\"b"}])", R"([{"op":"remove","path":"/{'k':'a\\\"b'}"}])", R"([])"},
      {R"([{"k":"a\nb"}])", R"([{"op":"remove","path":"/{'k':'a\nb'}"}])",
       R"(error: error in remove for path: '/{'k':'a)"
       "\n"
       R"(b'}': Invalid key element found: {'k':'a)"
       "\n"
       R"(b'}: invalid state detected)"},
      {R"([{"id":1}])", R"([{"op":"remove","path":"/{'id':'2'}"}])",
       R"(error: error in remove for path: '/{'id':'2'}': No documents found matching search expression: {'id':'2'}: missing value)"},
      // The elements that a search examined come out sorted; the others keep their order.
      {R"([{"b":1,"a":2},{"name":"x","c":1},{"b":1,"a":2,"z":0}])",
       R"([{"op":"add","path":"/{'name':'x'}","value":0}])",
       R"([{"a":2,"b":1},0,{"c":1,"name":"x"},{"b":1,"a":2,"z":0}])"},
      {R"([1,2,3])", R"([{"op":"remove","path":"/01"}])", R"([1,3])"},
      {R"([1,2,3])", R"([{"op":"remove","path":"/+1"}])", R"([1,3])"},
      {R"([1,2])", R"([{"op":"add","path":"/-1","value":"x"}])", R"([1,2,"x"])"},
      {R"([1,2])", R"([{"op":"add","path":"/-3","value":"x"}])", R"(["x",1,2])"},
      {R"([1,2])", R"([{"op":"add","path":"/0","value":"x"}])", R"(["x",1,2])"},
      {R"([1,2])", R"([{"op":"add","path":"/2","value":"x"}])", R"([1,2,"x"])"},
      {R"([1,2])", R"([{"op":"add","path":"/-4","value":"x"}])",
       R"(error: error in add for path: '/-4': Unable to access invalid index: -4: invalid index referenced)"},
      {R"([1,2])", R"([{"op":"add","path":"/x","value":"x"}])",
       R"(error: error in add for path: '/x': value was not a proper array index: 'x': parsing "x": invalid syntax)"},
      {R"([1,2])", R"([{"op":"remove","path":"/-1"}])", R"([1])"},
      {R"([1,2])", R"([{"op":"remove","path":"/-3"}])",
       R"(error: error in remove for path: '/-3': Unable to access invalid index: -3: invalid index referenced)"},
      {R"([1,2])", R"([{"op":"remove","path":"/-"}])",
       R"(error: error in remove for path: '/-': parsing "-": invalid syntax)"},
      {R"([1,2])", R"([{"op":"test","path":"/-1","value":2}])",
       R"(error: error in test for path: '/-1': Unable to access invalid index: -1: invalid index referenced)"},
  });
}

// Adding a value that an element already equals changes nothing, and that check comes before the
// index: adding 3 at /9 to [1,3] succeeds unchanged, while 4 at /9 fails as an invalid index.
TEST(Quillet, DeduplicationAndSet) {
  // Replacing /0 of [1,2] by 2 leaves [2], as the replaced element goes; replacing by the value
  // already there keeps [1,2]. A replace without a value puts null. Equality ignores
  // "timestampUTC" here too, and a move into an array already holding the value only takes it out
  // of the source.
  runCases({
      {R"([1,3])", R"([{"op":"add","path":"/-","value":3}])", R"([1,3])"},
      {R"([1,3])", R"([{"op":"add","path":"/9","value":3}])", R"([1,3])"},
      {R"([1,3])", R"([{"op":"add","path":"/9","value":4}])",
       R"(error: error in add for path: '/9': Unable to access invalid index: 9: invalid index referenced)"},
      {R"([1,2])", R"([{"op":"replace","path":"/0","value":2}])", R"([2])"},
      {R"([1,2])", R"([{"op":"replace","path":"/0","value":3}])", R"([3,2])"},
      {R"([1,2])", R"([{"op":"replace","path":"/1","value":2}])", R"([1,2])"},
      {R"([1,2])", R"([{"op":"replace","path":"/0"}])", R"([null,2])"},
      {R"([null])", R"([{"op":"add","path":"/-","value":{}}])", R"([null,{}])"},
      {R"([null])", R"([{"op":"add","path":"/-"}])", R"([null,null])"},
      {R"([{}])", R"([{"op":"add","path":"/-","value":{}}])", R"([{}])"},
      {R"([{}])", R"([{"op":"add","path":"/-","value":null}])", R"([{}])"},
      {R"([{"a":1,"timestampUTC":"x"}])", R"([{"op":"add","path":"/-","value":{"a":1}}])",
       R"([{"a":1,"timestampUTC":"x"}])"},
      // Comparisons work on copies: the compared elements keep their member order.
      {R"([{"b":1,"a":2}])", R"([{"op":"add","path":"/-","value":{"a":2,"b":1}}])",
       R"([{"b":1,"a":2}])"},
      {R"([{"b":1,"a":2}])", R"([{"op":"add","path":"/-","value":{"a":3}}])",
       R"([{"b":1,"a":2},{"a":3}])"},
      {R"({"a":[1],"b":[1]})", R"([{"op":"move","from":"/a/0","path":"/b/-"}])",
       R"({"a":[],"b":[1]})"},
  });
}

// Each case runs a test operation; a passing test leaves the document as it was, apart from
// decoded values being written compact or sorted.
TEST(Quillet, Equality) {
  runCases({
      {R"({"a":1})", R"([{"op":"test","path":"/missing","value":null}])", R"({"a":1})"},
      {R"({"a":null})", R"([{"op":"test","path":"/a","value":null}])", R"({"a":null})"},
      {R"({"a":1})", R"([{"op":"test","path":"/a","value":null}])",
       "error: testing value /a failed: test failed"},
      {R"({"a":1})", R"([{"op":"test","path":"/missing"}])",
       "error: testing value /missing failed: test failed"},
      {R"({"a":1})", R"([{"op":"test","path":"/a"}])",
       "error: testing value /a failed: test failed"},
      {R"({"a":{"k":1,"timestampUTC":"t1"}})",
       R"([{"op":"test","path":"/a","value":{"k":1,"timestampUTC":"t2"}}])",
       R"({"a":{"k":1,"timestampUTC":"t1"}})"},
      {R"({"a":{"k":1,"timestampUTC":"t1"}})", R"([{"op":"test","path":"/a","value":{"k":1}}])",
       R"({"a":{"k":1,"timestampUTC":"t1"}})"},
      {R"({"x":[{"b":{"timestampUTC":1}}]})", R"([{"op":"test","path":"/x","value":[{"b":{}}]}])",
       R"({"x":[{"b":{"timestampUTC":1}}]})"},
      {R"({"x":{"a":null}})", R"([{"op":"test","path":"/x","value":{"a":1}}])",
       "error: testing value /x failed: test failed"},
      {R"({"x":{"a":1}})", R"([{"op":"test","path":"/x","value":{"a":1,"b":2}}])",
       "error: testing value /x failed: test failed"},
      {R"({"x":[1,2]})", R"([{"op":"test","path":"/x","value":[2,1]}])",
       "error: testing value /x failed: test failed"},
      {R"({"x":1})", R"([{"op":"test","path":"/x","value":1.0}])",
       "error: testing value /x failed: test failed"},
      {R"({"x":"a"})", R"([{"op":"test","path":"/x","value":"\u0061"}])",
       "error: testing value /x failed: test failed"},
      {R"({"x":[ 1 ,"a" ]})", R"([{"op":"test","path":"/x","value":[1, "a"]}])",
       R"({"x":[1,"a"]})"},
      {R"({"x":{}})", R"([{"op":"test","path":"/x","value":[]}])",
       "error: testing value /x failed: test failed"},
      // A null that an operation placed equals only a null value.
      {R"({})", R"([{"op":"add","path":"/n","value":null},{"op":"test","path":"/n","value":null}])",
       R"({"n":null})"},
      {R"({})", R"([{"op":"add","path":"/n","value":null},{"op":"test","path":"/n","value":{}}])",
       "error: testing value /n failed: test failed"},
  });
}

TEST(Quillet, OutputOrderAndEscapes) {
  // The top-level object is decoded by the add, so it is written sorted with "a" first.
  EXPECT_EQ(run(R"({"b":2})", R"([{"op":"add","path":"/a","value":1}])"), R"({"a":1,"b":2})");
  // Each member stands on its own line with one indent per level, and no line end follows the
  // closing brace.
  EXPECT_EQ(run(R"({"b":2})", R"([{"op":"add","path":"/a","value":1}])", "    "),
            "{\n    \"a\": 1,\n    \"b\": 2\n}");
  // The top level and a tested object come out sorted; an untouched one keeps its order,
  // its number forms and its escapes, and everything is indented anew.
  EXPECT_EQ(run(R"({"u":{"d":1.50e+3,"c":"\u00e9\/"},"t":{"z":[ ],"y":{}},"a":[{"q":1,"p":2}]})",
                R"([{"op":"test","path":"/t","value":{"y":{},"z":[]}}])", "    "),
            R"({
    "a": [
        {
            "q": 1,
            "p": 2
        }
    ],
    "t": {
        "y": {},
        "z": []
    },
    "u": {
        "d": 1.50e+3,
        "c": "\u00e9\/"
    }
})");
  // Only the top level is decoded by the replace; the untouched /a keeps its d-before-c order.
  EXPECT_EQ(run(R"({"b":1,"a":{"d":1,"c":2}})", R"([{"op":"replace","path":"/b","value":0}])"),
            R"({"a":{"d":1,"c":2},"b":0})");
  // <, >, & and the line and paragraph separators are escaped, also where nothing decoded;
  // member names of decoded objects are written anew.
  EXPECT_EQ(run("{\"s\":{\"v\":\"a&b <x>\xE2\x80\xA8\xE2\x80\xA9\"},\"k\xE2\x80\xA8\\u0062\\/\":1}",
                "[]"),
            R"({"k\u2028b/":1,"s":{"v":"a\u0026b \u003cx\u003e\u2028\u2029"}})");
  EXPECT_EQ(run(R"({"\u0008\f\n\u001f\"\\<":1})", "[]"), R"({"\b\f\n\u001f\"\\\u003c":1})");
  // A value taken from the patch is escaped like the document's own text.
  EXPECT_EQ(run(R"({"a":1})", R"([{"op":"add","path":"/v","value":"x&y"}])"),
            R"({"a":1,"v":"x\u0026y"})");
  // The first byte alone decides an array; nothing may follow the value.
  EXPECT_EQ(run("[1]", R"([{"op":"add","path":"/-","value":2}])"), "[1,2]");
  // One leading space makes the document go to the object decoder, which then fails on the array.
  EXPECT_EQ(run(" [1]", "[]"), "error: json: cannot unmarshal array into a value of type object");
  EXPECT_EQ(run(R"("s")", "[]"),
            "error: json: cannot unmarshal string into a value of type object");
  // Content after the top-level value is an error, but trailing white space is not, as the next
  // case shows.
  EXPECT_EQ(run(R"({"a":1} x)", "[]"), "error: invalid character 'x' after top-level value");
  EXPECT_EQ(run("{\"a\":1}\n ", "[]"), R"({"a":1})");
  EXPECT_EQ(run("", "[]"), "error: unable to apply a patch to an empty document");
  // An empty array stays on one line even with an indent.
  EXPECT_EQ(run("[]", "[]", "    "), "[]");
}

// Operation kinds are case-sensitive. A non-string path to add reports only "missing value", while
// replace, move and test show the reader's message; a null path counts as missing. Removing a
// missing member fails in the container, removing below a missing member fails in findObject.
TEST(Quillet, OperationErrors) {
  // Replacing a missing object member adds it, but an out-of-range index fails in get. Move errors
  // name the unescaped from key, and moving /a into /a/b fails because /a is already gone. Copying
  // from a missing member adds null, a copied object keeps its source order, and a later failure
  // discards earlier successful operations.
  runCases({
      {R"({})", R"([{"op":"Add","path":"/a","value":1}])", "error: Unexpected kind: Add"},
      {R"({})", R"([{"path":"/a","value":1}])", "error: Unexpected kind: unknown"},
      {R"({})", R"([{"op":1}])", "error: Unexpected kind: unknown"},
      {R"({})", R"([{"op":"add","path":1}])",
       "error: add operation failed to decode path: missing value"},
      {R"({})", R"([{"op":"remove"}])",
       "error: remove operation failed to decode path: missing value"},
      {R"({"a":1})", R"([{"op":"remove","path":"/x/y"}])",
       R"(error: remove operation does not apply: doc is missing path: "/x/y")"},
      {R"({"a":1})", R"([{"op":"remove","path":"/x"}])",
       "error: error in remove for path: '/x': Unable to remove nonexistent key: x: missing value"},
      {R"({})", R"([{"op":"replace","path":null}])",
       "error: replace operation failed to decode path: operation missing path field: missing "
       "value"},
      {R"({})", R"([{"op":"replace","path":5}])",
       "error: replace operation failed to decode path: json: cannot unmarshal number into a value "
       "of type string"},
      {R"({"a":1})", R"([{"op":"replace","path":"/x/y","value":1}])",
       "error: replace operation does not apply: doc is missing path: /x/y"},
      {R"({"a":1})", R"([{"op":"replace","path":"/x","value":2}])", R"({"a":1,"x":2})"},
      {R"([1,2,3])", R"([{"op":"replace","path":"/5","value":1}])",
       "error: replace operation does not apply: doc is missing key: /5: missing value"},
      {"null", R"([{"op":"replace","path":"/a","value":1}])",
       "error: error in remove for path: '/a': Unable to store key a in a null object"},
      {R"({})", R"([{"op":"move","path":"/a"}])",
       "error: move operation failed to decode from: operation, missing from field: missing value"},
      {R"({"a":1})", R"([{"op":"move","from":"/x/y","path":"/b"}])",
       "error: move operation does not apply: doc is missing from path: /x/y"},
      {R"([1])", R"([{"op":"move","from":"/5","path":"/0"}])",
       "error: error in move for path: '5': Unable to access invalid index: 5: invalid index "
       "referenced"},
      {R"({"a":1})", R"([{"op":"move","from":"/x~1","path":"/b"}])",
       "error: error in move for path: 'x/': Unable to remove nonexistent key: x/: missing value"},
      {R"({"a":1})", R"([{"op":"move","from":"/a","path":7}])",
       "error: move operation failed to decode path: json: cannot unmarshal number into a value of "
       "type string"},
      {R"({"a":{"b":1}})", R"([{"op":"move","from":"/a","path":"/a/b"}])",
       "error: move operation does not apply: doc is missing destination path: /a/b"},
      {R"({"a":1,"b":[]})", R"([{"op":"move","from":"/a","path":"/b/5"}])",
       "error: error in move for path: '/b/5': Unable to access invalid index: 5: invalid index "
       "referenced"},
      {R"({"a":1,"b":{"c":2}})", R"([{"op":"move","from":"/a","path":"/b/a"}])",
       R"({"b":{"a":1,"c":2}})"},
      {R"({})", R"([{"op":"test","path":true}])",
       "error: test operation failed to decode path: json: cannot unmarshal bool into a value of "
       "type string"},
      {R"({"a":1})", R"([{"op":"test","path":"/x/y","value":1}])",
       "error: test operation does not apply: is missing path: /x/y"},
      {R"({})", R"([{"op":"copy","path":"/a"}])",
       "error: copy operation failed to decode from: operation, missing from field: missing value"},
      {R"({"a":1})", R"([{"op":"copy","from":"/x/y","path":"/b"}])",
       "error: copy operation does not apply: doc is missing from path: /x/y"},
      {R"([1])", R"([{"op":"copy","from":"/x","path":"/0"}])",
       R"(error: error in copy for from: '/x': parsing "x": invalid syntax)"},
      {R"({"a":1})", R"([{"op":"copy","from":"/a","path":{}}])",
       "error: copy operation failed to decode path: missing value"},
      {R"({"a":1})", R"([{"op":"copy","from":"/a","path":"/x/y"}])",
       "error: copy operation does not apply: doc is missing destination path: /x/y"},
      {R"({"a":1,"b":[]})", R"([{"op":"copy","from":"/a","path":"/b/3"}])",
       "error: error while adding value during copy: Unable to access invalid index: 3: invalid "
       "index referenced"},
      {R"({"a":1})", R"([{"op":"copy","from":"/missing","path":"/b"}])", R"({"a":1,"b":null})"},
      {R"({"a":{"y":1,"x":2}})", R"([{"op":"copy","from":"/a","path":"/b"}])",
       R"({"a":{"y":1,"x":2},"b":{"y":1,"x":2}})"},
      // A failure drops what the operations before it did.
      {R"({"a":1})", R"([{"op":"add","path":"/b","value":2},{"op":"remove","path":"/c"}])",
       "error: error in remove for path: '/c': Unable to remove nonexistent key: c: missing value"},
  });
}

TEST(Quillet, StrictAndTolerantRemoval) {
  // Each case runs the same one-removal patch twice, tolerant and strict, against the same
  // document.
  struct {
    std::string doc, path, tolerant, strict;
  } cases[] = {
      {R"({"a":1,"b":2})", "/b", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", "/x", R"({"a":1})",
       "error: error in remove for path: '/x': Unable to remove nonexistent key: x: missing value"},
      {R"([1])", "/5", "[1]",
       "error: error in remove for path: '/5': Unable to access invalid index: 5: invalid index "
       "referenced"},
      {R"([1])", "/x", "[1]",
       R"(error: error in remove for path: '/x': parsing "x": invalid syntax)"},
      {R"([{"id":1}])", "/{'id':'2'}", R"([{"id":1}])",
       "error: error in remove for path: '/{'id':'2'}': No documents found matching search "
       "expression: {'id':'2'}: missing value"},
      {R"([{"id":1}])", "/{bad}", R"([{"id":1}])",
       "error: error in remove for path: '/{bad}': Invalid key element found: {bad}: invalid "
       "state detected"},
      {R"([2,{"id":1}])", "/{'id':'1'}", R"([2,{"id":1}])",
       "error: error in remove for path: '/{'id':'1'}': Broken element at index 0: json: cannot "
       "unmarshal number into a value of type object: missing value"},
      // Below a missing member a removal always fails.
      {R"({"a":1})", "/x/y",
       R"(error: remove operation does not apply: doc is missing path: "/x/y")",
       R"(error: remove operation does not apply: doc is missing path: "/x/y")"},
  };
  for (const auto& c : cases) {
    // The path is pasted into the JSON text unescaped, so every path in the table must be valid
    // inside a JSON string as it stands.
    const std::string patch = R"([{"op":"remove","path":")" + c.path + R"("}])";
    // Tolerant removal hides every error from the container, including bad key expressions and
    // broken elements, but not a parent that is missing.
    EXPECT_EQ(run(c.doc, patch, "", kTolerant), c.tolerant) << c.doc << " " << c.path;
    EXPECT_EQ(run(c.doc, patch, "", kStrict), c.strict) << c.doc << " " << c.path;
  }
  // Apply is strict, as is the switch turned off.
  auto p = DecodePatch(R"([{"op":"remove","path":"/x"}])");
  ASSERT_TRUE(p);
  // The switch turned off behaves like strict removal, also when an indent is given.
  EXPECT_FALSE(p->ApplyIndentAllowRemove(R"({"a":1})", "    ", false));
  EXPECT_FALSE(p->Apply(R"({"a":1})"));
}

// The document null decodes to a null object: a patch of [] or null writes null back, and a test
// of /a against null passes because /a finds no node.
TEST(Quillet, NullDocument) {
  // Adding or copying into the null object fails with "Unable to store key", and removing from it
  // fails strictly; a null copied from a placed null becomes the text null and refuses members in
  // the same way.
  runCases({
      {"null", "[]", "null"},
      {"null", "null", "null"},
      {"null", R"([{"op":"test","path":"/a","value":null}])", "null"},
      {"null", R"([{"op":"add","path":"/a","value":1}])",
       "error: error in add for path: '/a': Unable to store key a in a null object"},
      {"null", R"([{"op":"copy","from":"/a","path":"/b"}])",
       "error: error while adding value during copy: Unable to store key b in a null object"},
      {"null", R"([{"op":"remove","path":"/a"}])",
       "error: error in remove for path: '/a': Unable to remove nonexistent key: a: missing value"},
      {"null", R"([{"op":"add","path":"/a/b","value":1}])",
       R"(error: add operation does not apply: doc is missing path: "/a/b")"},
      // A copied null is the text null: an object that takes nothing.
      {R"({"a":{}})",
       R"([{"op":"add","path":"/n","value":null},{"op":"copy","from":"/n","path":"/c"},{"op":"add","path":"/c/x","value":1}])",
       "error: error in add for path: '/c/x': Unable to store key x in a null object"},
  });
  // The same removal from the null object succeeds when removals are tolerant.
  EXPECT_EQ(run("null", R"([{"op":"remove","path":"/a"}])", "", kTolerant), "null");
}

// Documents nested far deeper than the reader takes.
std::string nested(int depth, std::string_view inner) {
  // nested(2, "1") builds {"a":{"a":1}}: depth openings, the inner text, then depth closing
  // braces.
  std::string s;
  for (int i = 0; i < depth; ++i) s += R"({"a":)";
  s += inner;
  s.append(static_cast<std::size_t>(depth), '}');
  return s;
}

TEST(Quillet, NestingPastTheLimit) {
  // 1001 nested objects are too deep for the reader, so the document fails to parse before any
  // operation runs.
  EXPECT_EQ(run(nested(1001, "1"), "[]"), "error: document nested too deeply");
  // The patch's own array and operation object add two more levels to the value's 1000, so the
  // patch fails to decode.
  EXPECT_EQ(run("{}", R"([{"op":"add","path":"/a","value":)" + nested(1000, "1") + "}]"),
            "decode error: document nested too deeply");
  // Values from the patch can take the document past the limit: writing still works, a copy
  // of such a value fails with an error.
  std::string deep = "/b";  // the innermost object of the document's 900
  // "/b" names the first of the 900 objects and each "/a" goes one deeper, so 899 of them reach
  // the innermost object, whose member "a" holds 0.
  for (int i = 0; i < 899; ++i) deep += "/a";
  // The first add puts 900 objects as that innermost member; the second walks through them with
  // 900 more segments and puts 900 objects in place of their innermost 1, so no single parse ever
  // sees more than about 902 levels.
  std::string adds = R"([{"op":"add","path":")" + deep + R"(/a","value":)" + nested(900, "1") +
                     R"(},{"op":"add","path":")" + deep + R"(/a)";
  for (int i = 0; i < 899; ++i) adds += "/a";
  adds += R"(/a","value":)" + nested(900, "2") + "}]";
  auto p = DecodePatch(adds);
  ASSERT_TRUE(p) << p.error().message();
  auto out = p->Apply(R"({"b":)" + nested(900, "0") + "}");
  ASSERT_TRUE(out) << out.error().message();
  // 1 top object plus three chains of 900 gives 2701 braces, written out although the reader would
  // reject that text.
  EXPECT_EQ(std::count(out->begin(), out->end(), '{'), 2701);
  EXPECT_TRUE(out->ends_with(R"({"a":2)" + std::string(2701, '}')));
  // The copy of /b must deep-copy the 2700-deep value, whose text is parsed again and so fails
  // with the nesting error.
  auto copy =
      DecodePatch(adds.substr(0, adds.size() - 1) + R"(,{"op":"copy","from":"/b","path":"/c"}])");
  ASSERT_TRUE(copy);
  auto failed = copy->Apply(R"({"b":)" + nested(900, "0") + "}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(),
            "error while performing deep copy: document nested too deeply");
}

TEST(Quillet, CopySizeLimit) {
  struct Restore {
    // Resets the global limit even when an ASSERT leaves the test early, so later tests run
    // without a limit.
    ~Restore() { AccumulatedCopySizeLimit = 0; }
  } restore;
  auto p = DecodePatch(
      R"([{"op":"copy","from":"/a","path":"/b"},{"op":"copy","from":"/a","path":"/c"}])");
  ASSERT_TRUE(p);
  AccumulatedCopySizeLimit = 10;  // "abcdef" is 8 bytes: the second copy passes the limit
  auto out = p->Apply(R"({"a":"abcdef"})");
  ASSERT_FALSE(out);
  // The first copy brings the total to 8, within 10; the second brings it to 16 and fails before
  // adding.
  EXPECT_EQ(out.error().message(),
            "Unable to complete the copy, the accumulated size increase of copy is 16, exceeding "
            "the limit 10");
  // The detail is reachable through As, carrying both numbers.
  const auto* e = out.error().As<AccumulatedCopySizeError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->limit(), 10);
  EXPECT_EQ(e->accumulated(), 16);
  AccumulatedCopySizeLimit = 16;
  // 16 is not more than 16, and the total starts at zero again for this second Apply, so it
  // succeeds.
  EXPECT_TRUE(p->Apply(R"({"a":"abcdef"})"));
}

TEST(Quillet, DecodePatchAndAccessors) {
  // The text null decodes to an empty patch, not an error.
  auto empty = DecodePatch("null");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A non-array root, items that are not objects (null included), content after the value and
  // empty input each fail with the reader's message.
  for (auto [text, err] : std::vector<std::pair<std::string, std::string>>{
           {"{}", "json: cannot unmarshal object into a value of type array"},
           {"[1]", "json: cannot unmarshal number into a value of type object"},
           {"[null]", "json: cannot unmarshal null into a value of type object"},
           {"[] []", "invalid character '[' after top-level value"},
           {"", "unexpected end of JSON input"},
       }) {
    auto p = DecodePatch(text);
    ASSERT_FALSE(p) << text;
    EXPECT_EQ(p.error().message(), err);
  }
  auto p = DecodePatch(
      R"([{"op":"add","op":"test","path":"/a&b","value":{"y":[1, 2],"x":null},"extra":null},{}])");
  ASSERT_TRUE(p);
  ASSERT_EQ(p->size(), 2u);
  const Operation& op = p->operations()[0];
  EXPECT_EQ(op.Kind(), "test");
  EXPECT_EQ(op.Path().value(), "/a&b");
  EXPECT_EQ(op.From().error().message(), "operation, missing from field: missing value");
  // Is looks through the wrapping to the base error.
  EXPECT_TRUE(op.From().error().Is(errMissingValue));
  // ValueInterface keeps the value's source text, spaces and member order included.
  EXPECT_EQ(op.ValueInterface()->source(), R"({"y":[1, 2],"x":null})");
  const Operation& none = p->operations()[1];
  EXPECT_EQ(none.Kind(), "unknown");
  EXPECT_EQ(none.Path().error().message(), "operation missing path field: missing value");
  EXPECT_EQ(none.ValueInterface().error().message(),
            "operation, missing value field: missing value");
  EXPECT_EQ(p->String(),
            R"([{"extra":null,"op":"test","path":"/a\u0026b","value":{"y":[1,2],"x":null}},{}])");
  // The %+v verb formats through Format, giving the same text as String.
  EXPECT_EQ(common::base::Sprintf("%+v", *p), p->String());
}

}  // namespace
}  // namespace quillet
