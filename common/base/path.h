// Lexical path handling: nothing here touches the file system; Abs and Within read the
// working folder.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace common::base::path {

// Collapses repeated "/", drops "." elements, resolves ".." against the element before it
// (a rooted path stays rooted, so "/.." is "/"), drops a trailing "/" and gives "." for an
// empty result.
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elems);
template <class... S>
std::string Join(const S&... elems) {
  return Join({std::string_view(elems)...});
}
// Everything but the last element, cleaned; "." when there is no folder part.
std::string Dir(std::string_view p);
// The last element after trailing slashes are dropped; "." for "" and "/" for "/".
std::string Base(std::string_view p);
// The extension of the last element, from its last "." on; "" when there is none.
std::string Ext(std::string_view p);
bool IsAbs(std::string_view p);
// The path made absolute against the working folder and cleaned, lexically (links are not
// resolved); "" when the path is relative and the working folder cannot be read.
std::string Abs(std::string_view p);
// True when child equals parent or lies under it, compared by whole elements once both are
// made absolute with Abs; false when either cannot be.
bool Within(std::string_view parent, std::string_view child);

}  // namespace common::base::path
