// The HTTP exchange under the store client: requests, replies, the
// round-tripper interface that signing and connection pools plug into, and
// the HttpClient that runs one whole exchange (time limit, redirects,
// closing the body, the "%s %q: %s" failure text).
//
// An HttpRequest carries its body as a shared Reader, streamed when sent.
// A reply's body is read in full by the transport before RoundTrip returns
// (store replies are small XML or JSON documents) and handed out as an
// in-memory reader; the transport refuses a reply body above
// kMaxReplyBodyBytes and keeps only the first kMaxErrorReplyBodyBytes of an
// error or redirect reply, so that memory stays bounded.
//
// RoundTrippers and HttpClient are safe for concurrent use; a request and
// its reply belong to one task.
#ifndef SHIFTPOST_KOB_HTTP_H_
#define SHIFTPOST_KOB_HTTP_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "kob/context.h"
#include "kob/header.h"
#include "kob/reader.h"
#include "kob/url.h"

namespace shiftpost::kob {

inline constexpr int64_t kMaxReplyBodyBytes = 64 << 20;
// Of a reply with a status of 300 or more only this much is read and kept;
// the rest is never read and the connection is not reused.
inline constexpr int64_t kMaxErrorReplyBodyBytes = 64 << 10;

struct HttpRequest {
  std::string method;
  Url url;
  // The Host the request is addressed to; the url's host unless replaced.
  std::string host;
  Header header;
  // Absent: no body. Otherwise streamed as it is sent.
  std::shared_ptr<Reader> body;
  // Bytes of body: exact when >= 0, unknown (chunked) when -1.
  int64_t content_length = 0;
  // Ask for the connection to be closed after the reply.
  bool close = false;
  Context ctx = Context::Background();
  // End of the whole exchange, set by HttpClient from its time limit.
  std::optional<Context::Clock::time_point> deadline;
};

// A request for `method` on `url`, with the body's length taken from
// in-memory readers (an empty one becomes no body) and left unknown (0) for
// other streams. Fails on a method that is not an HTTP token or a URL that
// does not parse.
Result<HttpRequest> NewHttpRequest(const Context& ctx, const std::string& method, const std::string& url,
                                   std::shared_ptr<Reader> body);

struct HttpResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  // The whole reply body; a fresh reader per response.
  std::shared_ptr<Reader> body;
  int64_t content_length = -1;
  // The request this reply answers.
  std::string request_method;
  Url request_url;

  // The redirect target from "Location", resolved against the request URL.
  Result<Url> Location() const;
  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
};

class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  // Sends one request and returns its reply, or the failure that prevented
  // a reply. Must not change `req` beyond reading its body.
  virtual Result<std::shared_ptr<HttpResponse>> RoundTrip(const HttpRequest& req) = 0;
};

// Standard reason phrase of a status code ("OK", "Not Found"), or "".
std::string StatusText(int code);

class HttpClient {
 public:
  // A client over `transport` (the default pool when null) whose exchanges,
  // redirects and reply bodies included, end after `timeout` (none when 0).
  explicit HttpClient(std::shared_ptr<RoundTripper> transport = nullptr,
                      std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

  // Runs the exchange. Follows up to 10 redirects: 301, 302 and 303 as GET
  // without a body (HEAD stays HEAD), 307 and 308 with the same method, when
  // the body can be sent again (none, or an in-memory reader); otherwise the
  // 3xx reply is returned. The body is closed afterwards when it can be,
  // whatever happened. A failure reads "Put \"<url>\": <cause>" and keeps
  // the cause inside.
  Result<std::shared_ptr<HttpResponse>> Do(HttpRequest req) const;

  const std::shared_ptr<RoundTripper>& transport() const { return transport_; }
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  std::shared_ptr<RoundTripper> transport_;
  std::chrono::milliseconds timeout_;
};

// "Put", "Post", "Get": the method as the failure texts spell it.
std::string MethodOp(const std::string& method);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_HTTP_H_
