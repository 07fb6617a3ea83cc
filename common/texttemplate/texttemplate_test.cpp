/*
 * Checks Parse and Execute together. It covers the output for plain text, field chains, missing
 * and null members, the formatting of numbers, objects and lists, trim markers and comments. It
 * also checks which inputs fail at parse time and which only at execution. Finally, it checks that
 * every error names the line of its failing action, even far into a long template.
 */
#include "common/texttemplate/texttemplate.h"

#include <gtest/gtest.h>

namespace common::texttemplate {
namespace {

TEST(TextTemplate, RunsAgainstJsonData) {
  // "name" appears twice, and "{{.name}}" expects the later value.
  auto data =
      json::Parse(R"({"name":"svc","n":1234567,"ok":true,"nested":{"path":"/opt/x"},"nil":null,
                             "list":[1,"a"],"name":"later"})");
  ASSERT_TRUE(data);
  struct {
    std::string tmpl, want;
  } cases[] = {
      {"plain {text} } { no actions", "plain {text} } { no actions"},
      {"{{.name}}", "later"},
      {"a={{ .nested.path }}!", "a=/opt/x!"},
      {"{{.missing}}|{{.nil}}", "<no value>|<no value>"},
      {"{{.n}} {{.ok}} {{.list}}", "1.234567e+06 true [1 a]"},
      {"{{.nested}}", "map[path:/opt/x]"},
      {"x  \n {{- .name -}} \t y", "xlatery"},
      {"a{{/* note {{ }} */}}b", "ab"},
      {"a {{- /* c */ -}} b", "ab"},
      {"{{-3}}", ""},  // not a trim marker: a parse error below
  };
  for (const auto& c : cases) {
    auto t = Template::Parse("Name", c.tmpl);
    // This case's want is unused: the template must fail to parse.
    if (c.tmpl == "{{-3}}") {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << c.tmpl << ": " << t.error().message();
    auto out = t->Execute(*data);
    ASSERT_TRUE(out) << c.tmpl << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.tmpl;
  }
  // Null data behaves as an empty object: a missing member prints "<no value>" and "." prints
  // "map[]".
  EXPECT_EQ(*Template::Parse("T", "{{.x}}{{.}}")->Execute(json::Value::Null()), "<no value>map[]");
}

TEST(TextTemplate, ParseAndExecutionErrorsAreApart) {
  // Each is refused at parse time: unclosed, empty, keyword, pipeline, literal, hyphenated name,
  // unclosed comment, double dot, variable.
  for (std::string bad : {"{{.a", "{{}}", "{{ if .a }}", "{{.a | f}}", "{{\"lit\"}}", "{{.a-b}}",
                          "{{/* open }}", "{{..a}}", "{{$x}}"}) {
    EXPECT_FALSE(Template::Parse("F", bad)) << bad;
  }
  auto data = json::Parse(R"({"s":"text","n":null})");
  // Each parses but fails when run: a field looked up through a string, through a missing member,
  // and through a null one.
  for (std::string fails : {"{{.s.x}}", "{{.missing.x}}", "{{.n.x}}"}) {
    auto t = Template::Parse("F", fails);
    ASSERT_TRUE(t) << fails;
    EXPECT_FALSE(t->Execute(*data)) << fails;
  }
  EXPECT_EQ(Template::Parse("URL", "\n{{.a").error().message(), "template: URL:2: unclosed action");
}

TEST(TextTemplate, ErrorsNameTheLineOfTheirAction) {
  // Line ends count in literals, comments and actions before the failing one, wherever they
  // stand; the line is that of the failing action's "{{".
  auto data = json::Parse(R"({"s":"text","a":"x"})");
  struct {
    std::string tmpl;
    std::string want;  // the error's text
  } cases[] = {
      {"{{.s.x}}",
       "template: T:1: executing \"T\" at <.s.x>: can't evaluate field x in type string"},
      {"a\n{{.a}}\nb\n{{.a}} {{.s.x}}",
       "template: T:4: executing \"T\" at <.s.x>: can't evaluate field x in type string"},
      {"{{/* one\ntwo\n */}}{{.a}}\n\n{{ .s.x }}",
       "template: T:5: executing \"T\" at <.s.x>: can't evaluate field x in type string"},
      {"{{.a\n}}{{\n.a}}\n{{- .s.x -}}",
       "template: T:4: executing \"T\" at <.s.x>: can't evaluate field x in type string"},
      {"\n\n{{.a}}\n{{.a}}{{.b", "template: T:4: unclosed action"},
      {"{{.a}}\n{{/* c */}}\n\n{{/* open", "template: T:4: unclosed comment"},
      {"{{.a}}\n{{.a}}{{}}", "template: T:2: missing value for command"},
  };
  // `got` stays empty when both steps succeed, which would fail every case here.
  for (const auto& c : cases) {
    auto t = Template::Parse("T", c.tmpl);
    std::string got;
    if (!t)
      got = t.error().message();
    else if (auto out = t->Execute(*data); !out)
      got = out.error().message();
    EXPECT_EQ(got, c.want) << c.tmpl;
  }
  // Many actions on many lines: the last one still names its own line.
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "{{.a}}\n";
  auto t = Template::Parse("T", many + "{{.s.x}}");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Execute(*data).error().message(),
            "template: T:5001: executing \"T\" at <.s.x>: can't evaluate field x in type string");
}

}  // namespace
}  // namespace common::texttemplate
