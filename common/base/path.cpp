/*
 * Lexical helpers for slash-separated paths: Clean normalizes, Join and Dir build on it, Base and
 * Ext read the last element, and Abs and Within resolve relative paths against the working
 * directory, the only step that asks the file system.
 */
#include "common/base/path.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace common::base::path {

std::string Clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    std::size_t start = i;
    while (i < p.size() && p[i] != '/') ++i;
    std::string_view elem = p.substr(start, i - start);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A .. removes the element before it; at the start of a relative path it stays, and after
      // the root it is dropped: a/b/../../../c gives ../c, and /../x gives /x.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  if (rooted) out += '/';
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  // An empty result, as for a/.., becomes a single dot.
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Empty elements are skipped; when all are empty the result is the empty string, not a dot.
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

std::string Dir(std::string_view p) {
  std::size_t slash = p.rfind('/');
  // The slash is kept so that /x yields / rather than nothing; without a slash the empty text
  // cleans to a dot.
  std::string_view dir =
      slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
  return Clean(dir);
}

std::string Base(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  // Trailing slashes were trimmed first, so a/b/ gives b and /// gives /.
  if (p == "/") return "/";
  std::size_t slash = p.rfind('/');
  if (slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

std::string Ext(std::string_view p) {
  // Scans back to the last dot of the last element: x.tar.gz gives .gz, while a.b/c gives the
  // empty string.
  for (std::size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view p) {
  return !p.empty() && p.front() == '/';
}

std::string Abs(std::string_view p) {
  if (IsAbs(p)) return Clean(p);
  std::error_code ec;
  std::string cwd = std::filesystem::current_path(ec).string();
  // Without a usable working directory the result is empty, which Within treats as not inside.
  if (ec || !IsAbs(cwd)) return "";
  return Join(cwd, p);
}

bool Within(std::string_view parent, std::string_view child) {
  // Relative paths are compared as the folders they name: ".." and "../../x" share the text
  // prefix "..", yet the second lies beside the first, not inside it.
  std::string a = Abs(parent);
  std::string b = Abs(child);
  if (a.empty() || b.empty()) return false;
  if (a == b || a == "/") return true;
  // The slash check keeps /a/bc from counting as inside /a/b.
  return b.size() > a.size() && b.compare(0, a.size(), a) == 0 && b[a.size()] == '/';
}

}  // namespace common::base::path
