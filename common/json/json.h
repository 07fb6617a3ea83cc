// The JSON reader with error codes. Every failure is an Exception whose code names the
// condition:
//   JSONEmptyFilePath, JSONFileNotFound, JSONFilePermissionDenied,
//   JSONInvalidFilePathOrUnableToRead, JSONBlankString, JSONNotAPointerOrNil,
//   JSONInvalidStream, JSONFailedToDeserialize.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/base/error.h"
#include "common/base/file.h"
#include "common/base/hook.h"
#include "common/json/bind.h"
#include "common/json/value.h"

namespace common::json {

using base::Error;

// A reference to the value that a read fills; an absent reference is no target.
class Target {
 public:
  Target() = default;
  Target(std::nullptr_t) {}  // NOLINT: an absent target
  template <class T>
  Target(T* p)  // NOLINT: implicit on purpose
      : p_(p), bind_([](const Value& v, void* q) { return Bind(v, *static_cast<T*>(q)); }) {}

  bool present() const { return p_ != nullptr; }
  Error fill(const Value& v) const { return bind_(v, p_); }

 private:
  void* p_ = nullptr;
  Error (*bind_)(const Value&, void*) = nullptr;
};

class DeserializerJSON {
 public:
  virtual ~DeserializerJSON() = default;
  virtual Error ReadFile(Target target, const std::string& path) const = 0;
  virtual Error ReadString(Target target, std::string_view text) const = 0;
};

// The reader; it holds no state.
std::shared_ptr<const DeserializerJSON> NewDeserializer();

// The checks and the decoding shared by both reads. A null document leaves the target as it
// was, whatever its kind.
Error Deserialize(Target target, std::string stream);

// For an error of a file operation whose cause is a missing entry: true and
// "JSONFileNotFound"; for a permission refusal: true and "JSONFilePermissionDenied"; else
// false and "".
std::pair<bool, std::string> GetOsErrorMessage(const Error& err);

// FileSystem/AccessDenied for "JSONFilePermissionDenied", FileSystem/FileNotFound for
// "JSONFileNotFound", else Internal/Operational.
std::pair<std::string, std::string> DetermineJsonDeserializeErrors(const Error& err);

// Reads a whole file; errors keep the system's errno. Tests replace it to inject failures.
inline base::Hook<base::Result<std::string>(const std::string&)> readWholeFile{base::ReadWholeFile};

}  // namespace common::json
