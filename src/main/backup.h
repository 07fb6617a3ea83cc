// The backup of the core program's two configuration files before the pipeline, and the final
// check after it that puts back an unsound file and restarts the core service.
#pragma once

#include <optional>
#include <string>

#include "common/base/error.h"
#include "common/base/hook.h"

namespace entry {

using common::base::Error;

inline constexpr const char* kCoreConfigFile = "platform_kestrum_cfg.json";
inline constexpr const char* kPluginConfigFile = "platform_agent_plugin_cfg.json";

// The executable's folder made absolute, from argument 0 of the process.
common::base::Result<std::string> absoluteExecutableDir(const std::string& argv0);
// The executable's absolute folder, worked out anew on every call; tests replace it.
common::base::Result<std::string> executableDirOfProcess();
inline common::base::Hook<common::base::Result<std::string>()> ExecutableDir{
    executableDirOfProcess};

struct ConfigFolders {
  std::string config;  // the executable's folder with its first "tovrin" replaced by "config"
  std::string backup;  // the same with "config_bkp"
};
// Nothing when the executable's folder holds no "tovrin": then nothing is backed up, restored
// or removed.
std::optional<ConfigFolders> deriveFolders(const std::string& exeDir);

// Sound: readable into its record, with the four addresses set (core file) or more than three
// plugins (plugin file).
bool coreFileSound(const std::string& path);
bool pluginFileSound(const std::string& path);

Error createBackupOfConfigFolder(const std::string& txid);
void finalRestoreCheck(const std::string& txid);
// Restarts the core service directly: up to three stop tries, then up to three start tries.
void stopStartCoreServices();

}  // namespace entry
