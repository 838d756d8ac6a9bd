// The store client's request path: one store call described by a CallSpec
// becomes one HTTP request (endpoint check, query and header options, body
// encoding, standard headers), is executed through the client's HttpClient
// (whose AuthorizationTransport signs it), and its reply is examined: store
// refusals become ErrorResponse errors, uploaded bytes are checked against
// the store's CRC-64, and the reply body is decoded into the call's result.
// doRetry wraps this path in the shared retry rule (CheckRetrieable), with
// the optional switch to the store's second domain (toSwitchHost).
//
// Callers: the object operations of the upload engine (ObjectService) and
// the store settings wrapper that builds the client. A Client is built once
// by NewClient and read-only afterwards, so any number of tasks may run
// calls on it at once; each call owns its request and reply.
#ifndef SHIFTPOST_KOB_CLIENT_H_
#define SHIFTPOST_KOB_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/error.h"
#include "kob/context.h"
#include "kob/errors.h"
#include "kob/header.h"
#include "kob/http.h"
#include "kob/object_service.h"
#include "kob/options.h"
#include "kob/reader.h"
#include "kob/service.h"
#include "kob/url.h"

namespace shiftpost::kob {

inline constexpr char kUserAgent[] = "kob-sdk-v5/0.7.49";

struct RetryOptions {
  int Count = 3;                          // attempts, counting the first; <= 0 means 1
  std::chrono::milliseconds Interval{0};  // fixed pause between attempts; <= 0: Backoff
  bool AutoSwitchHost = false;            // may move to the store domain
  // Without a fixed Interval, the pause after the first failed attempt of
  // a request, doubled after each further one and spread by +-20 % so
  // that many clients do not come back in step; 0 means none.
  std::chrono::milliseconds Backoff{500};
};

// The pause before attempt `failed` + 1 of a request after `failed`
// attempts (1, 2, ...) have failed, by the rule of `opt`.
std::chrono::milliseconds RetryPause(const RetryOptions& opt, int failed);

// Sleeps RetryPause(opt, failed), ending early once `ctx` is done.
void PauseBeforeRetry(const Context& ctx, const RetryOptions& opt, int failed);

struct Config {
  bool EnableCRC = true;
  bool RequestBodyClose = false;
  RetryOptions RetryOpt;
  bool ObjectKeySimplifyCheck = true;  // not consulted by any operation
};

// Endpoints; absent ones are std::nullopt.
struct BaseURL {
  std::optional<Url> BucketURL;
  std::optional<Url> ServiceURL;
  std::optional<Url> BatchURL;
  std::optional<Url> CIURL;
  std::optional<Url> FetchURL;
};

// A reply of the store, also when it was a refusal.
class Response {
 public:
  explicit Response(std::shared_ptr<HttpResponse> http) : http_(std::move(http)) {}
  const std::shared_ptr<HttpResponse>& http() const { return http_; }
  int StatusCode() const { return http_->status_code; }
  const std::string& Status() const { return http_->status; }
  const Header& header() const { return http_->header; }
  Result<Url> Location() const { return http_->Location(); }
  bool ProtoAtLeast(int major, int minor) const { return http_->ProtoAtLeast(major, minor); }
  // "&{Response:0x...}": the record with its one field, the address of the
  // underlying HTTP response.
  std::string PlusV() const;

 private:
  std::shared_ptr<HttpResponse> http_;
};

std::shared_ptr<Response> newResponse(std::shared_ptr<HttpResponse> http);

// A response's "%+v" form, or "<nil>" when there was no reply.
std::string FormatResponse(const std::shared_ptr<Response>& resp);

// A record sent as an XML document.
class XmlMarshaler {
 public:
  virtual ~XmlMarshaler() = default;
  virtual Result<std::string> MarshalXML() const = 0;
};

// A record that a reply's XML document is decoded into.
class XmlUnmarshaler {
 public:
  virtual ~XmlUnmarshaler() = default;
  virtual Error UnmarshalXML(std::string_view document) = 0;
};

// Absent; a byte stream sent unchanged; or a record sent XML-encoded.
using RequestBody = std::variant<std::monostate, std::shared_ptr<Reader>, std::shared_ptr<const XmlMarshaler>>;
// Absent; a sink receiving the reply body; or a record it is decoded into.
// The sink or record belongs to the caller and must outlive the call.
using ResultSink = std::variant<std::monostate, Writer*, XmlUnmarshaler*>;

struct CallSpec {
  Url targetURL;
  std::string uri;  // escaped path and query relative to targetURL
  std::string method;
  RequestBody body;
  std::shared_ptr<const Options> queryOptions;
  std::shared_ptr<const Options> headerOptions;
  ResultSink result;
};

// The outcome of one call: value is the reply whenever one arrived, kept
// also when err is set (a store refusal, a failed CRC check), since retry
// decisions and callers read its status; null when no reply came.
using CallResult = Result<std::shared_ptr<Response>>;

class Client {
 public:
  // A client for the endpoints `uri` (none when null) over `httpClient` (a
  // plain one when null). An absent ServiceURL becomes the public service
  // endpoint.
  static std::unique_ptr<Client> NewClient(const kob::BaseURL* uri, std::shared_ptr<HttpClient> httpClient);

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<HttpRequest> newRequest(const Context& ctx, const std::optional<Url>& baseURL, const std::string& uri,
                                 const std::string& method, const RequestBody& body, const Options* queryOptions,
                                 const Options* headerOptions) const;
  CallResult doAPI(const Context& ctx, HttpRequest req, const ResultSink& result) const;
  CallResult send(const Context& ctx, const CallSpec& spec) const;

  // Runs `spec` under the retry rule: a byte-stream body is sent once;
  // otherwise up to Conf.RetryOpt.Count attempts with RetryPause between
  // them. A store refusal comes back
  // alone; other failures as a RetryError of every attempt's error.
  CallResult doRetry(const Context& ctx, CallSpec spec) const;

  // Whether an attempt that ended with `resp` and `err` deserves another,
  // and the URL for it (switched to the store domain on the last two
  // attempts when allowed and the public endpoint gave no store answer).
  std::pair<Url, bool> CheckRetrieable(const Url& u, const Response* resp, const Error& err, bool secondLast) const;

  std::shared_ptr<HttpClient> client;
  std::string Host;
  std::string UserAgent = kUserAgent;
  kob::BaseURL BaseURL;
  Config Conf;
  service Service;
  service Bucket;
  ObjectService Object{this};
  service Batch;
  service CI;

 private:
  Client() = default;
};

// False for an absent URL, one without scheme or host, and a store-domain
// URL of the wrong form; other URLs pass.
bool checkURL(const std::optional<Url>& u);

// `uri` with the query parameters of `opt` (none when null) after its own.
Result<std::string> addURLOptions(const std::string& uri, const Options* opt);

// `header` with the headers of `opt` (none when null) added after the
// values already there.
Result<Header> addHeaderOptions(const Context& ctx, Header header, const Options* opt);

// Success for 2xx; otherwise the ErrorResponse decoded from the reply.
Error checkResponse(const std::shared_ptr<HttpResponse>& resp);

// `u` moved from the public domain to the store domain when its host is a
// switchable public bucket host (port kept); otherwise `u` itself.
Url toSwitchHost(const Url& u);

// Reads "x-kob-hash-crc64ecma"-style unsigned decimal text.
Result<uint64_t> ParseUint64(std::string_view text);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_CLIENT_H_
