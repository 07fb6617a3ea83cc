/*
 * Implements the coded JSON reader. ReadFile and ReadString each check their own input, then hand
 * the text to Deserialize. Deserialize rejects a missing target or a stream that opens no value,
 * parses the text, and fills the target through its bound Bind function. Each failure is wrapped
 * in an Exception whose code names the failing step, with the underlying error as its cause.
 */
#include "common/json/json.h"

#include <cerrno>

#include "common/exception/exception.h"

namespace common::json {

namespace {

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
      // The system error stays as the inner error so its errno remains readable; an errno that
      // GetOsErrorMessage does not map gets the generic code.
      return exception::New(known ? code : "JSONInvalidFilePathOrUnableToRead", data.error());
    }
    return Deserialize(target, std::move(*data));
  }
  Error ReadString(Target target, std::string_view text) const override {
    if (text.empty()) return exception::New("JSONBlankString");
    return Deserialize(target, std::string(text));
  }
};

}  // namespace

Error Deserialize(Target target, std::string stream) {
  if (!target.present()) return exception::New("JSONNotAPointerOrNil");
  std::size_t i = 0;
  while (i < stream.size() && jsonSpace(stream[i])) ++i;
  // A byte-order mark is no white space and opens no value.
  std::string_view first = std::string_view(stream).substr(i);
  // Only JSON white space is skipped, so an empty rest, a closing bracket or a leading byte-order
  // mark is refused before parsing begins.
  if (first.empty() || first[0] == ']' || first[0] == '}' || first.starts_with("\xEF\xBB\xBF")) {
    return exception::New("JSONInvalidStream");
  }
  auto doc = Parse(std::move(stream));
  // The parser's message, with its position, becomes the inner error of the coded failure.
  if (!doc) return exception::New("JSONFailedToDeserialize", doc.error());
  // Null inside a document follows the binder's rules for each field.
  if (doc->isNull()) return Error();
  if (Error e = target.fill(*doc)) return exception::New("JSONFailedToDeserialize", e);
  return Error();
}

std::shared_ptr<const DeserializerJSON> NewDeserializer() {
  // Built once on first call and shared by every caller, which works because the reader holds no
  // state.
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
  // The whole message must match, and a coded Exception's message is its code alone; text that
  // merely contains a code falls to Internal/Operational.
  std::string text = err.message();
  if (text == "JSONFilePermissionDenied") return {"FileSystem", "AccessDenied"};
  if (text == "JSONFileNotFound") return {"FileSystem", "FileNotFound"};
  return {"Internal", "Operational"};
}

}  // namespace common::json
