/*
 * Turns a status and message into an error-code pair and details for "Tovrin", choosing the codes
 * by status.
 */
#include "common/errorCodePair/errorCodePair.h"
#include "common/utils/utils.h"
#include "src/util/util.h"

namespace util {

std::tuple<std::string, std::string, std::string> errorDetails(const std::string& message,
                                                               const std::string& status) {
  auto pair = common::errorCodePair::NewErrorCodePair("Tovrin");
  if (status == "FAILURE" || status == "INVALID" || status == "RESTORE_FAILURE") {
    auto [main, sub] = common::utils::DetermineErrorCodePair(message);
    pair.SetErrorCodes(main, sub);
  } else if (status == "INSTALL_FAILURE" || status == "UNINSTALL_FAILURE") {
    pair.SetErrorCodes("Internal", "InstallFailure");
  } else {
    // Statuses outside both groups carry no codes, only the message.
    return {"", "", message};
  }
  return pair.GetErrorDetails(message);
}

}  // namespace util
