/*
 * Runs the package-level checks of a manifest: the current operating system must not match an
 * entry of the manifest's excluded list, and the core program's version must be at least the
 * manifest's minimum. Both versions are compared after each is turned into one number. validate
 * runs the operating-system check first and the version check only after it passes. It turns any
 * exception from either check into a logged error that carries its stack. The version is learnt by
 * running the executable found relative to the working directory. A version that cannot be learnt
 * or read passes, unless the answer was too large.
 */
#include "src/tovrin/manifest/validator/validator.h"

#include <exception>

#include "common/base/strings.h"
#include "common/exception/exception.h"
#include "src/agentversion/agentversion.h"
#include "src/util/util.h"

namespace tovrin::manifest::validator {

namespace {

namespace base = common::base;

constexpr std::string_view kCode = "TQValidateManifestError";
constexpr std::string_view kInternal = "Internal";
constexpr std::string_view kOperational = "Operational";
constexpr std::string_view kNotSupported = "%s | %s | %s : Package not supported for this OS %+v";
constexpr std::string_view kOnlyOnOther = "Package not supported for this OS %+v";
constexpr std::string_view kRecoveredLine = "%s : Recovered Error : %v - Stack Trace : %v";
constexpr std::string_view kRecovered = "Error : %v, StackTrace : %s";
constexpr std::string_view kOSError = "%s : OS Error: %+v";
constexpr std::string_view kMinimumBlank = "%s : Minimum agent version blank";
constexpr std::string_view kMinimumNotNumber =
    "%s : Unable to normalize request Agent version %s; Error %+v";
constexpr std::string_view kCurrentUnknown = "%s : Unable to retrieve Agent version %s: Error : %v";
constexpr std::string_view kCurrentNotNumber =
    "%s : Unable to normalize current Agent version %s: Error : %v";
constexpr std::string_view kCompared =
    "current Agent Version %s -> %d, minimum required Agent Version %s -> %d";
constexpr std::string_view kTooOld =
    "%s : current Agent Version %s less than minimum required Agent Version %s";
// Each dot-separated part is padded to this many digits, so "1.0.1064.0" becomes 0001 0000 1064
// 0000, read as 1000010640000.
constexpr int kPartWidth = 4;

// True when an entry names the current system: the same type and a name that the current
// name contains, both without regard to case.
bool matches(const std::vector<OS>& list, const OS& current) {
  // Both sides are upper-cased once here and per entry below, so "LINUX" and "linux" compare
  // equal.
  const std::string type = base::ToUpper(current.Type);
  const std::string name = base::ToUpper(current.Name);
  for (const OS& entry : list) {
    // An entry with an empty name is contained in every name, so it matches any system of its
    // type. An entry with an empty type matches only when the current type is empty too.
    if (base::ToUpper(entry.Type) == type && base::Contains(name, base::ToUpper(entry.Name))) {
      return true;
    }
  }
  return false;
}

}  // namespace

Error ValidateOperatingSystem(const std::vector<OS>& list) {
  // An empty exclusion list never refuses.
  if (list.empty()) return Error();
  OS current = util::GetOSInfo();
  if (!matches(list, current)) return Error();
  return Error::Errorf(kNotSupported, kInternal, kOperational, kCode, current);
}

Error ValideOnlyOnOS(const std::vector<OS>& list) {
  if (list.empty()) return Error();
  OS current = util::GetOSInfo();
  // The sense is the reverse of ValidateOperatingSystem: a match passes and an unmatched system is
  // refused, but an empty list still passes.
  if (matches(list, current)) return Error();
  return Error::Errorf(kOnlyOnOther, current);
}

std::pair<std::int64_t, Error> normalize(std::string_view version, int width) {
  std::string joined;
  for (;;) {
    std::size_t dot = version.find('.');
    std::string_view part = version.substr(0, dot);
    // A part longer than the width is kept whole: "1.12345" gives "0001" and "12345", read as
    // 112345. An empty version gives "0000" and so 0.
    if (static_cast<int>(part.size()) < width) joined.append(width - part.size(), '0');
    joined += part;
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  std::int64_t number = 0;
  // Letters or signs inside a part fail here, as "1.x" gives "0001000x". Overflow fails too: six
  // parts make 24 digits, past a signed 64-bit value, while five parts make 20 digits whose
  // leading zeros let them fit.
  if (Error err = base::ParseInt64(joined, number)) return {0, err};
  return {number, Error()};
}

Error validateAgentVersion(const std::string& txid, const std::string& minimum) {
  auto log = util::processLogger;
  // A blank minimum is refused, unlike a current version that cannot be learnt, which passes.
  if (minimum.empty()) return Error::Errorf(kMinimumBlank, kCode);
  auto [wanted, wantedErr] = normalize(minimum, kPartWidth);
  if (wantedErr) return Error::Errorf(kMinimumNotNumber, kCode, minimum, wantedErr);

  // The two parts are joined without a separator, so the folder constant must end with a slash.
  // The path is relative, so it resolves against the working directory.
  const std::string path = std::string(kAgentExecutableFolder) + std::string(kAgentExecutableName);
  auto [current, err] = agentversion::GetAgentVersion(txid, path);
  // A failed run or an empty answer is logged and then passes, so a missing or failing executable
  // does not block the package.
  if (err || current.empty()) {
    log->Error(txid, kCode, kCurrentUnknown, kCode, current, err);
    // An answer too large to read fails the check: otherwise printing a lot would pass it.
    if (agentversion::AnswerTooLarge(err))
      return Error::Errorf(kCurrentUnknown, kCode, current, err);
    return Error();
  }
  auto [have, haveErr] = normalize(current, kPartWidth);
  // A current version that cannot be turned into a number is logged and passes as well.
  if (haveErr) {
    log->Error(txid, kCode, kCurrentNotNumber, kCode, current, haveErr);
    return Error();
  }
  log->Info(txid, kCompared, current, have, minimum, wanted);
  if (have < wanted) return Error::Errorf(kTooOld, kCode, current, minimum);
  return Error();
}

Error validate(const std::string& txid, const PackageManifest& manifest) {
  try {
    // The operating-system check comes first, so an excluded system is refused without running the
    // executable. Its error is wrapped once more with the code.
    if (Error err = ValidateOperatingSystem(manifest.UnsupportedOS)) {
      return Error::Errorf(kOSError, kCode, err);
    }
    return validateAgentVersion(txid, manifest.MinimumAgentVersion);
  } catch (...) {
    std::string failure = common::exception::FailureText(std::current_exception());
    std::string stack = common::exception::CurrentStack();
    util::processLogger->Error(txid, kCode, kRecoveredLine, kCode, failure, stack);
    return Error::Errorf(kRecovered, failure, stack);
  }
}

}  // namespace tovrin::manifest::validator
