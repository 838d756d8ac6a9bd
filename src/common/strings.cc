/*
 * ASCII-only text helpers: Lower folds A-Z byte by byte, and both trims share TrimOf, differing
 * only in which bytes they strip.
 */
#include "common/strings.h"

namespace shiftpost {

namespace {

std::string_view TrimOf(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  // Empty input, or input made only of stripped bytes, gives an empty view.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

}  // namespace

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) { return TrimOf(s, " \t\r\n"); }

std::string_view TrimSpace(std::string_view s) { return TrimOf(s, " \t\n\v\f\r"); }

}  // namespace shiftpost
