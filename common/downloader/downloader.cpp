/*
 * Supplies the downloader's fallback values and printed forms. The Config accessors swap a zero or
 * empty field for its default. GenerateFileName works out a file name once and keeps it in
 * generatedFileName, and Destination builds its path from that kept name. Header, LoggerFunc and
 * StatusSet each print themselves through Format, and Header hides the values of credential
 * headers.
 */
#include "common/downloader/downloader.h"

#include "common/base/secret.h"
#include "common/base/times.h"
#include "common/webClient/webClient.h"

namespace common::downloader {

const StatusSet defaultRetryableStatuses = {404, 429};

void Header::Set(const std::string& key, std::string value) {
  // Copies taken before this point hold no map and do not see this entry; copies taken after it
  // share this map.
  if (!map_) map_ = std::make_shared<Map>();
  (*map_)[key] = std::move(value);
}

const Header::Map& Header::entries() const {
  // A shared empty map lets a header without a map be iterated without creating one.
  static const Map kEmpty;
  return map_ ? *map_ : kEmpty;
}

void Header::Format(std::string& out, base::Placeholder ph) const {
  out += "map[";
  bool first = true;
  for (const auto& [key, value] : entries()) {
    if (!first) out += ' ';
    first = false;
    out += key;
    out += ':';
    if (webClient::IsCredentialHeader(key)) {
      base::Secret(value).Format(out, ph);
    } else {
      out += value;
    }
  }
  out += ']';
}

void LoggerFunc::Format(std::string& out, base::Placeholder ph) const {
  if (fn_) {
    out += "func";
  } else {
    base::formatValue(out, nullptr, ph);
  }
}

void StatusSet::Format(std::string& out, base::Placeholder ph) const {
  base::formatValue(out, std::vector<int>(begin(), end()), ph);
}

std::int64_t Config::GetDownloadRetryCount() const {
  // Only 0 is replaced; a negative count is returned unchanged.
  return DownloadRetryCount == 0 ? 1 : DownloadRetryCount;
}

const StatusSet& Config::GetRetryableStatuses() const {
  // A set that was given stays in use even when it is empty.
  return RetryableStatuses ? *RetryableStatuses : defaultRetryableStatuses;
}

std::shared_ptr<runtime::logger::Log> Config::Logger() const {
  if (LoggerFunc) {
    // A function that returns null also falls back to the discarding logger.
    if (auto log = LoggerFunc()) return log;
  }
  return runtime::logger::Discard();
}

std::string Config::UsrAgent() const {
  return UserAgent.empty() ? "downloader" : UserAgent;
}

std::int64_t Config::BuffSize() const {
  return BufferSize == 0 ? 32768 : BufferSize;
}

std::string Config::GenerateFileName() {
  // The kept name wins over any later change to FileName until generatedFileName is cleared.
  if (!generatedFileName.empty()) return generatedFileName;
  if (!FileName.empty()) {
    generatedFileName = FileName;
  } else if (!KeepOriginalName) {
    // FileName is empty here, so nothing follows the time: 1700000000 s and 5 ns give
    // "platform1700000000000000005".
    generatedFileName = base::Sprintf("platform%v%s", base::Now().UnixNanos(), FileName);
  } else {
    generatedFileName = ".";
  }
  return generatedFileName;
}

std::string Config::Destination() {
  return DownloadLocation + "/" + GenerateFileName();
}

}  // namespace common::downloader
