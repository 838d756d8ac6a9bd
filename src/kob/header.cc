/*
 * Keeps header values in a sorted map keyed by canonical name. Add, Set, Get, Values, Has and Del
 * all pass the name through CanonicalHeaderKey, so "content-type" and "CONTENT-TYPE" reach one
 * entry, while AddRaw keys by the exact spelling. A name holding a non-token byte stays as given
 * and is found only under that spelling.
 */
#include "kob/header.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace shiftpost::kob {

namespace {

// Bytes allowed in a header name (an HTTP token).
bool IsTokenByte(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A'..'Z' onto 'a'..'z' (0x41 | 0x20 = 0x61), so one range test covers
  // both cases; '[' (0x5B) becomes '{' and still fails.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // clang-format off
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*':
    case '+': case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
  // clang-format on
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenByte(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The flag is true only right after a hyphen or at the start: "x-kob-request-id" becomes
    // "X-Kob-Request-Id", and "a1b" becomes "A1b" because the digit clears the flag.
    upper = c == '-';
  }
  return out;
}

void Header::Add(std::string_view name, std::string value) {
  map_[CanonicalHeaderKey(name)].push_back(std::move(value));
}

void Header::Set(std::string_view name, std::string value) { map_[CanonicalHeaderKey(name)] = {std::move(value)}; }

std::string Header::Get(std::string_view name) const {
  auto it = map_.find(CanonicalHeaderKey(name));
  // An absent name and a name with no values both give "".
  if (it == map_.end() || it->second.empty()) return "";
  return it->second.front();
}

const std::vector<std::string>& Header::Values(std::string_view name) const {
  // Created once and never freed, so the reference handed out for a missing name stays valid for
  // the whole life of the process.
  static const std::vector<std::string>* none = new std::vector<std::string>();
  auto it = map_.find(CanonicalHeaderKey(name));
  return it == map_.end() ? *none : it->second;
}

bool Header::Has(std::string_view name) const { return map_.count(CanonicalHeaderKey(name)) > 0; }

void Header::Del(std::string_view name) { map_.erase(CanonicalHeaderKey(name)); }

std::string FormatHeaderMap(const Header& header) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, values] : header.map()) {
    if (!first) out += ' ';
    first = false;
    out += fmt::format("{}:[{}]", name, fmt::join(values, " "));
  }
  out += ']';
  return out;
}

}  // namespace shiftpost::kob
