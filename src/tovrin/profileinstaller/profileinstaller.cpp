#include "src/tovrin/profileinstaller/profileinstaller.h"

#include "src/util/globals.h"

namespace tovrin::profileinstaller {

namespace {
class NotApplied : public ProfileInstaller {
 public:
  explicit NotApplied(std::string manifestVersion) : manifestVersion_(std::move(manifestVersion)) {}
  Error ProcessProfile(const std::string& txid) override {
    util::processLogger->Error(
        txid, "TQProcessProfileError",
        "Configuration profiles of manifest version %s are not applied: this build has no "
        "profile installer",
        manifestVersion_);
    return Error::New(
        "TQProcessProfileError : configuration profiles are not applied by this build");
  }

 private:
  std::string manifestVersion_;
};
}  // namespace

std::unique_ptr<ProfileInstaller> NewProfileInstaller(
    const std::string& manifestVersion, const std::string&,
    std::map<std::string, common::autoupdate::PackageInstallationStatus>) {
  return std::make_unique<NotApplied>(manifestVersion);
}

}  // namespace tovrin::profileinstaller
