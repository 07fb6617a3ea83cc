#include "src/quillet/quillet.h"

namespace quillet {

namespace {
Error notYet() { return Error::New("JSON patch engine not built yet"); }
}  // namespace

std::string AccumulatedCopySizeError::message() const {
  return common::base::Sprintf(
      "Unable to complete the copy, the accumulated size increase of copy is %d, exceeding the "
      "limit %d",
      accumulated_, limit_);
}

std::string Operation::Kind() const { return "unknown"; }
Result<std::string> Operation::Path() const { return std::unexpected(notYet()); }
Result<std::string> Operation::From() const { return std::unexpected(notYet()); }
Result<common::json::Value> Operation::ValueInterface() const { return std::unexpected(notYet()); }
void Operation::Format(std::string& out, common::base::Placeholder) const { out += "{}"; }

Result<std::string> Patch::ApplyIndentAllowRemove(std::string_view, std::string_view, bool) const {
  return std::unexpected(notYet());
}
Result<std::string> Patch::ApplyIndent(std::string_view doc, std::string_view indent) const {
  return ApplyIndentAllowRemove(doc, indent, false);
}
Result<std::string> Patch::Apply(std::string_view doc) const { return ApplyIndent(doc, ""); }
void Patch::Format(std::string& out, common::base::Placeholder) const { out += "[]"; }
std::string Patch::String() const {
  std::string out;
  Format(out, {});
  return out;
}

Result<Patch> DecodePatch(std::string_view) { return std::unexpected(notYet()); }

}  // namespace quillet
