// URLs of store requests: parsing, reference resolution, percent-encoding
// of paths and queries, and query value maps.
//
// A Url keeps its path exactly as it was written (escaped), because object
// keys travel with their own escaping on the request line while the
// signature covers the decoded path. Values and functions here are plain
// data and thread-safe.
#ifndef SHIFTPOST_KOB_URL_H_
#define SHIFTPOST_KOB_URL_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace shiftpost::kob {

// Query parameters: name -> values in the order given.
class Values {
 public:
  using Map = std::map<std::string, std::vector<std::string>>;

  void Add(const std::string& name, std::string value) { map_[name].push_back(std::move(value)); }
  void Set(const std::string& name, std::string value) { map_[name] = {std::move(value)}; }
  std::string Get(const std::string& name) const;
  bool Has(const std::string& name) const { return map_.count(name) > 0; }
  const Map& map() const { return map_; }
  bool empty() const { return map_.empty(); }

  // Form encoding: names in ascending order, "name=value" pairs joined with
  // "&", both escaped by QueryEscape.
  std::string Encode() const;

 private:
  Map map_;
};

// The unreserved bytes of URLs: A-Z a-z 0-9 "-" "_" "." "~".
bool IsUnreservedByte(unsigned char c);

// `s` with every byte for which `keep(byte)` is false written as %XX with
// upper-case hex digits.
template <class Keep>
std::string PercentEncode(std::string_view s, Keep keep) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keep(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Form-data escaping: space as "+", every byte other than A-Z a-z 0-9
// "-" "_" "." "~" as upper-case %XX.
std::string QueryEscape(std::string_view s);

// Form-data unescaping: %XX decoded, "+" as a space; a malformed escape
// fails with `invalid URL escape "%..."`.
Result<std::string> QueryUnescape(std::string_view s);

// Path unescaping: like QueryUnescape but "+" stays.
Result<std::string> PathUnescape(std::string_view s);

// Unescapes text the way the store's error messages show URLs (form data).
Result<std::string> decodeURIComponent(std::string_view s);

// A query string parsed leniently: parts split at "&", each at its first
// "=", names and values form-unescaped; empty parts, parts that fail to
// unescape and parts holding ";" are left out.
Values ParseQuery(std::string_view raw_query);

class Url {
 public:
  // Parses an absolute URL or a relative reference.
  static Result<Url> Parse(std::string_view text);

  // `ref` resolved against this URL (RFC 3986, section 5.2).
  Url ResolveReference(const Url& ref) const;

  const std::string& scheme() const { return scheme_; }
  // Host with the port when one was given ("b-1.kob.r.example:8080").
  const std::string& host() const { return host_; }
  // Host without port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text, or "" when none was given.
  std::string Port() const;
  // The decoded path (what is signed).
  std::string Path() const;
  // The path as it goes on the request line.
  std::string EscapedPath() const;
  const std::string& raw_query() const { return raw_query_; }
  bool has_query() const { return has_query_; }
  // Escaped path ("/" when empty) and query: the request target.
  std::string RequestURI() const;
  // The whole URL as text.
  std::string String() const;

  void set_host(std::string host) { host_ = std::move(host); }
  void set_raw_query(std::string q) {
    raw_query_ = std::move(q);
    has_query_ = !raw_query_.empty();
  }

 private:
  std::string scheme_;
  std::string userinfo_;
  bool has_authority_ = false;
  std::string host_;
  std::string raw_path_;
  std::string raw_query_;
  bool has_query_ = false;
  std::string fragment_;
  bool has_fragment_ = false;
};

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_URL_H_
