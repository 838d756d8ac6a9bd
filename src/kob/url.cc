/*
 * Parses URLs into scheme, userinfo, host, escaped path, query and fragment, resolves references
 * against a base, and percent-encodes and decodes path and query text. Url::Parse cuts off the
 * fragment first, then the scheme, query and authority. It checks the host with CheckHost and
 * validates the path's escapes without keeping the decoded form. Query strings pass through
 * ParseQuery into Values and back out through Values::Encode, both using form escaping.
 */
#include "kob/url.h"

#include <fmt/format.h>

#include <cctype>

#include "common/quote.h"
#include "common/strings.h"

namespace shiftpost::kob {

namespace {

bool IsUnreserved(unsigned char c) { return IsUnreservedByte(c); }

// Value of one hex digit in either case, or -1 for anything else; callers treat a negative result
// as a malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes, and '+' as a space when plus_is_space: "a%2Fb+c" gives "a/b c" as a query
// and "a/b+c" as a path. One bad escape fails the whole string.
Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // The error quotes up to three bytes from the '%', fewer when the string ends sooner.
      if (i + 2 >= s.size() || HexValue(s[i + 1]) < 0 || HexValue(s[i + 2]) < 0) {
        return Error::Format("invalid URL escape {}", Quote(s.substr(i, 3)));
      }
      // Two hex digits give one byte: "%41" is 4*16+1 = 65.
      out.push_back(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Bytes that may stand unescaped in a path as written.
bool IsPathByte(unsigned char c) {
  if (IsUnreserved(c)) return true;
  // clang-format off
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case ';': case '=': case ':': case '@': case '/':
      return true;
    default:
      return false;
  }
  // clang-format on
}

// True when every '%' starts a full two-digit escape and every other byte passes IsPathByte, so
// the path can go out exactly as written.
bool IsValidEscapedPath(std::string_view p) {
  for (size_t i = 0; i < p.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '%') {
      if (i + 2 >= p.size() || HexValue(p[i + 1]) < 0 || HexValue(p[i + 2]) < 0) return false;
      i += 2;
    } else if (!IsPathByte(c)) {
      return false;
    }
  }
  return true;
}

// Escapes a decoded path for the request line, keeping "/" and the
// delimiters a path may carry.
std::string EscapePath(std::string_view p) {
  // Keeps fewer delimiters than IsPathByte accepts, so "a b!" becomes "a%20b%21".
  return PercentEncode(p, [](unsigned char c) {
    return IsUnreserved(c) || c == '/' || c == '$' || c == '&' || c == '+' || c == ',' || c == ':' || c == ';' ||
           c == '=' || c == '@';
  });
}

// RFC 3986 remove_dot_segments, on the escaped path.
std::string RemoveDotSegments(std::string_view in) {
  std::string out;
  // Consumes `in` segment by segment. For example, "/a/b/../d" appends "/a" and "/b", drops "/b"
  // on "/../", then appends "/d", giving "/a/d".
  while (!in.empty()) {
    if (in.substr(0, 3) == "../") {
      in.remove_prefix(3);
    } else if (in.substr(0, 2) == "./") {
      in.remove_prefix(2);
    } else if (in.substr(0, 3) == "/./") {
      // Removing only two bytes leaves the "/" as the start of the next segment.
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.substr(0, 4) == "/../" || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // Drops the last output segment with its slash; with no slash left the output empties.
      auto slash = out.rfind('/');
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      // A leading '/' belongs to the segment it starts, which runs up to the next '/'.
      size_t next = in.find('/', in[0] == '/' ? 1 : 0);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

bool IsSchemeByte(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// An empty Error means the host passed; bracketed hosts need ']' followed only by a ":port".
Error CheckHost(std::string_view text, std::string_view host) {
  std::string_view port;
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) {
      return Error::Format("parse {}: missing ']' in host", Quote(text));
    }
    port = host.substr(close + 1);
    if (!port.empty() && port[0] != ':') {
      return Error::Format("parse {}: invalid port {} after host", Quote(text), Quote(port));
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    port = host.substr(colon);
  }
  // Starts at 1 to skip the ':'; a bare ':' with no digits passes.
  for (size_t i = 1; i < port.size(); ++i) {
    if (port[i] < '0' || port[i] > '9') {
      return Error::Format("parse {}: invalid port {} after host", Quote(text), Quote(port));
    }
  }
  for (unsigned char c : host) {
    if (c == ' ' || c == '%' || c == '/' || c == '?' || c == '#') {
      return Error::Format("parse {}: invalid character {} in host name", Quote(text),
                           Quote(std::string(1, static_cast<char>(c))));
    }
  }
  return Error();
}

}  // namespace

bool IsUnreservedByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

std::string Values::Get(const std::string& name) const {
  auto it = map_.find(name);
  // A missing name and a name with no values both give "".
  return it == map_.end() || it->second.empty() ? "" : it->second.front();
}

// {"a b": ["x"], "b": ["1", "2"]} encodes as "a+b=x&b=1&b=2": each value repeats its name.
std::string Values::Encode() const {
  std::string out;
  for (const auto& [name, values] : map_) {
    std::string key = QueryEscape(name);
    for (const auto& v : values) {
      if (!out.empty()) out += '&';
      out += key;
      out += '=';
      out += QueryEscape(v);
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  // A literal '+' is not kept and goes out as %2B, staying distinct from an encoded space.
  std::string out = PercentEncode(s, [](unsigned char c) { return IsUnreserved(c) || c == ' '; });
  for (char& c : out) {
    if (c == ' ') c = '+';
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }

Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

Result<std::string> decodeURIComponent(std::string_view s) { return QueryUnescape(s); }

Values ParseQuery(std::string_view raw) {
  Values out;
  while (!raw.empty()) {
    std::string_view part = raw;
    auto amp = raw.find('&');
    if (amp == std::string_view::npos) {
      raw = {};
    } else {
      part = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    }
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    std::string_view name = part;
    std::string_view value;
    // A part without '=' becomes a name with an empty value.
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      name = part.substr(0, eq);
      value = part.substr(eq + 1);
    }
    auto n = QueryUnescape(name);
    auto v = QueryUnescape(value);
    if (!n.ok() || !v.ok()) continue;
    out.Add(n.value, std::move(v.value));
  }
  return out;
}

Result<Url> Url::Parse(std::string_view text) {
  for (unsigned char c : text) {
    // Control bytes are refused before any splitting, so none reach host_, the path or the
    // fragment.
    if (c < 0x20 || c == 0x7f) {
      return Error::Format("parse {}: invalid control character in URL", Quote(text));
    }
  }
  Url u;
  std::string_view rest = text;
  // Cut first, so a '?' or "//" after '#' is fragment text.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment_ = std::string(rest.substr(hash + 1));
    u.has_fragment_ = true;
    rest = rest.substr(0, hash);
  }
  if (!rest.empty() && rest[0] == ':') {
    return Error::Format("parse {}: missing protocol scheme", Quote(text));
  }
  // A byte that cannot be in a scheme before any ':' (the '/' in "/a:b") means there is no scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == ':' && i > 0) {
      u.scheme_ = Lower(rest.substr(0, i));
      rest.remove_prefix(i + 1);
      break;
    }
    if (!IsSchemeByte(rest[i], i == 0)) break;
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query_ = std::string(rest.substr(q + 1));
    u.has_query_ = true;
    rest = rest.substr(0, q);
  }
  // The authority runs to the next '/'; the path starts at that '/' and is empty when there is
  // none.
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // The last '@' ends the userinfo, so earlier '@' bytes stay in userinfo_.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo_ = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    if (Error err = CheckHost(text, authority); !err.ok()) return err;
    u.host_ = std::string(authority);
    u.has_authority_ = true;
  }
  // Decoding only validates the escapes; the path is kept as written.
  if (auto decoded = PathUnescape(rest); !decoded.ok()) {
    return Error::Format("parse {}: {}", Quote(text), decoded.err.message());
  }
  u.raw_path_ = std::string(rest);
  return u;
}

// A reference with a scheme is used as is; one with an authority takes only this scheme; others
// also take this authority. The fragment always comes from `ref`.
Url Url::ResolveReference(const Url& ref) const {
  Url out = ref;
  if (!ref.scheme_.empty()) {
    out.raw_path_ = RemoveDotSegments(ref.raw_path_);
    return out;
  }
  out.scheme_ = scheme_;
  if (ref.has_authority_) {
    out.raw_path_ = RemoveDotSegments(ref.raw_path_);
    return out;
  }
  out.has_authority_ = has_authority_;
  out.userinfo_ = userinfo_;
  out.host_ = host_;
  if (ref.raw_path_.empty()) {
    out.raw_path_ = raw_path_;
    if (!ref.has_query_) {
      out.raw_query_ = raw_query_;
      out.has_query_ = has_query_;
    }
    return out;
  }
  if (ref.raw_path_[0] == '/') {
    out.raw_path_ = RemoveDotSegments(ref.raw_path_);
  } else {
    std::string merged;
    if (has_authority_ && raw_path_.empty()) {
      merged = "/" + ref.raw_path_;
    } else {
      // "../d" against "/a/b/c" merges to "/a/b/../d" and resolves to "/a/d".
      auto slash = raw_path_.rfind('/');
      merged = (slash == std::string::npos ? std::string() : raw_path_.substr(0, slash + 1)) + ref.raw_path_;
    }
    out.raw_path_ = RemoveDotSegments(merged);
  }
  return out;
}

std::string Url::Hostname() const {
  std::string_view h = host_;
  // "[::1]:80" gives "::1"; an unclosed '[' yields everything after it.
  if (!h.empty() && h[0] == '[') {
    auto close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  auto colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host_;
  size_t from = 0;
  // The search for ':' starts at ']', skipping the address's own colons.
  if (!h.empty() && h[0] == '[') {
    from = h.find(']');
    if (from == std::string_view::npos) return "";
  }
  auto colon = h.find(':', from);
  return colon == std::string_view::npos ? "" : std::string(h.substr(colon + 1));
}

std::string Url::Path() const {
  auto decoded = PathUnescape(raw_path_);
  return decoded.ok() ? decoded.value : raw_path_;
}

std::string Url::EscapedPath() const {
  // A path with valid escapes and bytes goes out exactly as parsed; any other path is rebuilt from
  // its decoded form.
  if (IsValidEscapedPath(raw_path_)) return raw_path_;
  return EscapePath(Path());
}

std::string Url::RequestURI() const {
  std::string path = EscapedPath();
  std::string out = path.empty() ? std::string(1, '/') : std::move(path);
  if (has_query_) out += "?" + raw_query_;
  return out;
}

std::string Url::String() const {
  std::string out;
  if (!scheme_.empty()) out += scheme_ + ":";
  if (has_authority_) {
    out += "//";
    if (!userinfo_.empty()) out += userinfo_ + "@";
    out += host_;
  }
  std::string path = EscapedPath();
  // A relative path after an authority gets a '/' so that it is not joined to the host.
  if (!path.empty() && path[0] != '/' && has_authority_) out += '/';
  out += path;
  if (has_query_) out += "?" + raw_query_;
  if (has_fragment_) out += "#" + fragment_;
  return out;
}

}  // namespace shiftpost::kob
