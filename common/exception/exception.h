// Coded errors: an error code, the error that caused it, optional data and the call stack at
// the moment it was made.
#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace common::exception {

using base::Error;

// A value kept in an error's data, held in its printed forms.
class DataValue {
 public:
  template <class T>
  DataValue(const T& v)  // NOLINT: implicit on purpose
      : plain_(base::ToString(v)), detailed_(base::ToString(v, true)) {}
  void Format(std::string& out, base::Placeholder ph) const { out += ph.plus ? detailed_ : plain_; }

 private:
  std::string plain_;
  std::string detailed_;
};

using Data = std::map<std::string, DataValue>;

// The return addresses of a call chain, innermost first.
using Stack = std::vector<std::uintptr_t>;

class Exception : public base::ErrorDetail {
 public:
  Exception(std::string code, Error inner, Stack callers, std::shared_ptr<const Data> data)
      : errorCode_(std::move(code)),
        inner_(std::move(inner)),
        callers_(std::move(callers)),
        data_(std::move(data)) {}

  // The error's text: the code alone.
  std::string message() const override { return errorCode_; }
  Error cause() const override { return inner_; }
  void format(std::string& out, base::Placeholder ph) const override;

  const Data* GetData() const { return data_.get(); }
  const std::string& GetErrorCode() const { return errorCode_; }
  const Error& GetInnerError() const { return inner_; }
  const Stack& callers() const { return callers_; }

 private:
  std::string errorCode_;
  Error inner_;
  Stack callers_;
  std::shared_ptr<const Data> data_;
};

// A coded error with the call stack of the caller; either argument may be empty.
Error New(std::string code, Error inner = Error());
// The same with data, for errors that carry details.
Error NewWithData(std::string code, Error inner, Data data);

// The Exception inside err, when err is one.
const Exception* AsException(const Error& err);

// One frame of a stack as printed: function, file and line ("unknown" and 0 when not found).
struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};
Frame Symbolize(std::uintptr_t address);
// The frames of the current call chain, beginning with the function that called CallerFrames;
// each inlined call is a frame of its own. At most max frames.
std::vector<Frame> CallerFrames(int max = 64);

// The call stack of the caller, every frame in the form of a detailed error's stack.
std::string CurrentStack();

// The call stack of the caller, one frame as the detailed form prints it after another; for
// the log lines of crash guards.
std::string CurrentStack();

// The text of a caught failure, for crash guards: what() of a standard exception, the text of
// a thrown Error or string, else "unknown failure".
std::string FailureText(std::exception_ptr failure);

}  // namespace common::exception
