/*
 * Builds HTTP requests and runs each exchange through a RoundTripper. NewHttpRequest checks the
 * method and URL and takes the body length from in-memory readers. HttpClient::Do stamps one
 * deadline, keeps the first request and the point its body can be rewound to, and on each followed
 * 3xx builds the next request from that first one. CheckRedirect limits redirects to the same host
 * without losing TLS. Every exit from Do closes the original body, and failures are wrapped with
 * the method, the quoted URL and the cause.
 */
#include "kob/http.h"

#include <fmt/format.h>

#include "common/quote.h"
#include "common/strings.h"
#include "kob/curl_transport.h"

namespace shiftpost::kob {

namespace {

// Do follows at most ten redirect replies; the eleventh ends the exchange with an error.
constexpr int kMaxRedirects = 10;

bool IsToken(const std::string& s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Rejects control bytes, space, DEL, non-ASCII bytes and the listed separators, so "GET"
    // passes while "GE T" and "" fail.
    if (c <= ' ' || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Where the body of a re-sent request starts, when it can be re-sent.
struct Rewind {
  bool possible = false;
  int64_t start = 0;
};

Rewind RewindPoint(const std::shared_ptr<Reader>& body) {
  // No body can always be sent again, from offset 0.
  if (!body) return {true, 0};
  auto* mem = dynamic_cast<MemoryReader*>(body.get());
  // Only a MemoryReader counts as rewindable; any other stream gives possible=false.
  if (mem == nullptr) return {};
  // Records the current offset, not 0, so a body the caller had partly consumed is re-sent from
  // where the first send began.
  auto pos = mem->Seek(0, SEEK_CUR);
  return {pos.ok(), pos.value};
}

void CloseBody(const HttpRequest& req) {
  if (!req.body) return;
  // The request is over: a body that does not close cleanly changes
  // nothing about its outcome.
  if (auto* closer = AsCloser(req.body.get())) closer->Close().IgnoreError();
}

Error WrapFailure(const HttpRequest& req, const Error& cause) {
  // MethodOp spells the method ("PUT" as "Put"), and the URL is the one of the request that
  // failed, which after redirects is the latest target, not the first.
  return Error::Wrap(fmt::format("{} {}: {}", MethodOp(req.method), Quote(req.url.String()), cause.message()), cause);
}

// A redirect may stay on the host and keep or gain TLS; anything else would
// send signed requests (and the access key id) to someone else or in
// clear text, and the store API never redirects across hosts.
Error CheckRedirect(const Url& from, const Url& to) {
  // Host and scheme compare case-insensitively.
  bool same_host = Lower(to.host()) == Lower(from.host());
  // Only https to http counts as weaker; http to https and http to http pass.
  bool weaker = Lower(from.scheme()) == "https" && Lower(to.scheme()) != "https";
  bool known = Lower(to.scheme()) == "https" || Lower(to.scheme()) == "http";
  if (same_host && !weaker && known) return Error();
  // Only the first 1024 bytes of the target go into the message, so a very long Location cannot
  // bloat the error.
  std::string shown = to.String().substr(0, 1024);
  return Error::Format("refusing redirect to {}: {}", Quote(shown),
                       same_host ? "it drops TLS" : "it leads to another host");
}

}  // namespace

std::string MethodOp(const std::string& method) {
  std::string op = method;
  // Keeps the first character as given and lowers the rest: "PUT" gives "Put", "get" stays "get".
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  return op;
}

Result<HttpRequest> NewHttpRequest(const Context& ctx, const std::string& method, const std::string& url,
                                   std::shared_ptr<Reader> body) {
  HttpRequest req;
  if (!IsToken(method)) return {req, Error::Format("net/http: invalid method {}", Quote(method))};
  auto parsed = Url::Parse(url);
  if (!parsed.ok()) return {req, parsed.err};
  req.method = method;
  req.url = parsed.value;
  // Do compares host with the URL's host to tell whether the caller replaced it.
  req.host = req.url.host();
  req.ctx = ctx;
  if (body) {
    switch (body->kind()) {
      case ReaderKind::kString:
      case ReaderKind::kBytes:
      case ReaderKind::kBuffer:
        // Other reader kinds leave content_length at its default of 0.
        req.content_length = body->KindLength().value;
        // An empty in-memory body is dropped, so the request carries no body and Do treats it as
        // rewindable from 0.
        if (req.content_length == 0) body = nullptr;
        break;
      default: break;
    }
  }
  req.body = std::move(body);
  return req;
}

Result<Url> HttpResponse::Location() const {
  std::string loc = header.Get("Location");
  if (loc.empty()) return Error::New("http: no Location header in response");
  auto ref = Url::Parse(loc);
  if (!ref.ok()) return ref;
  // A relative Location such as "/b/k2" is resolved against the URL this reply answered.
  return request_url.ResolveReference(ref.value);
}

std::string StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

HttpClient::HttpClient(std::shared_ptr<RoundTripper> transport, std::chrono::milliseconds timeout)
    : transport_(transport ? std::move(transport) : DefaultTransport()), timeout_(timeout) {}

Result<std::shared_ptr<HttpResponse>> HttpClient::Do(HttpRequest req) const {
  // Set once before the loop and copied into each redirected request, so all redirects share one
  // time budget.
  if (timeout_.count() > 0) req.deadline = Context::Clock::now() + timeout_;
  // Kept unchanged as the template for every redirected request and as the holder of the body
  // closed on each exit.
  const HttpRequest first = req;
  const Rewind rewind = RewindPoint(req.body);
  for (int redirects = 0;; ++redirects) {
    auto res = transport_->RoundTrip(req);
    if (!res.ok()) {
      CloseBody(first);
      return WrapFailure(req, res.err);
    }
    const auto& resp = res.value;
    int code = resp->status_code;
    bool keep_body = code == 307 || code == 308;
    bool redirect = code == 301 || code == 302 || code == 303 || keep_body;
    // A 3xx without Location, or a 307/308 whose body cannot be rewound, goes back to the caller
    // as a normal reply, not as an error.
    if (!redirect || resp->header.Get("Location").empty() || (keep_body && !rewind.possible)) {
      CloseBody(first);
      return res;
    }
    if (redirects + 1 > kMaxRedirects) {
      CloseBody(first);
      return WrapFailure(req, Error::Format("stopped after {} redirects", kMaxRedirects));
    }
    auto loc = resp->Location();
    if (!loc.ok()) {
      CloseBody(first);
      return WrapFailure(req, Error::Format("failed to parse Location header {}: {}",
                                            Quote(resp->header.Get("Location")), loc.err.message()));
    }
    if (Error refused = CheckRedirect(req.url, loc.value); !refused.ok()) {
      CloseBody(first);
      return WrapFailure(req, refused);
    }
    // Starts from the first request, so headers and body are the caller's; only deadline, URL,
    // host and possibly method and body change.
    HttpRequest next = first;
    next.deadline = req.deadline;
    next.url = loc.value;
    // A Host chosen by the caller survives only a redirect within the host.
    next.host =
        (first.host != first.url.host() && loc.value.host() == first.url.host()) ? first.host : loc.value.host();
    if (keep_body) {
      // A body that cannot be rewound would go out from the wrong place.
      if (first.body) {
        // The cast cannot yield null: a non-null body gets here only when rewind.possible, which
        // RewindPoint grants only to a MemoryReader.
        auto pos = dynamic_cast<MemoryReader*>(first.body.get())->Seek(rewind.start, SEEK_SET);
        if (!pos.ok()) {
          CloseBody(first);
          return WrapFailure(req, pos.err);
        }
      }
    } else {
      // 301, 302 and 303 turn POST, PUT and other methods into GET; GET and HEAD keep theirs.
      if (first.method != "GET" && first.method != "HEAD") next.method = "GET";
      // The body is dropped from the next request but not closed; it is still first.body and is
      // closed when Do returns.
      next.body = nullptr;
      next.content_length = 0;
    }
    req = std::move(next);
  }
}

}  // namespace shiftpost::kob
