// The downloader's contract: what to fetch (Config), what came of it (Response) and the
// service that does it. Every failure is reported inside the Response; Download never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/base/error.h"
#include "common/base/fmt.h"
#include "common/base/record.h"
#include "common/checksum/checksum.h"
#include "common/runtime/logger/log.h"

namespace common::downloader {

using base::Error;

// Error codes of Response::ErrorCode.
inline constexpr char kRequestCreationFailed[] = "RequestCreationFailed";
inline constexpr char kRequestExecutionFailed[] = "RequestExecutionFailed";
inline constexpr char kWithoutProxyRequestExecutionFailed[] = "WithoutProxyRequestExecutionFailed";
inline constexpr char kHandleResponseFailed[] = "HandleResponseFailed";
inline constexpr char kChecksumServiceCreationFailed[] = "ChecksumServiceCreationFailed";
inline constexpr char kFileReadingFailed[] = "FileReadingFailed";
inline constexpr char kChecksumValidationFailed[] = "ChecksumValidationFailed";

// Request headers, one value each. Copies of a Header share one map, as copies of a Config
// do: a header set through one is seen through all. A Header made empty has no map until
// the first Set. The printed form masks the values of the credential headers.
class Header {
 public:
  using Map = std::map<std::string, std::string>;

  Header() = default;
  Header(std::initializer_list<Map::value_type> entries) : map_(std::make_shared<Map>(entries)) {}

  // False until a map is made.
  bool present() const { return map_ != nullptr; }
  void Set(const std::string& key, std::string value);
  const Map& entries() const;

  void Format(std::string& out, base::Placeholder ph) const;

 private:
  std::shared_ptr<Map> map_;
};

// The operation that gives a download's logger; printed as "func" or <nil>.
class LoggerFunc {
 public:
  using Function = std::function<std::shared_ptr<runtime::logger::Log>()>;
  LoggerFunc() = default;
  LoggerFunc(Function fn) : fn_(std::move(fn)) {}  // NOLINT: implicit on purpose
  explicit operator bool() const { return static_cast<bool>(fn_); }
  std::shared_ptr<runtime::logger::Log> operator()() const { return fn_(); }
  void Format(std::string& out, base::Placeholder ph) const;

 private:
  Function fn_;
};

struct MirrorSites {
  std::string MirrorURL;
};
TOVRIN_RECORD(MirrorSites, field("MirrorURL", &MirrorSites::MirrorURL))

// A set of status codes, printed as a list: [404 429].
struct StatusSet : std::set<int> {
  using std::set<int>::set;
  void Format(std::string& out, base::Placeholder ph) const;
};

// The default of Config::RetryableStatuses.
extern const StatusSet defaultRetryableStatuses;

struct Config {
  std::string URL;
  std::string FileName;  // chosen from the response when empty, and written back here
  std::string DownloadLocation;
  std::string TransactionID;
  std::string CheckSum;  // fetched from the side file when empty
  bool KeepOriginalName = false;
  checksum::Type CheckSumType;
  std::string UserAgent;
  std::int64_t BufferSize = 0;
  downloader::Header Header;
  downloader::LoggerFunc LoggerFunc;
  std::string generatedFileName;  // the memo of GenerateFileName; callers leave it alone
  std::int64_t DownloadRetryCount = 0;
  std::chrono::nanoseconds DownloadRetryDelay{0};
  std::vector<downloader::MirrorSites> MirrorSites;
  std::optional<StatusSet> RetryableStatuses;

  // DownloadRetryCount, with 0 read as 1.
  std::int64_t GetDownloadRetryCount() const;
  // RetryableStatuses, or {404, 429} when none is set.
  const StatusSet& GetRetryableStatuses() const;
  // The logger that LoggerFunc gives, or one that drops every line.
  std::shared_ptr<runtime::logger::Log> Logger() const;
  // UserAgent, or "downloader".
  std::string UsrAgent() const;
  // BufferSize, or 32768 when it is 0.
  std::int64_t BuffSize() const;
  // The memo when set; else, and then kept in the memo: FileName when set, else (unless
  // KeepOriginalName) "platform" and the current Unix time in nanoseconds, else ".".
  std::string GenerateFileName();
  // DownloadLocation, "/" and GenerateFileName().
  std::string Destination();
};
TOVRIN_RECORD(Config, field("URL", &Config::URL), field("FileName", &Config::FileName),
              field("DownloadLocation", &Config::DownloadLocation),
              field("TransactionID", &Config::TransactionID), field("CheckSum", &Config::CheckSum),
              field("KeepOriginalName", &Config::KeepOriginalName),
              field("CheckSumType", &Config::CheckSumType), field("UserAgent", &Config::UserAgent),
              field("BufferSize", &Config::BufferSize), field("Header", &Config::Header),
              field("LoggerFunc", &Config::LoggerFunc),
              field("generatedFileName", &Config::generatedFileName),
              field("DownloadRetryCount", &Config::DownloadRetryCount),
              field("DownloadRetryDelay", &Config::DownloadRetryDelay),
              field("MirrorSites", &Config::MirrorSites),
              field("RetryableStatuses", &Config::RetryableStatuses))

struct Response {
  base::Error Error{};  // none means success
  std::string ErrorCode{};
  std::string Destination{};                     // the path of the file
  std::int64_t Size = 0;                         // set only with ChecksumValidationFailed
  int StatusCode = 0;                            // never filled
  std::shared_ptr<downloader::Config> Config{};  // never filled
  bool MirrorFailure = false;
  base::Error MirrorFailureError{};
};
TOVRIN_RECORD(Response, field("Error", &Response::Error), field("ErrorCode", &Response::ErrorCode),
              field("Destination", &Response::Destination), field("Size", &Response::Size),
              field("StatusCode", &Response::StatusCode), field("Config", &Response::Config),
              field("MirrorFailure", &Response::MirrorFailure),
              field("MirrorFailureError", &Response::MirrorFailureError))

class Service {
 public:
  virtual ~Service() = default;
  // Fetches the file that cfg names and checks it. cfg may change: FileName is filled in when
  // it was empty, and with mirrors URL and Header change.
  virtual Response Download(Config& cfg) = 0;
};

}  // namespace common::downloader
