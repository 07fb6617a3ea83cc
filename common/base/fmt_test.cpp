/*
 * Tests the formatter through Sprintf and formatArgs: each placeholder against each kind of value,
 * the markers for mismatched, missing and extra values, formats that end early or hold odd bytes,
 * and the Error wrapping that %w and PathError build on.
 */
#include "common/base/fmt.h"

#include <gtest/gtest.h>

#include "common/base/error.h"

namespace common::base {
namespace {

// A two-field record whose Name holds a space, to show that record fields print unquoted, as {a b
// 3}.
struct Inner {
  std::string Name;
  int Count = 0;
};
TOVRIN_RECORD(Inner, field("Name", &Inner::Name), field("Count", &Inner::Count))

struct Outer {
  std::string Label;
  bool On = false;
  Inner In;
  std::vector<std::string> Tags;
  std::shared_ptr<Inner> Ref;
};
// Fields print in the order they are registered here.
TOVRIN_RECORD(Outer, field("Label", &Outer::Label), field("On", &Outer::On),
              field("In", &Outer::In), field("Tags", &Outer::Tags), field("Ref", &Outer::Ref))

struct Selfish {
  // Echoes the placeholder it receives, showing that a Format member wins over every other kind
  // and gets verb and plus unchanged.
  void Format(std::string& out, Placeholder ph) const {
    out += ph.plus ? "PLUS" : std::string(1, ph.verb);
  }
};

TEST(Format, PlaceholdersAgainstEveryKind) {
  Inner in{"a b", 3};
  // Ref stays null so that the record shows <nil> in its place.
  Outer out{"x", true, in, {"t1", "t2"}, nullptr};
  auto ref = std::make_shared<Inner>(in);
  // Both maps are filled out of key order; each must print with sorted keys, the unordered one
  // through a sorted list of entry pointers.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::unordered_map<std::string, int> um{{"z", 26}, {"y", 25}};
  std::optional<int> none;
  Error sentinel = Error::New("boom");
  // A default Error is expected to print as <nil>.
  Error ok;

  // Among the cases, %+d prints plain 5 because plus is read only by records and self-formatting
  // types, and 123456.0 stays fixed while 1234567.0 turns scientific.
  struct Case {
    std::string got;
    std::string want;
  } cases[] = {
      {Sprintf("%s|%v|%d", "text", "text", 42), "text|text|42"},
      {Sprintf("%v %v %d", -7, 3.5, std::int64_t{1} << 40), "-7 3.5 1099511627776"},
      {Sprintf("%v %v", true, false), "true false"},
      {Sprintf("%v|%s", sentinel, sentinel), "boom|boom"},
      {Sprintf("%v", ok), "<nil>"},
      {Sprintf("%v %v", none, nullptr), "<nil> <nil>"},
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<std::string>{}), "[]"},
      {Sprintf("%v %v", m, um), "map[a:1 b:2] map[y:25 z:26]"},
      {Sprintf("%v", in), "{a b 3}"},
      {Sprintf("%+v", in), "{Name:a b Count:3}"},
      {Sprintf("%v", out), "{x true {a b 3} [t1 t2] <nil>}"},
      {Sprintf("%+v", out), "{Label:x On:true In:{Name:a b Count:3} Tags:[t1 t2] Ref:<nil>}"},
      {Sprintf("%+v", ref), "&{Name:a b Count:3}"},
      {Sprintf("%v", &in), "&{a b 3}"},
      {Sprintf("%v %+v %s", Selfish{}, Selfish{}, Selfish{}), "v PLUS s"},
      {Sprintf("%v %v %v", std::chrono::seconds(81), std::chrono::minutes(60),
               std::chrono::milliseconds(1500)),
       "1m21s 1h0m0s 1.5s"},
      {Sprintf("%v %v %v %v", 1234567.0, 123456.0, 0.00001, 1e21),
       "1.234567e+06 123456 1e-05 1e+21"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%+d", 5), "5"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Format, MismatchedMissingAndExtraValuesAreMarked) {
  EXPECT_EQ(Sprintf("%d", "abc"), "%!d(string=abc)");
  EXPECT_EQ(Sprintf("%s", 5), "%!s(int=5)");
  EXPECT_EQ(Sprintf("%d", true), "%!d(bool=true)");
  EXPECT_EQ(Sprintf("%s", nullptr), "%!s(<nil>)");
  // The verb reaches each element, so %d marks the string inside the list rather than the list
  // itself.
  EXPECT_EQ(Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]");
  EXPECT_EQ(Sprintf("%s and %s", "one"), "one and %!s(MISSING)");
  EXPECT_EQ(Sprintf("x", 1, "y"), "x%!(EXTRA int=1, string=y)");
  EXPECT_EQ(Sprintf("%q", "a"), "%!q(string=a)");
}

TEST(Format, AnyFormatIsSafe) {
  // A format that comes from outside never reads past its values or its end.
  for (std::string_view f : {"%", "%+", "%5", "%.", "%%%", "50% off", "%-08.3", "%\xff"}) {
    // No arguments are given; every format must still produce some text, whether markers or
    // literal characters.
    std::string got = formatArgs(f, nullptr, 0);
    EXPECT_FALSE(got.empty()) << f;
  }
  EXPECT_EQ(Sprintf("end %"), "end %!(NOVERB)");
  // The space is taken as a flag and o as the verb, which has no value, leaving ff as plain text.
  EXPECT_EQ(Sprintf("50% off"), "50%!o(MISSING)ff");
  // Placeholders inside an argument are copied, never expanded.
  EXPECT_EQ(Sprintf("%s", std::string("%d%s%v")), "%d%s%v");
}

TEST(Errors, WrapKeepsCauseAndIdentity) {
  Error sentinel = Error::New("ErrQuitInstallation");
  Error wrapped = Error::Errorf("%s : %w", "step", sentinel);
  EXPECT_EQ(wrapped.message(), "step : ErrQuitInstallation");
  EXPECT_TRUE(wrapped.Is(sentinel));
  EXPECT_FALSE(sentinel.Is(wrapped));
  // Is compares error identity, not message text.
  EXPECT_FALSE(Error::New("ErrQuitInstallation").Is(sentinel));  // same text, other error
  EXPECT_TRUE(wrapped.cause().same(sentinel));
  // %v prints the error but records no cause.
  EXPECT_FALSE(Error::Errorf("%v", sentinel).cause());  // only %w wraps
  EXPECT_TRUE(Error().ok());
}

TEST(Errors, PathErrorKeepsErrno) {
  Error e = PathError("open", "/x/y", ENOENT);
  EXPECT_EQ(e.message(), "open /x/y: no such file or directory");
  // The errno is still found after wrapping with %w.
  EXPECT_EQ(ErrnoOf(Error::Errorf("reading: %w", e)), ENOENT);
  EXPECT_EQ(ErrnoOf(Error::New("plain")), 0);
}

}  // namespace
}  // namespace common::base
