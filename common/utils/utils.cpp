#include "common/utils/utils.h"

#include <vector>

namespace common::utils {

namespace {
struct ErrorClass {
  std::string_view word;
  std::vector<std::string_view> subClasses;
};

constexpr std::string_view kInternal = "Internal";
constexpr std::string_view kOperational = "Operational";

const ErrorClass kClasses[] = {
    {"FileSystem", {"Database", "AccessDenied", "Diskfull", "FileNotFound"}},
    {"Network", {"Connection", "Proxy"}},
    {"Download", {"ChecksumValidationFailed"}},
    {"Internal", {"FalseAlarm", "ProcessRunning", "InstallFailure"}},
};
}  // namespace

std::pair<std::string, std::string> DetermineErrorCodePair(std::string_view message) {
  for (const ErrorClass& c : kClasses) {
    if (message.find(c.word) == std::string_view::npos) continue;
    for (std::string_view sub : c.subClasses) {
      if (message.find(sub) != std::string_view::npos)
        return {std::string(c.word), std::string(sub)};
    }
    break;
  }
  return {std::string(kInternal), std::string(kOperational)};
}

}  // namespace common::utils
