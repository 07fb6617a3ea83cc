/*
 * Implements error values: fixed-text details, default placeholder formatting, identity matching
 * along the cause chain, and file-system errors built from an operation, a path and an errno. Is
 * and As both walk cause() links until an empty Error ends the chain.
 */
#include "common/base/error.h"

#include <cctype>
#include <cstring>

namespace common::base {

namespace {
// A detail with fixed text and no cause, so every Error::New is a distinct identity.
class Plain : public ErrorDetail {
 public:
  explicit Plain(std::string text) : text_(std::move(text)) {}
  std::string message() const override { return text_; }

 private:
  std::string text_;
};
}  // namespace

Error ErrorDetail::cause() const {
  return Error();
}

void ErrorDetail::format(std::string& out, Placeholder ph) const {
  if (ph.verb == 's' || ph.verb == 'v' || ph.verb == 'w') {
    out += message();
  } else {
    fmt_detail::appendBadVerb(out, ph, "error", message());
  }
}

Error Error::New(std::string text) {
  return Error(std::make_shared<Plain>(std::move(text)));
}

Error Error::cause() const {
  return detail_ ? detail_->cause() : Error();
}

bool Error::Is(const Error& target) const {
  // An empty target matches only success, since the loop below never runs for an empty error.
  if (!target) return !*this;
  for (Error e = *this; e; e = e.cause()) {
    if (e.same(target)) return true;
  }
  return false;
}

void Error::Format(std::string& out, Placeholder ph) const {
  if (!detail_) {
    fmt_detail::appendNil(out, ph);
    return;
  }
  detail_->format(out, ph);
}

std::string ErrnoText(int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  // The first letter is lowered only when the second is not upper case, so a capitalised word
  // becomes lower case while an all-capitals start stays.
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

std::string OsError::message() const {
  std::string text = op_;
  text += ' ';
  text += path_;
  text += ": ";
  text += ErrnoText(errnum_);
  return text;
}

Error PathError(std::string op, std::string path, int errnum) {
  return Error(std::make_shared<OsError>(std::move(op), std::move(path), errnum));
}

int ErrnoOf(const Error& err) {
  // As searches the cause chain, so an OsError wrapped by Errorf's %w still gives its errno.
  const OsError* os = err.As<OsError>();
  return os ? os->errnum() : 0;
}

}  // namespace common::base
