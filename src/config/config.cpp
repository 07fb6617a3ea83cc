#include "src/config/config.h"

#include "common/exception/exception.h"
#include "src/util/globals.h"

namespace config {

std::pair<model::Config, Error> configDalImpl::GetConfig(const std::string& txid) {
  std::string path = factory_->GetServiceInit()->GetConfigPath();
  model::Config record;
  if (Error err = reader_->ReadFile(&record, path)) {
    // The reader's code stands in the place of the error code.
    log_->Error(txid, err.message(),
                "Tovrin: Error Deserialize json using Default Config, filepath: %s, Error : %+v",
                path, err);
    return {model::Config(), err};
  }
  return {record, Error()};
}

model::Config configServiceImpl::GetConfig() {
  return CurrentConfig();
}

Error configServiceImpl::InitConfig(const std::string& txid) {
  if (loadedConfig) return Error();
  auto [record, err] = dal_->GetConfig(txid);
  loadedConfig = record;
  if (err) {
    Error wrapped = common::exception::New("TQConfigInitializeError", err);
    return Error::Errorf("%s : Error while fetching configuration: %v", "TQConfigInitializeError",
                         wrapped);
  }
  return Error();
}

// Before the file is loaded a reader gets the built-in defaults, never an empty record: an
// empty one would, for one, give installer programs a time-out of 0.
// Before the file is loaded a reader gets the built-in defaults, never an empty record: an
// empty one would, for one, give installer programs a time-out of 0.
model::Config CurrentConfig() {
  return loadedConfig ? *loadedConfig : model::Config();
}

std::shared_ptr<ConfigService> newConfigService() {
  auto dal =
      std::make_shared<configDalImpl>(util::processLogger, common::json::NewDeserializer(),
                                      std::make_shared<common::clar::ServiceInitFactoryImpl>());
  return std::make_shared<configServiceImpl>(util::processLogger, dal);
}

}  // namespace config
