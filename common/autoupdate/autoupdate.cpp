/*
 * Converts the autoupdate column types to and from SQLite values. Status reads a column value of
 * any kind as text. InstallVariables writes its map as a JSON blob, or NULL when absent. It reads
 * the blob back into a new holder, so copies made earlier keep their old holder and do not see the
 * newly read map.
 */
#include "common/autoupdate/autoupdate.h"

#include "common/json/bind.h"
#include "common/json/value.h"

namespace common::autoupdate {

namespace {
constexpr std::string_view kScanInstallVariablesFailed = "Failed to scan Install Variables";
}  // namespace

using db::sqlite::Value;

// An integer column is stored through base::ToString, its printed form; a NULL becomes "FAILURE".
Error Status::SQLScan(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::Null:
      text_ = std::string(kFailure);
      break;
    case Value::Kind::Text:
    case Value::Kind::Blob:
      text_ = v.bytes();
      break;
    default:
      text_ = base::ToString(v);
      break;
  }
  return Error();
}

InstallVariables::Map& InstallVariables::ensure() {
  // The map is created inside the shared holder, so every copy sharing it sees the new map.
  if (!holder_->has_value()) holder_->emplace();
  return **holder_;
}

bool operator==(const InstallVariables& a, const InstallVariables& b) {
  // Comparing the optionals makes an absent map differ from a present empty one.
  return *a.holder_ == *b.holder_;
}

void InstallVariables::Format(std::string& out, base::Placeholder ph) const {
  if (const Map* map = get())
    base::formatValue(out, *map, ph);
  else
    out += "map[]";
}

base::Result<Value> InstallVariables::SQLValue() const {
  const Map* map = get();
  if (map == nullptr) return Value();
  std::string json = "{";
  bool first = true;
  // std::map iterates keys in ascending order, which gives the member order the stored JSON keeps.
  for (const auto& [key, value] : *map) {
    if (!first) json += ',';
    first = false;
    json::AppendQuoted(json, key, true);
    json += ':';
    json::AppendQuoted(json, value, true);
  }
  json += '}';
  return Value::Blob(std::move(json));
}

Error InstallVariables::SQLScan(const Value& v) {
  // A text value is rejected even when it holds JSON.
  if (v.kind() != Value::Kind::Blob) return Error::New(std::string(kScanInstallVariablesFailed));
  auto parsed = json::Parse(v.bytes());
  if (!parsed) return parsed.error();
  Map fresh;
  if (Error err = json::Bind(*parsed, fresh)) return err;
  // The holder is replaced only after parsing and binding succeed, so a failed scan leaves the
  // value unchanged.
  holder_ = std::make_shared<std::optional<Map>>(std::move(fresh));
  return Error();
}

}  // namespace common::autoupdate
