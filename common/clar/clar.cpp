/*
 * Holds the process's configuration, log and executable paths, filled by SetupOsArgs from the
 * argument list. The factory hands every caller one shared instance, created on first request.
 * GetDirectoryPath walks up a path looking for a folder of a given name.
 */
#include "common/clar/clar.h"

#include "common/base/path.h"

namespace common::clar {

namespace {

class serviceInit final : public ServiceInit {
 public:
  std::string GetConfigPath() const override { return configFilePath; }
  std::string GetExecutablePath() const override { return executablePath; }
  std::string GetLogFilePath() const override { return logFilePath; }

  void SetupOsArgs(std::string_view defaultConfigPath, std::string_view defaultLogPath,
                   const std::vector<std::string>& args, int configIndex, int logIndex) override {
    configFilePath = std::string(defaultConfigPath);
    this->configIndex = configIndex;
    logFilePath = std::string(defaultLogPath);
    this->logIndex = logIndex;
    // An index is present only when it is non-negative, inside args and names a non-empty
    // argument.
    auto present = [&](int index) {
      return index >= 0 && static_cast<std::size_t>(index) < args.size() && !args[index].empty();
    };
    // Config and log are reset to the defaults on every call, so an earlier override is lost when
    // the argument is missing.
    if (present(configIndex)) configFilePath = args[configIndex];
    if (present(logIndex)) logFilePath = args[logIndex];
    // The executable path is not reset: with argument 0 missing or empty it keeps the value from
    // an earlier call.
    if (!args.empty() && !args[0].empty()) executablePath = base::path::Dir(args[0]);
  }

 private:
  std::string configFilePath;
  int configIndex = 0;
  std::string logFilePath;
  int logIndex = 0;
  std::string executablePath;
};

}  // namespace

std::shared_ptr<ServiceInit> NewServiceInit() {
  return std::make_shared<serviceInit>();
}

std::shared_ptr<ServiceInit> ServiceInitFactoryImpl::GetServiceInit() const {
  // Never destroyed: read by tasks that may outlive main.
  static auto* serviceInitInstance = new std::shared_ptr<ServiceInit>(NewServiceInit());
  return *serviceInitInstance;
}

std::string GetDirectoryPath(std::string_view path, std::string_view name) {
  if (path.empty()) return "";
  const std::string folder = base::path::Dir(path);
  std::vector<std::string_view> elements;
  std::string_view rest = folder;
  for (;;) {
    std::size_t slash = rest.find('/');
    // A leading "/" yields an empty first element, which never equals a non-empty name.
    elements.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  std::string candidate = folder;
  // Walks the folder's elements from last to first, climbing one level each time. For
  // "/opt/Nuvarra/tovrin/x" the folder is "/opt/Nuvarra/tovrin". "tovrin" fails and the candidate
  // becomes "/opt/Nuvarra". "Nuvarra" then matches, and that candidate is returned.
  for (auto it = elements.rbegin(); it != elements.rend(); ++it) {
    if (*it == name) return candidate;
    candidate = base::path::Join(candidate, "..");
  }
  return "";
}

}  // namespace common::clar
