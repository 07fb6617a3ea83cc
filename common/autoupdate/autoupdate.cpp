#include "common/autoupdate/autoupdate.h"

#include "common/json/bind.h"
#include "common/json/value.h"

namespace common::autoupdate {

namespace {
constexpr std::string_view kScanInstallVariablesFailed = "Failed to scan Install Variables";
}  // namespace

using db::sqlite::Value;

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
  if (!map_) map_ = std::make_shared<Map>();
  return *map_;
}

bool operator==(const InstallVariables& a, const InstallVariables& b) {
  if (!a.map_ || !b.map_) return !a.map_ && !b.map_;
  return *a.map_ == *b.map_;
}

void InstallVariables::Format(std::string& out, base::Spec spec) const {
  if (map_)
    base::formatValue(out, *map_, spec);
  else
    out += "map[]";
}

base::Result<Value> InstallVariables::SQLValue() const {
  if (!map_) return Value();
  std::string json = "{";
  bool first = true;
  for (const auto& [key, value] : *map_) {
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
  if (v.kind() != Value::Kind::Blob) return Error::New(std::string(kScanInstallVariablesFailed));
  auto parsed = json::Parse(v.bytes());
  if (!parsed) return parsed.error();
  auto fresh = std::make_shared<Map>();
  if (Error err = json::Bind(*parsed, *fresh)) return err;
  map_ = std::move(fresh);
  return Error();
}

}  // namespace common::autoupdate
