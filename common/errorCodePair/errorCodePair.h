// The pair of error codes that package and profile rows carry, such as Err_Tovrin_FileSystem
// and Err_Tovrin_AccessDenied.
#pragma once

#include <string>
#include <tuple>

namespace common::errorCodePair {

struct errorCode {
  std::string Type;
  std::string App;
  std::string Error;
  // "%v_%v_%v" of the three texts.
  std::string String() const { return Type + "_" + App + "_" + Error; }
};

class ErrorCodePair {
 public:
  // Main code Err_<app>_Internal, sub-code Err_<app>_Operational.
  explicit ErrorCodePair(const std::string& app)
      : main_{"Err", app, "Internal"}, sub_{"Err", app, "Operational"} {}

  // Replaces the last word of the main code and of the sub-code, whatever the words are.
  void SetErrorCodes(const std::string& mainWord, const std::string& subWord) {
    main_.Error = mainWord;
    sub_.Error = subWord;
  }
  // The main code, the sub-code and the message unchanged.
  std::tuple<std::string, std::string, std::string> GetErrorDetails(
      const std::string& message) const {
    return {main_.String(), sub_.String(), message};
  }

 private:
  errorCode main_;
  errorCode sub_;
};

inline ErrorCodePair NewErrorCodePair(const std::string& app) {
  return ErrorCodePair(app);
}

}  // namespace common::errorCodePair
