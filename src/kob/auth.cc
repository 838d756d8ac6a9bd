/*
 * Computes the store's request signature and the round-tripper that attaches it. newAuthorization
 * fixes the order. First, the key time is HMAC-SHA1'd with the secret key into a sign key. Then
 * the headers and query are reduced to canonical "name=value" strings and sorted name lists, and
 * joined with the method and path into a format string. That string's SHA-1 goes into the string
 * to sign, whose HMAC under the sign key is the signature. AuthorizationTransport reads its
 * credentials under a shared lock, signs a copy of each request and forwards it to the chosen
 * pool.
 */
#include "kob/auth.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <mutex>

#include "common/strings.h"
#include "kob/curl_transport.h"
#include "kob/digest.h"
#include "kob/domains.h"

namespace shiftpost::kob {

namespace {

constexpr auto kSignExpire = std::chrono::hours(1);

bool IsComponentByte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // clang-format off
  switch (c) {
    case '-': case '_': case '.': case '!': case '~': case '*': case '\'': case '(': case ')':
      return true;
    default:
      return false;
  }
  // clang-format on
}

// Truncates toward zero to whole seconds, so two times within the same second format identically.
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// HMAC-SHA1 of msg under key, hex-encoded, so the 20-byte digest becomes 40 characters;
// calSignKey's hex text is later used as the key for calSignature.
std::string HmacSha1Hex(std::string_view key, std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), out, &len);
  return HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

std::string Sha1Hex(std::string_view msg) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(msg.data(), msg.size(), out, &len, EVP_sha1(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<char*>(out), len));
}

}  // namespace

std::string AuthTime::signString() const {
  return fmt::format("{};{}", UnixSeconds(SignStartTime), UnixSeconds(SignEndTime));
}

std::string AuthTime::keyString() const {
  return fmt::format("{};{}", UnixSeconds(KeyStartTime), UnixSeconds(KeyEndTime));
}

AuthTime NewAuthTime(std::chrono::seconds expire, std::chrono::system_clock::time_point now) {
  return AuthTime{now, now + expire, now, now + expire};
}

std::string encodeURIComponent(std::string_view s, std::string_view keep) {
  auto passes = [&](unsigned char c) {
    return IsComponentByte(c) || keep.find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (std::all_of(s.begin(), s.end(), passes)) return std::string(s);
  return PercentEncode(s, passes);
}

// encodeURIComponent followed by escaping ! ' ( ) *, which leaves exactly
// the unreserved bytes literal.
std::string safeURLEncode(std::string_view s) { return PercentEncode(s, IsUnreservedByte); }

// The name is encoded, then lower-cased, so "Content-Type" and "content-type" share one key and
// their values are listed together.
void valuesSignMap::Add(std::string_view name, std::string value) {
  map_[Lower(safeURLEncode(name))].push_back(std::move(value));
}

// The std::map yields keys in byte order and each key's values are sorted separately. For example,
// headers {Host: a.com, Content-Length: 5} encode as "content-length=5&host=a.com".
std::string valuesSignMap::Encode() const {
  std::vector<std::string> pairs;
  for (const auto& [key, values] : map_) {
    std::vector<std::string> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    for (const auto& v : sorted) pairs.push_back(key + "=" + safeURLEncode(v));
  }
  return fmt::format("{}", fmt::join(pairs, "&"));
}

const std::map<std::string, bool>& SignedHeaderNames() {
  // Allocated once and never destroyed, so the table stays usable even in code that runs during
  // static destruction; every entry maps to true.
  static const auto* names = new std::map<std::string, bool>{
      {"host", true},
      {"range", true},
      {"x-kob-acl", true},
      {"x-kob-grant-read", true},
      {"x-kob-grant-write", true},
      {"x-kob-grant-full-control", true},
      {"cache-control", true},
      {"content-disposition", true},
      {"content-encoding", true},
      {"content-type", true},
      {"content-length", true},
      {"content-md5", true},
      {"transfer-encoding", true},
      {"expect", true},
      {"expires", true},
      {"x-kob-content-sha1", true},
      {"x-kob-storage-class", true},
      {"if-match", true},
      {"if-modified-since", true},
      {"if-none-match", true},
      {"if-unmodified-since", true},
      {"origin", true},
      {"access-control-request-method", true},
      {"access-control-request-headers", true},
      {"x-kob-object-type", true},
      {"pic-operations", true},
  };
  return *names;
}

// Table lookup first; any other name passes only with the "x-kob-" prefix. substr on a name
// shorter than six bytes yields the whole name, which then does not match.
bool isSignHeader(std::string_view lower_name) {
  const auto& names = SignedHeaderNames();
  auto it = names.find(std::string(lower_name));
  if (it != names.end() && it->second) return true;
  return lower_name.substr(0, 6) == "x-kob-";
}

namespace {

// The canonical pairs and the sorted name list of every (name, value) whose
// lower-case name passes `wanted`.
FormattedPairs FormatSignedPairs(const std::map<std::string, std::vector<std::string>>& entries,
                                 bool (*wanted)(std::string_view lower_name)) {
  // `wanted` sees the lower-cased raw name, while the stored key is the encoded lower-cased one. A
  // name is pushed once per value, so a header sent twice appears twice in the name list.
  valuesSignMap signed_map;
  FormattedPairs out;
  for (const auto& [name, values] : entries) {
    if (!wanted(Lower(name))) continue;
    for (const auto& v : values) {
      signed_map.Add(name, v);
      out.names.push_back(Lower(safeURLEncode(name)));
    }
  }
  out.formatted = signed_map.Encode();
  std::sort(out.names.begin(), out.names.end());
  return out;
}

// Every query parameter is signed, so genFormatParameters filters with this.
bool Every(std::string_view) { return true; }

}  // namespace

FormattedPairs genFormatHeaders(const Header& header) { return FormatSignedPairs(header.map(), isSignHeader); }

FormattedPairs genFormatParameters(std::string_view raw_query) {
  return FormatSignedPairs(ParseQuery(raw_query).map(), Every);
}

std::string genFormatString(const std::string& method, const Url& url, const std::string& params,
                            const std::string& headers) {
  // Four newline-terminated lines: for GET /a?x=1 the format string is
  // "get\n/a\nx=1\n<headers>\n".
  return fmt::format("{}\n{}\n{}\n{}\n", Lower(method), url.Path(), params, headers);
}

std::string calSignKey(const std::string& secret_key, const std::string& key_time) {
  return HmacSha1Hex(secret_key, key_time);
}

std::string calStringToSign(const std::string& algorithm, const std::string& key_time,
                            const std::string& format_string) {
  // The format string enters only through its SHA-1 hex, after the algorithm name and the key
  // time.
  return fmt::format("{}\n{}\n{}\n", algorithm, key_time, Sha1Hex(format_string));
}

std::string calSignature(const std::string& sign_key, const std::string& string_to_sign) {
  return HmacSha1Hex(sign_key, string_to_sign);
}

std::string genAuthorization(const std::string& secret_id, const std::string& sign_time, const std::string& key_time,
                             const std::string& signature, const std::vector<std::string>& header_names,
                             const std::vector<std::string>& param_names) {
  return fmt::format(
      "q-sign-algorithm=sha1&q-ak={}&q-sign-time={}&q-key-time={}&q-header-list={}&q-url-param-list={}&"
      "q-signature={}",
      secret_id, sign_time, key_time, fmt::join(header_names, ";"), fmt::join(param_names, ";"), signature);
}

std::string newAuthorization(const std::string& secret_id, const std::string& secret_key, HttpRequest* req,
                             const AuthTime& auth_time, bool sign_host) {
  std::string sign_time = auth_time.signString();
  std::string key_time = auth_time.keyString();
  std::string sign_key = calSignKey(secret_key, key_time);
  // Host is set before the headers are formatted, so it is among the signed ones. This changes
  // req's header map, which is why RoundTrip passes a copy.
  if (sign_host) req->header.Set("Host", req->host);
  FormattedPairs headers = genFormatHeaders(req->header);
  FormattedPairs params = genFormatParameters(req->url.raw_query());
  std::string format_string = genFormatString(req->method, req->url, params.formatted, headers.formatted);
  std::string string_to_sign = calStringToSign("sha1", key_time, format_string);
  std::string signature = calSignature(sign_key, string_to_sign);
  return genAuthorization(secret_id, sign_time, key_time, signature, headers.names, params.names);
}

void AddAuthorizationHeader(const std::string& secret_id, const std::string& secret_key,
                            const std::string& session_token, HttpRequest* req, const AuthTime& auth_time) {
  if (secret_id.empty()) return;
  std::string auth = newAuthorization(secret_id, secret_key, req, auth_time, true);
  // The token and Authorization are set after signing, so neither enters the signature, even
  // though "x-kob-security-token" would pass isSignHeader.
  if (!session_token.empty()) req->header.Set("x-kob-security-token", session_token);
  req->header.Set("Authorization", auth);
}

AuthorizationTransport::AuthorizationTransport(std::string secret_id, std::string secret_key, std::string session_token,
                                               std::shared_ptr<RoundTripper> inner)
    : cred_{std::move(secret_id), std::move(secret_key), std::move(session_token)}, Transport_(std::move(inner)) {}

// Under the exclusive lock, a concurrent RoundTrip signs with either the whole old credential or
// the whole new one, never a mix.
void AuthorizationTransport::SetCredential(std::string secret_id, std::string secret_key, std::string session_token) {
  std::unique_lock lock(rwLocker_);
  cred_ = Credential{std::move(secret_id), std::move(secret_key), std::move(session_token)};
}

// Returns a copy, so signing proceeds without holding the lock.
AuthorizationTransport::Credential AuthorizationTransport::GetCredential() const {
  std::shared_lock lock(rwLocker_);
  return cred_;
}

std::shared_ptr<RoundTripper> AuthorizationTransport::transport(const HttpRequest& req) const {
  if (Transport_) return Transport_;
  if (RE2::PartialMatch(req.url.Hostname(), *CurrentHostPatterns()->internalHostPattern)) {
    return InternalEndpointTransport();
  }
  return DefaultTransport();
}

Result<std::shared_ptr<HttpResponse>> AuthorizationTransport::RoundTrip(const HttpRequest& req) {
  HttpRequest copy = req;  // the header map is a value: the caller's stays as it was
  Credential cred = GetCredential();
  // Only a space at either edge counts. An empty id passes here, and AddAuthorizationHeader then
  // sends the request unsigned.
  auto spaced = [](const std::string& s) { return !s.empty() && (s.front() == ' ' || s.back() == ' '); };
  if (spaced(cred.SecretID)) return Error::New("SecretID is invalid");
  if (spaced(cred.SecretKey)) return Error::New("SecretKey is invalid");
  // Each call takes a fresh window from the current clock, so retries and redirects are signed
  // anew rather than reusing an earlier window.
  AddAuthorizationHeader(cred.SecretID, cred.SecretKey, cred.SessionToken, &copy, NewAuthTime(kSignExpire));
  return transport(copy)->RoundTrip(copy);
}

}  // namespace shiftpost::kob
