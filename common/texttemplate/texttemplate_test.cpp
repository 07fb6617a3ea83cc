#include "common/texttemplate/texttemplate.h"

#include <gtest/gtest.h>

namespace common::texttemplate {
namespace {

TEST(TextTemplate, RunsAgainstJsonData) {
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
    if (c.tmpl == "{{-3}}") {
      EXPECT_FALSE(t);
      continue;
    }
    ASSERT_TRUE(t) << c.tmpl << ": " << t.error().message();
    auto out = t->Execute(*data);
    ASSERT_TRUE(out) << c.tmpl << ": " << out.error().message();
    EXPECT_EQ(*out, c.want) << c.tmpl;
  }
  EXPECT_EQ(*Template::Parse("T", "{{.x}}{{.}}")->Execute(json::Value::Null()), "<no value>map[]");
}

TEST(TextTemplate, ParseAndExecutionErrorsAreApart) {
  for (std::string bad : {"{{.a", "{{}}", "{{ if .a }}", "{{.a | f}}", "{{\"lit\"}}", "{{.a-b}}",
                          "{{/* open }}", "{{..a}}", "{{$x}}"}) {
    EXPECT_FALSE(Template::Parse("F", bad)) << bad;
  }
  auto data = json::Parse(R"({"s":"text","n":null})");
  for (std::string fails : {"{{.s.x}}", "{{.missing.x}}", "{{.n.x}}"}) {
    auto t = Template::Parse("F", fails);
    ASSERT_TRUE(t) << fails;
    EXPECT_FALSE(t->Execute(*data)) << fails;
  }
  EXPECT_EQ(Template::Parse("URL", "\n{{.a").error().message(), "template: URL:2: unclosed action");
}

}  // namespace
}  // namespace common::texttemplate
