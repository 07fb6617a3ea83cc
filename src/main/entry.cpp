/*
 * Runs one installation pass. Positional arguments go into process-wide settings, and the crypto
 * manager is opened with a pass phrase read from beside the program. Then the file logger is
 * created, the installation in progress is looked up, the logger is reconfigured from the
 * configuration, the backups are made and the package pipeline runs. runInstallation is the action
 * Main hands to common::app::Create, and it reads the process arguments itself rather than the
 * ones passed to it. The final restore check is tied to a local object's destruction, so it runs
 * however runInstallation leaves after the backups, but not on any earlier return.
 */
#include "src/main/entry.h"

#include <csignal>

#include "common/app/app.h"
#include "common/base/file.h"
#include "common/base/io.h"
#include "common/base/path.h"
#include "common/base/strings.h"
#include "common/clar/clar.h"
#include "common/cryptomgr/cryptomgr.h"
#include "common/runtime/logger/logger.h"
#include "common/runtime/util/util.h"
#include "src/clean/clean.h"
#include "src/config/config.h"
#include "src/main/backup.h"
#include "src/tovrin/pipeline.h"
#include "src/util/globals.h"
#include "src/util/util.h"

namespace entry {

namespace base = common::base;
namespace logger = common::runtime::logger;

void writeStandardOutput(std::string_view text) {
  (void)base::WriteAll(1, text, "stdout");
}

std::vector<std::string> maskedArgs(std::vector<std::string> args) {
  // Only positions that exist are masked: eight arguments mask only index 7, and two arguments
  // leave the list unchanged.
  for (std::size_t i : {7u, 8u}) {
    if (i < args.size()) args[i] = kMask;
  }
  return args;
}

base::Result<std::string> readPassPhrase(const std::string& folder) {
  auto text = base::ReadWholeFile(base::path::Join(folder, kPassPhraseFile));
  if (!text) return text;
  std::string pass = *text;
  // At most one line end is removed: "abc\r\n" and "abc\r" give "abc", while "abc\n\n" gives
  // "abc\n".
  if (!pass.empty() && pass.back() == '\n') pass.pop_back();
  if (!pass.empty() && pass.back() == '\r') pass.pop_back();
  return pass;
}

void takeSettings(const std::vector<std::string>& args) {
  auto present = [&](std::size_t k) { return args.size() > k; };
  // In the order 4, 5, 7, 8, 6.
  if (present(4) && base::Contains(args[4], "Nuvarra")) util::coreServiceName = args[4];
  if (present(5)) util::serviceBaseURLArg = args[5];
  if (present(7)) util::privateKeyArg = args[7];
  if (present(8)) util::proxySettingArg = args[8];
  if (present(6)) util::agentVersionArg = args[6];
}

namespace {

// Runs the final check when the run leaves, whichever way.
struct FinalCheck {
  std::string txid;
  ~FinalCheck() { finalRestoreCheck(txid); }
};

}  // namespace

Error runInstallation(const std::vector<std::string>&) {
  // The parameter is ignored. Positions below refer to the process arguments, with 0 as the
  // program path.
  const std::vector<std::string> args = common::runtime::util::Args();
  auto present = [&](std::size_t k) { return args.size() > k; };

  takeSettings(args);

  // 2. The crypto manager, with the pass phrase of the deployment.
  const std::string argv0 = present(0) ? args[0] : std::string();
  auto cfg = std::make_shared<common::cryptomgr::Config>();
  // The pass phrase is read from argv0's folder as given, not made absolute, so a relative argv0
  // resolves against the working directory. An unread file leaves the password empty, and the
  // warning comes later, once the logger exists.
  const std::string passDir = base::path::Dir(argv0);
  const base::Result<std::string> passPhrase = readPassPhrase(passDir);
  cfg->Password = passPhrase.value_or("");
  util::cryptoManager = common::cryptomgr::GetRSA(cfg);

  // 3. The executable's folder.
  auto exeDir = absoluteExecutableDir(argv0);
  if (!exeDir) {
    standardOut(
        base::Sprintf("TQFilePathError: Retrieval of absolute file path failed for %s; Error: %v",
                      argv0, exeDir.error()));
    // exitProcess ends the process. The return below is reached only when the hook is replaced.
    exitProcess(1);
    return exeDir.error();
  }

  // 4, 5. The logger.
  logger::Config logCfg;
  // Argument 2, when present, names the log file; otherwise the log sits in the executable's
  // folder.
  logCfg.FileName = present(2) ? args[2] : base::path::Join(*exeDir, "platform-tovrin.log");
  logCfg.ServiceName = "platform-tovrin";
  logCfg.LogLevel = logger::INFO;
  logCfg.Destination = logger::FILE;
  auto [log, logErr] = logger::Create(logCfg);
  if (logErr) {
    standardOut(base::Sprintf("TQLoggerError: Logger initialization failed; Error %v", logErr));
    return logErr;
  }
  util::processLogger = log;
  util::fileutilsLogger = log;

  // 6, 7, 8.
  log->Info("single-ton instance", "Created required mutex handle");
  log->Info("single-ton instance", "Got the required mutex handle to proceed");
  // Said once the logger exists: without its pass phrase the private key cannot be opened,
  // and every signed request of the run fails.
  if (!passPhrase) {
    log->Warn("main",
              "Pass phrase file %s could not be read; the private key cannot be opened; Error: %v",
              base::path::Join(passDir, kPassPhraseFile), passPhrase.error());
  }
  standardOut(base::Sprintf("TQInitialization: Starting Tovrin with args : %+v", maskedArgs(args)));
  common::clar::ServiceInitFactoryImpl().GetServiceInit()->SetupOsArgs(
      base::path::Join(*exeDir, "platform_tovrin_cfg.json"),
      base::path::Join(*exeDir, "platform-tovrin.log"), args, 1, 2);

  // 9. The installation in progress.
  auto install = util::GetInstallationStatus();
  if (!install || install->Version.empty()) {
    // An empty version with no lookup error gives an empty Error, so the run ends without
    // reporting a failure.
    Error err = install ? Error() : install.error();
    log->Error("main", "TQUpdateInstallStatusConnectionError",
               "Error While Manifest Version, Error: %+v", err);
    return err;
  }
  const std::string txid = install->TransactionID;
  log->Info(txid, "Processing manifest version: %v, for messageID: %v", install->Version,
            install->MessageID);

  // 11. The configuration, and the logger's settings from it.
  auto service = config::NewConfigService();
  if (Error err = service->InitConfig(txid)) {
    // A failed initialisation only prints a notice. GetConfig is still used for the logger
    // settings.
    standardOut(
        base::Sprintf("%s: Config initialization failed; will use default configuration: %v",
                      "TQConfigInitializationError", err));
  }
  model::Config settings = service->GetConfig();
  logCfg.MaxSize = static_cast<int>(settings.MaxLogFileSize);
  logCfg.MaxBackups = static_cast<int>(settings.OldLogFileToKeep);
  logCfg.LogLevel = settings.LogLevel;
  if (auto [updated, updateErr] = logger::Update(logCfg); updateErr) {
    return Error::Errorf("TQLoggerError: Logger update failed; Error %v", updateErr);
  }

  // 12, 13.
  if (present(3)) util::endpointIDArg = args[3];
  // The version is put in front of the existing suffix: version 2.1 turns a suffix S into ".2.1S".
  // Every execution of this line prefixes again.
  util::backupSuffix = "." + install->Version + util::backupSuffix;

  // 14, 15.
  if (Error err = clean::ClearOldBackupFile(txid, install->Version)) {
    log->Error(txid, "TQBackupError", "Error While Removing Old Backup Files, Error: %+v", err);
  }
  if (Error err = createBackupOfConfigFolder(txid)) {
    log->Error(txid, "TQBackupError", "Error While Backup Config Folder, Error: %+v", err);
  }

  // 16 to 18.
  FinalCheck finalCheck{txid};
  Error err = tovrin::ProcessPackage(install->Version, install->ManifestTypeVersion, txid,
                                     util::baseDirectory);
  if (err) log->Error(txid, "TQProcessPackageError", "Error Processing Package, Error: %+v", err);
  return err;
}

int Main() {
  // A peer that closes its end (the core program on the installer pipe, an installer on its
  // input) makes a write fail with EPIPE instead of ending the run before the final check.
  // Programs started later get the default disposition back from the process runner.
  ::signal(SIGPIPE, SIG_IGN);
  if (Error err = common::app::Create(runInstallation)) {
    // Errors go to the global logger, and the process still exits with 0.
    logger::Get()->Error("main", "", "Unable to process Request %+v", err);
  }
  return 0;
}

}  // namespace entry
