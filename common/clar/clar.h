// The paths that the rest of the system asks for, set once per process from the argument list:
// the configuration file, the log file and the executable's folder.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace common::clar {

class ServiceInit {
 public:
  virtual ~ServiceInit() = default;
  virtual std::string GetConfigPath() const = 0;
  virtual std::string GetExecutablePath() const = 0;
  virtual std::string GetLogFilePath() const = 0;
  // Takes the defaults, then the arguments at the two indexes when present and not empty; the
  // executable path becomes the folder of argument 0 ("." without a folder part) when argument
  // 0 is present and not empty.
  virtual void SetupOsArgs(std::string_view defaultConfigPath, std::string_view defaultLogPath,
                           const std::vector<std::string>& args, int configIndex, int logIndex) = 0;
};

class ServiceInitFactory {
 public:
  virtual ~ServiceInitFactory() = default;
  // The one process-wide ServiceInit, made empty on the first request.
  virtual std::shared_ptr<ServiceInit> GetServiceInit() const = 0;
};

class ServiceInitFactoryImpl final : public ServiceInitFactory {
 public:
  std::shared_ptr<ServiceInit> GetServiceInit() const override;
};

// A fresh, empty ServiceInit, unrelated to the process-wide one.
std::shared_ptr<ServiceInit> NewServiceInit();

// The nearest folder above path whose own name equals name (case included); the last element
// of path itself is never compared. "" when there is none or path is empty.
std::string GetDirectoryPath(std::string_view path, std::string_view name);

}  // namespace common::clar
