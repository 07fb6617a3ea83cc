// The system's own settings, read once per run from its configuration file over built-in
// defaults.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/record.h"
#include "common/runtime/logger/level.h"
#include "common/webClient/webClient.h"

namespace model {

// The merge mode of the file format. Nothing sets or reads it; since it names no concrete
// kind, a member with any value but null cannot be read, and the file counts as unreadable.
struct IMergeMode {
  common::base::Error UnmarshalJSON(std::string_view raw);
  void Format(std::string& out, common::base::Placeholder) const { out += "<nil>"; }
  friend bool operator==(const IMergeMode&, const IMergeMode&) = default;
};

struct Config {
  common::runtime::logger::LogLevel LogLevel = common::runtime::logger::INFO;
  std::int64_t MaxLogFileSize = 10;
  std::int64_t OldLogFileToKeep = 5;
  std::string LogFileLocation;
  IMergeMode Mode;
  std::string Action;
  std::vector<std::string> CoreFileList{"kestrum", "platform_kestrum_cfg",
                                        "platform_agent_schedule_cfg"};
  std::int64_t ServiceOpPauseTimeSeconds = 30;
  common::webClient::ClientConfig Download = DefaultDownload();
  std::int64_t FileExecutionTimeoutInSeconds = 600;
  std::string WebFunctionURL = "%s/webFunctions/endpoints/%s/providers/%s/functions/%s";
  bool AllowMissingPathOnRemove = true;
  bool ConsiderRestoreOnFailure = false;
  std::vector<std::string> AgentPluginList;

  static common::webClient::ClientConfig DefaultDownload();
  friend bool operator==(const Config&, const Config&) = default;
};
TOVRIN_RECORD(Config, field("LogLevel", &Config::LogLevel),
              field("MaxLogFileSize", &Config::MaxLogFileSize),
              field("OldLogFileToKeep", &Config::OldLogFileToKeep),
              field("LogFileLocation", &Config::LogFileLocation), field("Mode", &Config::Mode),
              field("Action", &Config::Action), field("CoreFileList", &Config::CoreFileList),
              field("ServiceOpPauseTimeSeconds", &Config::ServiceOpPauseTimeSeconds),
              field("Download", &Config::Download),
              field("FileExecutionTimeoutInSeconds", &Config::FileExecutionTimeoutInSeconds),
              field("WebFunctionURL", &Config::WebFunctionURL),
              field("AllowMissingPathOnRemove", &Config::AllowMissingPathOnRemove),
              field("ConsiderRestoreOnFailure", &Config::ConsiderRestoreOnFailure),
              field("AgentPluginList", &Config::AgentPluginList))

}  // namespace model
