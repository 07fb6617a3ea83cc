#include "common/json/json.h"

#include <cerrno>
#include <nlohmann/json.hpp>

#include "common/exception/exception.h"

namespace common::json {

namespace {

// Deeper documents are refused, so that no reader or printer recurses without bound.
constexpr std::size_t kMaxDepth = 1000;

class TreeBuilder : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return add(Value::Null()); }
  bool boolean(bool b) override { return add(Value::Bool(b)); }
  bool number_integer(number_integer_t v) override { return add(Value::Integer(v)); }
  bool number_unsigned(number_unsigned_t v) override { return add(Value::Unsigned(v)); }
  bool number_float(number_float_t v, const string_t& literal) override {
    return add(Value::Float(v, literal));
  }
  bool string(string_t& s) override { return add(Value::String(std::move(s))); }
  bool binary(binary_t&) override { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) override { return open(Value::Object()); }
  bool key(string_t& k) override {
    key_ = std::move(k);
    return true;
  }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Value::Array()); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return fail(e.what());
  }

  bool done() const { return done_; }
  Value take() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  struct Open {
    Value value;
    std::string key;  // the member name under which value goes into its parent
  };

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      done_ = true;
      return true;
    }
    Value& parent = stack_.back().value;
    if (parent.kind() == Value::Kind::Object) {
      parent.members().emplace_back(std::move(key_), std::move(v));
    } else {
      parent.items().push_back(std::move(v));
    }
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) return fail("document nested too deeply");
    stack_.push_back(Open{std::move(v), std::move(key_)});
    return true;
  }
  bool close() {
    Open top = std::move(stack_.back());
    stack_.pop_back();
    key_ = std::move(top.key);
    return add(std::move(top.value));
  }
  bool fail(std::string text) {
    error_ = std::move(text);
    return false;
  }

  std::vector<Open> stack_;
  std::string key_;
  Value root_;
  bool done_ = false;
  std::string error_;
};

bool jsonSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

class DeserializerImpl : public DeserializerJSON {
 public:
  Error ReadFile(Target target, const std::string& path) const override {
    if (path.empty()) return exception::New("JSONEmptyFilePath");
    auto data = readWholeFile(path);
    if (!data) {
      auto [known, code] = GetOsErrorMessage(data.error());
      return exception::New(known ? code : "JSONInvalidFilePathOrUnableToRead", data.error());
    }
    return Deserialize(target, *data);
  }
  Error ReadString(Target target, std::string_view text) const override {
    if (text.empty()) return exception::New("JSONBlankString");
    return Deserialize(target, text);
  }
};

}  // namespace

base::Result<Value> Parse(std::string_view text) {
  TreeBuilder builder;
  bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                      nlohmann::json::input_format_t::json, false);
  if (!ok || !builder.done()) {
    std::string why = builder.error().empty() ? "unexpected end of JSON input" : builder.error();
    return std::unexpected(base::Error::New(why));
  }
  return builder.take();
}

Error Deserialize(Target target, std::string_view stream) {
  if (!target.present()) return exception::New("JSONNotAPointerOrNil");
  std::size_t i = 0;
  while (i < stream.size() && jsonSpace(stream[i])) ++i;
  if (i == stream.size() || stream[i] == ']' || stream[i] == '}') {
    return exception::New("JSONInvalidStream");
  }
  auto doc = Parse(stream);
  if (!doc) return exception::New("JSONFailedToDeserialize", doc.error());
  if (Error e = target.fill(*doc)) return exception::New("JSONFailedToDeserialize", e);
  return Error();
}

std::shared_ptr<const DeserializerJSON> NewDeserializer() {
  static const auto reader = std::make_shared<const DeserializerImpl>();
  return reader;
}

std::pair<bool, std::string> GetOsErrorMessage(const Error& err) {
  switch (base::ErrnoOf(err)) {
    case ENOENT:
      return {true, "JSONFileNotFound"};
    case EACCES:
    case EPERM:
      return {true, "JSONFilePermissionDenied"};
    default:
      return {false, ""};
  }
}

std::pair<std::string, std::string> DetermineJsonDeserializeErrors(const Error& err) {
  std::string text = err.message();
  if (text == "JSONFilePermissionDenied") return {"FileSystem", "AccessDenied"};
  if (text == "JSONFileNotFound") return {"FileSystem", "FileNotFound"};
  return {"Internal", "Operational"};
}

}  // namespace common::json
