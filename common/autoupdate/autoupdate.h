// The records of the shared database: installations, their packages and configuration
// profiles, and the run-status row of this program. Another program of the agent creates the
// tables and inserts the rows; this program reads them and updates them in place.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/base/fmt.h"
#include "common/base/record.h"
#include "common/base/times.h"
#include "common/db/sqlite/sqlite.h"

namespace common::autoupdate {

using base::Error;

// Status words of the rows.
inline constexpr std::string_view kInProgress = "INPROGRESS";
inline constexpr std::string_view kDownloadSuccess = "DOWNLOAD_SUCCESS";
inline constexpr std::string_view kInstallSuccess = "INSTALL_SUCCESS";
inline constexpr std::string_view kInstallFailure = "INSTALL_FAILURE";
inline constexpr std::string_view kUninstallSuccess = "UNINSTALL_SUCCESS";
inline constexpr std::string_view kUninstallFailure = "UNINSTALL_FAILURE";
inline constexpr std::string_view kRestoreFailure = "RESTORE_FAILURE";
inline constexpr std::string_view kFailure = "FAILURE";
inline constexpr std::string_view kInvalid = "INVALID";
inline constexpr std::string_view kSuccess = "SUCCESS";

// The status text of an installation or package row.
class Status {
 public:
  Status() = default;
  Status(std::string text) : text_(std::move(text)) {}  // NOLINT: implicit on purpose
  Status(std::string_view text) : text_(text) {}        // NOLINT: implicit on purpose
  Status(const char* text) : text_(text) {}             // NOLINT: implicit on purpose

  const std::string& str() const { return text_; }
  bool empty() const { return text_.empty(); }
  friend bool operator==(const Status&, const Status&) = default;
  friend bool operator==(const Status& a, std::string_view b) { return a.text_ == b; }
  void Format(std::string& out, base::Placeholder) const { out += text_; }

  // Stored as text. Reading gives the text of a text or blob, the printed form of any other
  // value, and "FAILURE" for NULL.
  static constexpr std::string_view kSQLType = "text";
  bool SQLEmpty() const { return text_.empty(); }
  base::Result<db::sqlite::Value> SQLValue() const { return db::sqlite::Value::Text(text_); }
  Error SQLScan(const db::sqlite::Value& v);

 private:
  std::string text_;
};

// The values that installer programs returned, kept as one JSON object. The map may be absent,
// which differs from a present map without entries. Copies share one holder, present map or
// not, so that a copy of a row handed on still adds to the variables of the row that it came
// from, also when that row had none yet.
class InstallVariables {
 public:
  using Map = std::map<std::string, std::string>;

  InstallVariables() : holder_(std::make_shared<std::optional<Map>>()) {}  // absent
  explicit InstallVariables(Map entries)
      : holder_(std::make_shared<std::optional<Map>>(std::move(entries))) {}
  // Copies share the holder; a move copies too, so that no value is ever left without one.
  InstallVariables(const InstallVariables&) = default;
  InstallVariables& operator=(const InstallVariables&) = default;

  bool present() const { return holder_->has_value(); }
  // The shared map, or null when absent.
  Map* get() const { return present() ? &**holder_ : nullptr; }
  // The shared map, made present and empty first when absent; every copy sees it.
  Map& ensure();

  // Equal when both are absent, or both present with the same entries.
  friend bool operator==(const InstallVariables& a, const InstallVariables& b);
  // map[k:v ...]; an absent map prints as map[].
  void Format(std::string& out, base::Placeholder ph) const;

  // Stored as a BLOB holding the JSON object: members in ascending byte order of their names,
  // no white space, <, > and & escaped. An absent map is left out by writes (NULL where every
  // field is written).
  static constexpr std::string_view kSQLType = "blob";
  bool SQLEmpty() const { return !present(); }
  base::Result<db::sqlite::Value> SQLValue() const;
  // A BLOB gives a fresh holder with the map read from its JSON (null leaves it empty); any
  // other value fails.
  Error SQLScan(const db::sqlite::Value& v);

 private:
  std::shared_ptr<std::optional<Map>> holder_;
};

// Who started an installation.
using Originator = std::string;

// One package of an installation.
struct PackageInstallationStatus {
  std::string ManifestVersion;
  std::string Name;
  std::string Type;
  autoupdate::Status Status;
  bool SkipRestart = false;
  std::string Version;
  std::string ErrorCode;
  std::string SubErrorCode;
  std::string StackTrace;
  InstallVariables InstallationVariables;
  base::Time TimestampUTC;
  std::string InstallerPath;
  std::string SourceURL;
  std::string AvailableURLs;
  std::string Operation;
  std::int64_t DownloadRetryCount = 0;
  std::string ChecksumType;
  std::string ChecksumValue;
  std::string InstallerLogs;

  friend bool operator==(const PackageInstallationStatus&,
                         const PackageInstallationStatus&) = default;
};
TOVRIN_RECORD(PackageInstallationStatus,
              field("ManifestVersion", &PackageInstallationStatus::ManifestVersion, {}, kKey),
              field("Name", &PackageInstallationStatus::Name, {}, kKey),
              field("Type", &PackageInstallationStatus::Type),
              field("Status", &PackageInstallationStatus::Status),
              field("SkipRestart", &PackageInstallationStatus::SkipRestart),
              field("Version", &PackageInstallationStatus::Version),
              field("ErrorCode", &PackageInstallationStatus::ErrorCode),
              field("SubErrorCode", &PackageInstallationStatus::SubErrorCode),
              field("StackTrace", &PackageInstallationStatus::StackTrace),
              field("InstallationVariables", &PackageInstallationStatus::InstallationVariables),
              field("TimestampUTC", &PackageInstallationStatus::TimestampUTC),
              field("InstallerPath", &PackageInstallationStatus::InstallerPath),
              field("SourceURL", &PackageInstallationStatus::SourceURL),
              field("AvailableURLs", &PackageInstallationStatus::AvailableURLs),
              field("Operation", &PackageInstallationStatus::Operation, {}, kHasDefault),
              field("DownloadRetryCount", &PackageInstallationStatus::DownloadRetryCount),
              field("ChecksumType", &PackageInstallationStatus::ChecksumType),
              field("ChecksumValue", &PackageInstallationStatus::ChecksumValue),
              field("InstallerLogs", &PackageInstallationStatus::InstallerLogs));
TOVRIN_TABLE(PackageInstallationStatus)

// One installation; this program only reads it.
struct InstallationStatus {
  std::string Version;
  autoupdate::Status Status;
  std::string ErrorCode;
  std::string SubErrorCode;
  std::string StatusMessage;
  std::string MessageID;
  autoupdate::Originator Originator;
  // The package rows of this version: a relation, never loaded or written.
  std::vector<PackageInstallationStatus> PackageStatus;
  base::Time AgentTimestampUTC;
  std::int64_t InstallRetryCount = 0;
  std::string TransactionID;
  bool ForceUpdate = false;
  std::string ManifestTypeVersion;

  friend bool operator==(const InstallationStatus&, const InstallationStatus&) = default;
};
TOVRIN_RECORD(InstallationStatus, field("Version", &InstallationStatus::Version, {}, kKey),
              field("Status", &InstallationStatus::Status),
              field("ErrorCode", &InstallationStatus::ErrorCode),
              field("SubErrorCode", &InstallationStatus::SubErrorCode),
              field("StatusMessage", &InstallationStatus::StatusMessage),
              field("MessageID", &InstallationStatus::MessageID),
              field("Originator", &InstallationStatus::Originator),
              field("PackageStatus", &InstallationStatus::PackageStatus, {}, kNoColumn),
              field("AgentTimestampUTC", &InstallationStatus::AgentTimestampUTC),
              field("InstallRetryCount", &InstallationStatus::InstallRetryCount),
              field("TransactionID", &InstallationStatus::TransactionID),
              field("ForceUpdate", &InstallationStatus::ForceUpdate),
              field("ManifestTypeVersion", &InstallationStatus::ManifestTypeVersion));
TOVRIN_TABLE(InstallationStatus)

// One configuration profile of an installation.
struct ProfileInstallationStatuses {
  std::string ManifestVersion;
  std::string ProfileID;
  std::string ProfileDetails;  // the profile as JSON
  std::string Status;          // "SUCCESS" or "FAILURE"
  std::string ErrorCode;
  std::string SubErrorCode;
  std::string StackTrace;
  base::Time TimestampUTC;
  std::string Operation;
  // Not stored: taken from the profile details for ordering.
  base::Time ModifiedTime;

  friend bool operator==(const ProfileInstallationStatuses&,
                         const ProfileInstallationStatuses&) = default;
};
TOVRIN_RECORD(ProfileInstallationStatuses,
              field("ManifestVersion", &ProfileInstallationStatuses::ManifestVersion, {}, kKey),
              field("ProfileID", &ProfileInstallationStatuses::ProfileID, {}, kKey),
              field("ProfileDetails", &ProfileInstallationStatuses::ProfileDetails),
              field("Status", &ProfileInstallationStatuses::Status),
              field("ErrorCode", &ProfileInstallationStatuses::ErrorCode),
              field("SubErrorCode", &ProfileInstallationStatuses::SubErrorCode),
              field("StackTrace", &ProfileInstallationStatuses::StackTrace),
              field("TimestampUTC", &ProfileInstallationStatuses::TimestampUTC),
              field("Operation", &ProfileInstallationStatuses::Operation, {}, kHasDefault),
              field("ModifiedTime", &ProfileInstallationStatuses::ModifiedTime, {}, kNoColumn));
TOVRIN_TABLE(ProfileInstallationStatuses)

// The run-status row of this program.
struct TovrinStatus {
  std::string ApplicationName;
  std::int64_t InProgress = 0;  // 2 in progress, 1 complete

  friend bool operator==(const TovrinStatus&, const TovrinStatus&) = default;
};
TOVRIN_RECORD(TovrinStatus, field("ApplicationName", &TovrinStatus::ApplicationName, {}, kKey),
              field("InProgress", &TovrinStatus::InProgress));
TOVRIN_TABLE(TovrinStatus)

// The key of the run-status row and its two values.
inline constexpr std::string_view kTovrinApplicationName = "Tovrin";
inline constexpr std::int64_t kTovrinInProgress = 2;
inline constexpr std::int64_t kTovrinComplete = 1;

}  // namespace common::autoupdate
