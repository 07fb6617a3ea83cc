#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace common::utils {

// Reads a failure message and picks the class and sub-class words of its error-code pair.
// The first class word that the message contains decides; letter case counts.
std::pair<std::string, std::string> DetermineErrorCodePair(std::string_view message);

}  // namespace common::utils
