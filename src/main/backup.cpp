/*
 * Backs up the core program's two configuration files into a sibling folder before the pipeline,
 * then copies a backup over any file that no longer reads soundly, deletes the backup folder and
 * restarts the core service. Both folders come from ExecutableDir through deriveFolders, worked
 * out anew on every call, so tests can redirect them. createBackupOfConfigFolder must run before
 * finalRestoreCheck, because the check only copies from what the backup left. Once the folders can
 * be derived, the check deletes the backup folder in every case. Service restarts go through the
 * service manager functions with bounded retries.
 */
#include "src/main/backup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "common/base/path.h"
#include "common/base/times.h"
#include "common/json/json.h"
#include "common/runtime/util/util.h"
#include "common/servicemanager/servicemanager.h"
#include "src/fileutils/fileutils.h"
#include "src/main/kestrumconfig.h"
#include "src/util/globals.h"

namespace entry {

namespace base = common::base;
namespace sm = common::servicemanager;
using std::chrono::seconds;

base::Result<std::string> absoluteExecutableDir(const std::string& argv0) {
  std::string dir = base::path::Dir(argv0);
  // An absolute folder is only cleaned. A relative one is joined to the working directory, so
  // "bin/prog" run from /opt gives /opt/bin. A getcwd failure, including a working directory
  // longer than the 4096-byte buffer, comes back as a path error carrying errno.
  if (base::path::IsAbs(dir)) return base::path::Clean(dir);
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr)
    return std::unexpected(base::PathError("getwd", "", errno));
  return base::path::Join(buf, dir);
}

base::Result<std::string> executableDirOfProcess() {
  auto args = common::runtime::util::Args();
  return absoluteExecutableDir(args.empty() ? std::string() : args.front());
}

std::optional<ConfigFolders> deriveFolders(const std::string& exeDir) {
  // Only the first occurrence is replaced, 6 being the marker's length: /tovrin/a/tovrin gives
  // /config/a/tovrin. The match is a plain substring, so a folder whose name merely contains the
  // marker is rewritten too.
  std::size_t at = exeDir.find("tovrin");
  if (at == std::string::npos) return std::nullopt;
  ConfigFolders f{exeDir, exeDir};
  f.config.replace(at, 6, "config");
  f.backup.replace(at, 6, "config_bkp");
  return f;
}

bool coreFileSound(const std::string& path) {
  CoreConfig c;
  // A read error and a record missing any of the four addresses both count as unsound. The file
  // itself is never changed here.
  return !common::json::NewDeserializer()->ReadFile(&c, path) && c.sound();
}

bool pluginFileSound(const std::string& path) {
  AgentPluginConfig c;
  // Sound needs at least four entries in PluginsLocation. Any read error makes the file unsound.
  return !common::json::NewDeserializer()->ReadFile(&c, path) && c.PluginsLocation.size() > 3;
}

namespace {

// Removes a file or a folder tree; failures are ignored, and nothing is logged.
void removeQuietly(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

std::optional<ConfigFolders> folders() {
  auto dir = ExecutableDir();
  if (!dir) return std::nullopt;
  return deriveFolders(*dir);
}

// Removes the old copy twice, a second apart, then copies the file into the backup folder.
Error copyIntoBackup(const std::string& txid, const ConfigFolders& f, const std::string& name) {
  std::string copy = base::path::Join(f.backup, name);
  removeQuietly(copy);
  base::Sleep(seconds(1));
  removeQuietly(copy);
  base::Sleep(seconds(1));
  // The copy runs only after both removals, so a failed copy leaves no older backup of this file
  // in place.
  return fileutils::CopyFile(txid, base::path::Join(f.config, name), copy);
}

// Tries an action up to three times: a failed request waits 2 seconds, a request whose state
// does not show yet goes on at once.
void tryThrice(const std::function<Error()>& request, const std::function<bool()>& reached) {
  for (int n = 0; n < 3; ++n) {
    // request() returns an error on failure. A success ends the loop only once reached() confirms
    // the state; otherwise the next try starts without waiting. After three tries the function
    // returns without reporting anything.
    if (request()) {
      base::Sleep(seconds(2));
      continue;
    }
    if (reached()) return;
  }
}

}  // namespace

Error createBackupOfConfigFolder(const std::string& txid) {
  auto f = folders();
  if (!f)
    return Error::New("the configuration folder cannot be derived from the executable's folder");
  ::mkdir(f->backup.c_str(), 0777);
  // An unsound core file is skipped without error, so no backup copy of it exists for the final
  // check to restore.
  if (coreFileSound(base::path::Join(f->config, kCoreConfigFile))) {
    if (Error err = copyIntoBackup(txid, *f, kCoreConfigFile)) return err;
  }
  AgentPluginConfig plugins;
  // Unlike the core file, a plugin file that cannot be read ends the backup with that error.
  if (Error err = common::json::NewDeserializer()->ReadFile(
          &plugins, base::path::Join(f->config, kPluginConfigFile))) {
    return err;
  }
  // With three or fewer plugins nothing is copied and no error is returned.
  if (plugins.PluginsLocation.size() <= 3) return Error();
  return copyIntoBackup(txid, *f, kPluginConfigFile);
}

void finalRestoreCheck(const std::string& txid) {
  base::Sleep(seconds(2));
  auto f = folders();
  if (!f) return;
  // A failed copy back is ignored but still sets restored, so the service is restarted even when
  // no backup copy existed.
  bool restored = false;
  if (!coreFileSound(base::path::Join(f->config, kCoreConfigFile))) {
    (void)fileutils::CopyFile(txid, base::path::Join(f->backup, kCoreConfigFile),
                              base::path::Join(f->config, kCoreConfigFile));
    restored = true;
  }
  if (!pluginFileSound(base::path::Join(f->config, kPluginConfigFile))) {
    (void)fileutils::CopyFile(txid, base::path::Join(f->backup, kPluginConfigFile),
                              base::path::Join(f->config, kPluginConfigFile));
    restored = true;
  }
  base::Sleep(seconds(2));
  if (restored) {
    // When a file was restored, the folder is removed twice, two seconds apart, before the
    // restart. The last removal below runs in every case.
    removeQuietly(f->backup);
    base::Sleep(seconds(2));
    removeQuietly(f->backup);
    stopStartCoreServices();
  }
  removeQuietly(f->backup);
}

void stopStartCoreServices() {
  // Each phase opens its own handle by util::coreServiceName and releases it. If the manager
  // cannot be opened, that phase is skipped silently. The start phase runs even when stopping
  // never succeeded.
  if (auto [svc, err] = sm::GetServiceManager(util::coreServiceName); !err) {
    tryThrice([&] { return sm::StopService(*svc).second; },
              [&] { return sm::IsServiceStopped(*svc).first; });
    sm::ReleaseService(*svc);
  }
  base::Sleep(seconds(2));
  if (auto [svc, err] = sm::GetServiceManager(util::coreServiceName); !err) {
    tryThrice([&] { return sm::StartService(*svc); },
              [&] { return sm::IsServiceRunning(*svc).first; });
    sm::ReleaseService(*svc);
  }
}

}  // namespace entry
