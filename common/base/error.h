// Error values. An empty Error means success; a present one carries its text, an optional
// cause (the error that %w wrapped) and an identity: a sentinel is one Error made once and
// compared with Is.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/base/fmt.h"

namespace common::base {

class Error;

// The shared, immutable content of a present Error.
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
  virtual std::string message() const = 0;
  virtual Error cause() const;
  // The text for a placeholder; by default the message for %s, %v and %w.
  virtual void format(std::string& out, Placeholder ph) const;
};

class Error {
 public:
  Error() = default;
  explicit Error(std::shared_ptr<const ErrorDetail> detail) : detail_(std::move(detail)) {}

  // A new error with a fixed text.
  static Error New(std::string text);
  // A formatted error; the value that a %w placeholder printed becomes its cause.
  template <class... A>
  static Error Errorf(std::string_view format, const A&... args);

  // True when this is a failure.
  explicit operator bool() const { return detail_ != nullptr; }
  bool ok() const { return detail_ == nullptr; }

  // The error's text; empty for success.
  std::string message() const { return detail_ ? detail_->message() : std::string(); }
  Error cause() const;
  // True when this error or one of its causes is target itself.
  bool Is(const Error& target) const;
  // The first detail of type T along the cause chain, or null.
  template <class T>
  const T* As() const;

  const ErrorDetail* detail() const { return detail_.get(); }
  bool same(const Error& other) const { return detail_ == other.detail_; }
  // Identity, as for sentinels; two successes are equal.
  friend bool operator==(const Error& a, const Error& b) { return a.same(b); }

  void Format(std::string& out, Placeholder ph) const;
  void isErrorValue() const {}
  static constexpr std::string_view kTypeName = "error";

 private:
  std::shared_ptr<const ErrorDetail> detail_;
};

template <class T>
using Result = std::expected<T, Error>;

// An error of a file-system operation or system call on a path: "op path: text", where the
// text is the system's description of errnum.
class OsError : public ErrorDetail {
 public:
  OsError(std::string op, std::string path, int errnum)
      : op_(std::move(op)), path_(std::move(path)), errnum_(errnum) {}
  std::string message() const override;
  int errnum() const { return errnum_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_;
  std::string path_;
  int errnum_;
};

Error PathError(std::string op, std::string path, int errnum);
// The system's description of errnum, starting in lower case ("no such file or directory").
std::string ErrnoText(int errnum);
// The errno along the cause chain, or 0.
int ErrnoOf(const Error& err);

namespace error_detail {
class Wrapped : public ErrorDetail {
 public:
  Wrapped(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string message() const override { return text_; }
  Error cause() const override { return cause_; }

 private:
  std::string text_;
  Error cause_;
};
}  // namespace error_detail

template <class... A>
Error Error::Errorf(std::string_view format, const A&... args) {
  const void* wrapped = nullptr;
  std::string text;
  if constexpr (sizeof...(A) == 0) {
    text = formatArgs(format, nullptr, 0);
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    text = formatArgs(format, list, sizeof...(A), &wrapped);
  }
  Error cause = wrapped ? *static_cast<const Error*>(wrapped) : Error();
  return Error(std::make_shared<error_detail::Wrapped>(std::move(text), std::move(cause)));
}

template <class T>
const T* Error::As() const {
  for (Error e = *this; e; e = e.cause()) {
    if (auto* d = dynamic_cast<const T*>(e.detail())) return d;
  }
  return nullptr;
}

}  // namespace common::base
