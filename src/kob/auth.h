// Request signing: every store request carries an Authorization header
// computed from the account's secret id and key, the method, the decoded
// path, all query parameters and a fixed set of headers, valid for one hour.
// The store recomputes the same canonical strings, so they must match byte
// for byte.
//
// AuthorizationTransport is the round-tripper of a store client's
// HttpClient: each request that goes out (every retry and every redirect)
// is copied, signed afresh and forwarded to a connection pool chosen by
// host. The credentials sit behind a readers-writer lock; everything else
// here is stateless and thread-safe.
#ifndef SHIFTPOST_KOB_AUTH_H_
#define SHIFTPOST_KOB_AUTH_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kob/http.h"

namespace shiftpost::kob {

// The validity window of one signature.
struct AuthTime {
  std::chrono::system_clock::time_point SignStartTime;
  std::chrono::system_clock::time_point SignEndTime;
  std::chrono::system_clock::time_point KeyStartTime;
  std::chrono::system_clock::time_point KeyEndTime;

  // "start;end" in whole seconds since the epoch.
  std::string signString() const;
  std::string keyString() const;
};

// A window from `now` to `now + expire` for both sign and key times.
AuthTime NewAuthTime(std::chrono::seconds expire,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Byte-wise percent-encoding of object keys: A-Z a-z 0-9 and - _ . ! ~ * '
// ( ) stay, and so does any byte of `keep` (the first exclusion set);
// every other byte becomes upper-case %XX.
std::string encodeURIComponent(std::string_view s, std::string_view keep = {});

// encodeURIComponent that also escapes ! ' ( ) *: only A-Z a-z 0-9 - _ . ~
// stay literal.
std::string safeURLEncode(std::string_view s);

// Names (encoded, lower case) mapped to their raw values, for the canonical
// header and parameter strings.
class valuesSignMap {
 public:
  void Add(std::string_view name, std::string value);
  // "name=value" pairs (values encoded) in ascending order of name, then
  // value, joined with "&".
  std::string Encode() const;

 private:
  std::map<std::string, std::vector<std::string>> map_;
};

// True for the lower-case names that take part in the signature: the fixed
// table and every "x-kob-" header.
bool isSignHeader(std::string_view lower_name);

// The fixed table of signed header names.
const std::map<std::string, bool>& SignedHeaderNames();

struct FormattedPairs {
  std::string formatted;
  std::vector<std::string> names;  // sorted, duplicates kept
};

FormattedPairs genFormatHeaders(const Header& header);
FormattedPairs genFormatParameters(std::string_view raw_query);
std::string genFormatString(const std::string& method, const Url& url, const std::string& params,
                            const std::string& headers);
std::string calSignKey(const std::string& secret_key, const std::string& key_time);
std::string calStringToSign(const std::string& algorithm, const std::string& key_time,
                            const std::string& format_string);
std::string calSignature(const std::string& sign_key, const std::string& string_to_sign);
std::string genAuthorization(const std::string& secret_id, const std::string& sign_time, const std::string& key_time,
                             const std::string& signature, const std::vector<std::string>& header_names,
                             const std::vector<std::string>& param_names);

// The Authorization value for `req`. With `sign_host` the header map's
// "Host" entry is set to the request's host first (it only feeds the
// signature: HTTP still writes one Host line).
std::string newAuthorization(const std::string& secret_id, const std::string& secret_key, HttpRequest* req,
                             const AuthTime& auth_time, bool sign_host);

// Signs `req` in place; an empty secret id leaves it unsigned. A session
// token goes out in "x-kob-security-token" and is not signed.
void AddAuthorizationHeader(const std::string& secret_id, const std::string& secret_key,
                            const std::string& session_token, HttpRequest* req, const AuthTime& auth_time);

class AuthorizationTransport : public RoundTripper {
 public:
  // `inner` may be null: the pool is then chosen per request, the internal
  // endpoint's for its hosts and the default one for the rest.
  AuthorizationTransport(std::string secret_id, std::string secret_key, std::string session_token = "",
                         std::shared_ptr<RoundTripper> inner = nullptr);

  // Signs a copy of `req` with a one-hour window and forwards it. A secret
  // id or key that begins or ends with a space fails with "SecretID is
  // invalid" / "SecretKey is invalid" before anything is sent.
  Result<std::shared_ptr<HttpResponse>> RoundTrip(const HttpRequest& req) override;

  void SetCredential(std::string secret_id, std::string secret_key, std::string session_token);

  struct Credential {
    std::string SecretID;
    std::string SecretKey;
    std::string SessionToken;
  };
  Credential GetCredential() const;

  // The round-tripper `req` is forwarded to: the inner one when set, else
  // the internal endpoint's pool for its hosts and the default pool for the
  // rest.
  std::shared_ptr<RoundTripper> transport(const HttpRequest& req) const;

 private:
  mutable std::shared_mutex rwLocker_;
  Credential cred_;
  std::shared_ptr<RoundTripper> Transport_;
};

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_AUTH_H_
