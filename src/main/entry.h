// The program's command-line action: settings from the argument list, the logger, the lookup
// of the installation, the configuration, the backups, the package pipeline and the final
// check.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/hook.h"

namespace entry {

using common::base::Error;

// The file beside the program that holds the 16-byte pass phrase of the agent's private key.
inline constexpr const char* kPassPhraseFile = "platform_tovrin_passphrase";
// What the start line shows in place of the private key and the proxy setting.
inline constexpr const char* kMask = "********";

Error runInstallation(const std::vector<std::string>& frameArgs);

// Takes the process-wide settings of arguments 4, 5, 7, 8 and 6.
void takeSettings(const std::vector<std::string>& args);
// The argument list with the private key (7) and the proxy setting (8) masked.
std::vector<std::string> maskedArgs(std::vector<std::string> args);
// The pass phrase from its file in the given folder, without a trailing line end; the read's
// error (which names the file) when the file cannot be read.
common::base::Result<std::string> readPassPhrase(const std::string& folder);

// Texts on standard output, written at once and without a line end.
void writeStandardOutput(std::string_view text);
inline common::base::Hook<void(std::string_view)> standardOut{writeStandardOutput};
inline common::base::Hook<void(int)> exitProcess{[](int status) { std::exit(status); }};

// The program: the frame with "Version" and runInstallation as its default action.
int Main();

}  // namespace entry
