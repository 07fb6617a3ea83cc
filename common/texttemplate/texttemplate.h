// A small text-template engine for operation fields. Text is copied byte for byte; actions
// stand between "{{" and "}}" and are field chains on the JSON data (".", ".name", ".a.b"),
// comments ("{{/* ... */}}") or either with trim markers ("{{- " and " -}}", which drop the
// white space before or after the action). Anything else is a parse error. A member that the
// data lacks prints "<no value>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/json/value.h"

namespace common::texttemplate {

class Template {
 public:
  // Parses text; the name appears in error messages.
  static base::Result<Template> Parse(std::string name, std::string_view text);
  // Runs the template with data; an error when a chain goes through a value that is no object.
  base::Result<std::string> Execute(const json::Value& data) const;

 private:
 public:
  struct Node {
    std::string text;  // literal text, when fields is empty and !isField
    bool isField = false;
    std::vector<std::string> fields;  // the chain; empty for "."
    int line = 1;
    std::string source;  // the action as written, for messages
  };

 private:
  std::string name_;
  std::vector<Node> nodes_;
};

}  // namespace common::texttemplate
