// The configuration service: loads the configuration file once per run over the built-in
// defaults and hands the record to every reader.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "common/base/error.h"
#include "common/base/hook.h"
#include "common/clar/clar.h"
#include "common/json/json.h"
#include "common/runtime/logger/log.h"
#include "src/model/config.h"

namespace config {

using common::base::Error;

class ConfigDal {
 public:
  virtual ~ConfigDal() = default;
  virtual std::pair<model::Config, Error> GetConfig(const std::string& txid) = 0;
};

// Reads the file that the service-init record names; on any failure, all defaults.
class configDalImpl : public ConfigDal {
 public:
  configDalImpl(std::shared_ptr<common::runtime::logger::Log> log,
                std::shared_ptr<const common::json::DeserializerJSON> reader,
                std::shared_ptr<common::clar::ServiceInitFactory> factory)
      : log_(std::move(log)), reader_(std::move(reader)), factory_(std::move(factory)) {}
  std::pair<model::Config, Error> GetConfig(const std::string& txid) override;

 private:
  std::shared_ptr<common::runtime::logger::Log> log_;
  std::shared_ptr<const common::json::DeserializerJSON> reader_;
  std::shared_ptr<common::clar::ServiceInitFactory> factory_;
};

class ConfigService {
 public:
  virtual ~ConfigService() = default;
  virtual model::Config GetConfig() = 0;
  virtual Error InitConfig(const std::string& txid) = 0;
};

class configServiceImpl : public ConfigService {
 public:
  configServiceImpl(std::shared_ptr<common::runtime::logger::Log> log,
                    std::shared_ptr<ConfigDal> dal)
      : log_(std::move(log)), dal_(std::move(dal)) {}
  model::Config GetConfig() override;
  Error InitConfig(const std::string& txid) override;

 private:
  std::shared_ptr<common::runtime::logger::Log> log_;
  std::shared_ptr<ConfigDal> dal_;
};

// The loaded record; absent until the first InitConfig, then never changed in a run.
inline std::optional<model::Config> loadedConfig;

// The loaded record, or the built-in defaults before the file was loaded.
model::Config CurrentConfig();

std::shared_ptr<ConfigService> newConfigService();
inline common::base::Hook<std::shared_ptr<ConfigService>()> NewConfigService{newConfigService};

}  // namespace config
