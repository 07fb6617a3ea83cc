// The JSON merge over nlohmann's json, whose objects are sorted maps: members are kept, visited
// and written in byte order of their names. Documents are read by our own parser, which caps
// their nesting, so every walk here recurses at most that deep. The writer is our own, since
// the file's bytes are fixed: tabs, byte order, the shortest number forms, <>& escaped.
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/base/file.h"
#include "common/base/path.h"
#include "common/json/bind.h"
#include "common/json/value.h"
#include "src/tovrin/utility/utility.h"
#include "src/util/globals.h"

namespace tovrin::utility {

using Json = nlohmann::json;
using Members = Json::object_t;

struct Document::Tree {
  Json value = Json::object();
};

Document::Document() : tree_(std::make_unique<Tree>()) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

namespace {

namespace base = common::base;

// The texts of the merge.
namespace text {
constexpr std::string_view kCode = "TQConfigOperationError";
constexpr std::string_view kParseFailed =
    "%s : Config operation Parse File for %s Failed. Error:- %+v";
constexpr std::string_view kWriteFailed =
    "%s : Config operation Write File for %s Failed. Error:- %+v";
constexpr std::string_view kWriteClose = "WriteFileError : File closing. Error: %v";
constexpr std::string_view kTypeMismatch = "TypeMismatch: %s";
constexpr std::string_view kNested = "%s:%s";
constexpr std::string_view kNotSupported = "Not supported format for delta file";
constexpr std::string_view kNotAnObject = "Not supported format for an element of the list %s";
constexpr std::string_view kKeyNotText =
    "Not supported format for the key %s of an element of the list %s";

constexpr std::string_view kAdd = "Add";
constexpr std::string_view kRemove = "Remove";
constexpr std::string_view kDefaultKey = "name";
constexpr std::string_view kProp = "prop";
constexpr std::string_view kValue = "value";
}  // namespace text

// --- Reading ---

Json toTree(const common::json::Value& v) {
  using Kind = common::json::Value::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return nullptr;
    case Kind::Bool:
      return v.boolean();
    case Kind::Number: {
      std::int64_t i = 0;
      std::uint64_t u = 0;
      if (v.asInt64(i)) {
        // -0 keeps its sign, as the double it reads as would.
        if (i == 0 && v.source().starts_with('-')) return -0.0;
        return i;
      }
      if (v.asUint64(u)) return u;
      return v.asDouble();
    }
    case Kind::String:
      return std::string(v.text());
    case Kind::Array: {
      Json list = Json::array();
      for (const auto& item : v.items()) list.push_back(toTree(item));
      return list;
    }
    case Kind::Object: {
      Json object = Json::object();
      // In document order, so the later of two members of one name wins.
      for (const auto& m : v.members()) object[std::string(m.name)] = toTree(m.value);
      return object;
    }
  }
  return nullptr;
}

// --- Writing ---

// The shortest digits that read back as the same double, laid out without exponent unless the
// magnitude is below 1e-6 or at least 1e21; the exponent then has no leading zeros (1e-7,
// 1e+21).
void appendDouble(std::string& out, double d) {
  char buf[32];
  auto done = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(done.ptr - buf));  // -d.ddde+XX
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  std::string_view power = sci.substr(e + 1);
  if (power.starts_with('+')) power.remove_prefix(1);
  int exp = 0;
  std::from_chars(power.data(), power.data() + power.size(), exp);
  const double magnitude = std::fabs(d);
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    out += mantissa;
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(exp));
    return;
  }
  if (mantissa.starts_with('-')) {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(1, mantissa[0]);
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  const auto whole = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

template <class N>
void appendInteger(std::string& out, N n) {
  char buf[24];
  auto done = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, done.ptr);
}

void newLine(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<std::size_t>(depth), '\t');
}

void write(std::string& out, const Json& v, int depth) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      appendInteger(out, v.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      appendInteger(out, v.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      appendDouble(out, v.get<double>());
      return;
    case Json::value_t::string:
      common::json::AppendQuoted(out, v.get_ref<const std::string&>(), true);
      return;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const Json& item : v.get_ref<const Json::array_t&>()) {
        if (!first) out += ',';
        first = false;
        newLine(out, depth + 1);
        write(out, item, depth + 1);
      }
      newLine(out, depth);
      out += ']';
      return;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (const auto& [name, member] : v.get_ref<const Members&>()) {
        if (!first) out += ',';
        first = false;
        newLine(out, depth + 1);
        common::json::AppendQuoted(out, name, true);
        out += ": ";
        write(out, member, depth + 1);
      }
      newLine(out, depth);
      out += '}';
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      out += "null";  // never made by the reader
      return;
  }
}

// --- Merging ---
//
// The merge consumes the delta: its values are moved into the target.

// A member that the target holds as a plain value (no object or list): Add sets it to the
// delta's value, Remove takes it out.
void SourceWithKey(const IMergeMode& mode, Members& target, const std::string& name, Json& value) {
  if (mode.Action() == text::kAdd) {
    target[name] = std::move(value);
  } else {
    target.erase(name);
  }
}

// A member that the target lacks: Add adds it, Remove does nothing.
void SourceWithoutKey(const IMergeMode& mode, Members& target, const std::string& name,
                      Json& value) {
  if (mode.Action() == text::kAdd) target.emplace(name, std::move(value));
}

Error mergeMaps(Json& target, Json& delta, const IMergeMode& mode, std::string_view action);

// Indexes the elements of a list that hold the key member under its text, moving them out of
// the list; keys receives the texts in list order. Elements without the key are left out.
Error indexList(Json& list, const std::string& key, const std::string& listName, Json& index,
                std::vector<std::string>& keys) {
  for (Json& element : list.get_ref<Json::array_t&>()) {
    if (!element.is_object()) return Error::Errorf(text::kNotAnObject, listName);
    auto found = element.find(key);
    if (found == element.end()) continue;
    if (!found->is_string()) return Error::Errorf(text::kKeyNotText, key, listName);
    keys.push_back(found->get<std::string>());
    index[keys.back()] = std::move(element);
  }
  return Error();
}

// The merged list: the elements of the target's key texts in their order (once per
// occurrence), then those of the delta's key texts not yet taken, each once.
Json arrayOf(const std::vector<std::string>& targetKeys, const std::vector<std::string>& deltaKeys,
             const Json& index) {
  Json list = Json::array();
  const auto& elements = index.get_ref<const Members&>();
  std::unordered_set<std::string_view> taken;
  for (const std::string& key : targetKeys) {
    auto found = elements.find(key);
    if (found == elements.end()) continue;
    list.push_back(found->second);
    taken.insert(key);
  }
  for (const std::string& key : deltaKeys) {
    if (taken.contains(key)) continue;
    auto found = elements.find(key);
    if (found == elements.end()) continue;
    list.push_back(found->second);
    taken.insert(key);
  }
  return list;
}

// Merges the delta's value into the target's list held under name.
Error mergeList(Json& list, Json& delta, const std::string& name, const IMergeMode& mode,
                std::string_view action) {
  std::string key;
  Json* deltaList = nullptr;
  if (delta.is_array()) {
    key = text::kDefaultKey;
    deltaList = &delta;
  } else if (delta.is_object()) {
    auto prop = delta.find(text::kProp);
    auto value = delta.find(text::kValue);
    if (prop != delta.end() && prop->is_string() && value != delta.end() && value->is_array()) {
      key = prop->get<std::string>();
    }
    if (value != delta.end()) deltaList = &*value;
  }
  if (deltaList == nullptr || !deltaList->is_array()) {
    return Error::New(std::string(text::kNotSupported));
  }

  Json targetIndex = Json::object();
  Json deltaIndex = Json::object();
  std::vector<std::string> targetKeys;
  std::vector<std::string> deltaKeys;
  if (Error e = indexList(list, key, name, targetIndex, targetKeys)) return e;
  if (Error e = indexList(*deltaList, key, name, deltaIndex, deltaKeys)) return e;
  if (Error e = mergeMaps(targetIndex, deltaIndex, mode, action)) return e;
  list = arrayOf(targetKeys, deltaKeys, targetIndex);
  return Error();
}

// Merges the delta object into the target object in place, member by member in byte order of
// the names.
Error mergeMaps(Json& target, Json& delta, const IMergeMode& mode, std::string_view action) {
  Members& members = target.get_ref<Members&>();
  for (auto& [name, value] : delta.get_ref<Members&>()) {
    auto found = members.find(name);
    if (found == members.end()) {
      SourceWithoutKey(mode, members, name, value);
      continue;
    }
    Json& current = found->second;
    if (current.is_object()) {
      if (!value.is_object()) return Error::Errorf(text::kTypeMismatch, name);
      if (action == text::kRemove) {
        // Only the names count; nested objects are not descended.
        for (const auto& [gone, unused] : value.get_ref<const Members&>()) current.erase(gone);
        if (current.empty()) members.erase(found);
        continue;
      }
      if (Error e = mergeMaps(current, value, mode, action))
        return Error::Errorf(text::kNested, e.message(), name);
      continue;
    }
    if (current.is_array()) {
      if (Error e = mergeList(current, value, name, mode, action)) return e;
      continue;
    }
    SourceWithKey(mode, members, name, value);
  }
  return Error();
}

}  // namespace

Error readJSONFileImpl(const std::string& path, Document& object) {
  auto data = base::ReadWholeFile(base::path::Clean(path));
  if (!data) return data.error();
  auto doc = common::json::Parse(std::move(*data));
  if (!doc) return doc.error();
  // The reader's own rules for the top level: an object's members, the later duplicate
  // winning; null adds nothing; any other value is refused.
  std::map<std::string, common::json::Value> members;
  if (Error e = common::json::Bind(*doc, members)) return e;
  Members& out = object.tree().value.get_ref<Members&>();
  for (const auto& [name, value] : members) out[name] = toTree(value);
  return Error();
}

Error writeJSONFileImpl(const std::string& path, const Document& object) {
  std::string out;
  write(out, object.tree().value, 0);
  out += '\n';
  Error err = base::ReplaceFile(path, out, 0666);
  if (const auto* os = err.As<base::OsError>(); os != nullptr && os->op() == "close") {
    util::processLogger->Error("", "", text::kWriteClose, err);
  }
  return err;
}

std::tuple<Document, Document, Error> readBothJSONFilesImpl(const std::string& deltaPath,
                                                            const std::string& targetPath) {
  Document target;
  Document delta;
  Error err;
  if (Error e = readJSONFile(targetPath, target)) {
    err = Error::Errorf(text::kParseFailed, text::kCode, targetPath, e);
  } else if (Error e = readJSONFile(deltaPath, delta)) {
    err = Error::Errorf(text::kParseFailed, text::kCode, deltaPath, e);
  }
  return {std::move(target), std::move(delta), std::move(err)};
}

Error IMergeMode::MergeMaps(const std::string& deltaPath, const std::string& targetPath) const {
  auto [target, delta, err] = readBothJSONFiles(deltaPath, targetPath);
  if (err) return err;
  if (Error e = mergeMaps(target.tree().value, delta.tree().value, *this, Action())) return e;
  if (Error e = writeJSONFile(targetPath, target)) {
    return Error::Errorf(text::kWriteFailed, text::kCode, deltaPath, e);
  }
  return Error();
}

}  // namespace tovrin::utility
