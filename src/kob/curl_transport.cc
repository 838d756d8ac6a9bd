#include "kob/curl_transport.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <tuple>

#include "common/strings.h"
#include "kob/ca_bundle.h"
#include "kob/proxy.h"

namespace shiftpost::kob {

namespace {

#ifdef SHIFTPOST_STATIC_BUILD
// The static binary's OpenSSL would read its build machine's configuration
// path on whatever host it runs, and that file may name modules to load.
// OpenSSL's configuration is settled (none) at start-up, before the first
// digest or curl could ask for the default one.
const bool kOpenSslWithoutConfig = OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
#endif

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

bool IsIpLiteral(const std::string& host) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Headers that HTTP itself writes from the request's fields, never from
// the header map.
bool IsTransportHeader(const std::string& canonical) {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

// The state of one exchange, shared with curl's callbacks.
struct Exchange {
  const HttpRequest* req = nullptr;
  const TransportSettings* settings = nullptr;
  Reader* body = nullptr;
  int64_t length = 0;  // -1: unknown
  int64_t sent = 0;
  std::string pending;  // bytes read ahead to learn whether the body is empty
  int64_t start = -1;   // body position before sending, when seekable
  Error body_err;
  Error deferred_err;
  Error dial_err;
  std::string dial_target;
  HttpResponse* resp = nullptr;
  std::string reply;
  bool reply_too_big = false;
  // An error answer is not data: only its head is kept, the rest is not
  // read at all (the connection is dropped instead of drained).
  bool reply_cut = false;
  // With our own dialer curl's connect limit would also count the dial, so
  // the TLS handshake is timed from when the dialer handed over the socket
  // until curl is ready to send the request.
  std::optional<Context::Clock::time_point> handshake_start;
  bool handshake_done = false;
  bool handshake_timed_out = false;
};

size_t ReadBody(char* buf, size_t size, size_t nitems, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  if (Error e = ex->req->ctx.Err(); !e.ok()) {
    ex->body_err = e;
    return CURL_READFUNC_ABORT;
  }
  if (!ex->deferred_err.ok()) {
    ex->body_err = ex->deferred_err;
    return CURL_READFUNC_ABORT;
  }
  size_t cap = size * nitems;
  if (ex->length >= 0) cap = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(cap), ex->length - ex->sent));
  if (cap == 0) return 0;
  size_t n = 0;
  if (!ex->pending.empty()) {
    n = std::min(cap, ex->pending.size());
    std::memcpy(buf, ex->pending.data(), n);
    ex->pending.erase(0, n);
  } else {
    // A reader may answer a read with nothing and no error; ask again.
    for (int tries = 0; tries < 100 && n == 0; ++tries) {
      IoResult r = ex->body->Read(buf, cap);
      n = r.value;
      if (r.err.Is(ErrEOF())) break;
      if (!r.err.ok()) {
        if (n == 0) {
          ex->body_err = r.err;
          return CURL_READFUNC_ABORT;
        }
        ex->deferred_err = r.err;
      }
    }
  }
  ex->sent += static_cast<int64_t>(n);
  if (n == 0 && ex->length >= 0 && ex->sent < ex->length) {
    ex->body_err = Error::Format("http: ContentLength={} with Body length {}", ex->length, ex->sent);
    return CURL_READFUNC_ABORT;
  }
  return n;
}

int SeekBody(void* userp, curl_off_t offset, int origin) {
  auto* ex = static_cast<Exchange*>(userp);
  Seeker* seeker = ex->body ? AsSeeker(ex->body) : nullptr;
  if (origin != SEEK_SET || seeker == nullptr || ex->start < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (!seeker->Seek(ex->start + offset, SEEK_SET).ok()) return CURL_SEEKFUNC_FAIL;
  ex->pending.clear();
  ex->sent = offset;
  return CURL_SEEKFUNC_OK;
}

size_t WriteReply(char* data, size_t size, size_t nmemb, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  size_t n = size * nmemb;
  if (ex->resp->status_code >= 300 && static_cast<int64_t>(ex->reply.size() + n) > kMaxErrorReplyBodyBytes) {
    ex->reply.append(data, static_cast<size_t>(kMaxErrorReplyBodyBytes) - ex->reply.size());
    ex->reply_cut = true;
    return 0;
  }
  if (static_cast<int64_t>(ex->reply.size() + n) > kMaxReplyBodyBytes) {
    ex->reply_too_big = true;
    return 0;
  }
  ex->reply.append(data, n);
  return n;
}

void ParseStatusLine(std::string_view line, HttpResponse* resp) {
  // "HTTP/1.1 200 OK" or "HTTP/2 200".
  auto sp = line.find(' ');
  std::string_view proto = line.substr(0, sp);
  std::string_view rest = sp == std::string_view::npos ? std::string_view() : Trim(line.substr(sp + 1));
  resp->status_code = std::atoi(std::string(rest.substr(0, 3)).c_str());
  std::string_view reason = rest.size() > 3 ? Trim(rest.substr(3)) : std::string_view();
  if (proto == "HTTP/2" || proto == "HTTP/2.0") {
    resp->proto = "HTTP/2.0";
    resp->proto_major = 2;
    resp->proto_minor = 0;
  } else {
    resp->proto = std::string(proto);
    resp->proto_major = 1;
    resp->proto_minor = proto == "HTTP/1.0" ? 0 : 1;
  }
  std::string text = reason.empty() ? StatusText(resp->status_code) : std::string(reason);
  resp->status = fmt::format("{} {}", resp->status_code, text);
  resp->header = Header();
}

size_t ReadHeaderLine(char* data, size_t size, size_t nmemb, void* userp) {
  auto* ex = static_cast<Exchange*>(userp);
  size_t n = size * nmemb;
  std::string_view line = Trim(std::string_view(data, n));
  if (line.substr(0, 5) == "HTTP/") {
    ParseStatusLine(line, ex->resp);
  } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
    ex->resp->header.Add(Trim(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
  }
  return n;
}

int Progress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* ex = static_cast<Exchange*>(userp);
  if (ex->handshake_start && !ex->handshake_done &&
      Context::Clock::now() - *ex->handshake_start >= ex->settings->tls_handshake_timeout) {
    ex->handshake_timed_out = true;
    return 1;
  }
  return ex->req->ctx.Done() ? 1 : 0;
}

// Called once the connection, TLS included, is ready for the request.
int ConnectionReady(void* userp, char*, char*, int, int) {
  static_cast<Exchange*>(userp)->handshake_done = true;
  return CURL_PREREQFUNC_OK;
}

curl_socket_t OpenSocket(void* userp, curlsocktype, curl_sockaddr*) {
  auto* ex = static_cast<Exchange*>(userp);
  // The dial (name resolution and every address tried) belongs to the
  // exchange and ends with it.
  Context ctx = ex->req->ctx;
  std::function<void()> cancel;
  if (ex->req->deadline) std::tie(ctx, cancel) = Context::WithDeadline(ctx, *ex->req->deadline);
  auto conn = ex->settings->dial(ctx, "tcp", ex->dial_target);
  if (cancel) cancel();
  if (!conn.ok()) {
    ex->dial_err = conn.err;
    return CURL_SOCKET_BAD;
  }
  if (ex->req->url.scheme() == "https" && ex->settings->tls_handshake_timeout.count() > 0) {
    ex->handshake_start = Context::Clock::now();
  }
  return conn.value;
}

int AlreadyConnected(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

Error ClientTimeout() {
  return Error::New("context deadline exceeded (Client.Timeout exceeded while awaiting headers)");
}

// Owns the curl handles and lists of one exchange.
struct EasyHandle {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  curl_slist* resolve = nullptr;
  ~EasyHandle() {
    curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);
  }
};

}  // namespace

struct CurlTransport::Share {
  CURLSH* handle = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* userp) {
    static_cast<Share*>(userp)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* userp) { static_cast<Share*>(userp)->locks[data].unlock(); }
};

CurlTransport::CurlTransport(TransportSettings settings)
    : settings_(std::move(settings)), share_(std::make_unique<Share>()) {
  GlobalInit();
  share_->handle = curl_share_init();
  curl_share_setopt(share_->handle, CURLSHOPT_LOCKFUNC, &Share::Lock);
  curl_share_setopt(share_->handle, CURLSHOPT_UNLOCKFUNC, &Share::Unlock);
  curl_share_setopt(share_->handle, CURLSHOPT_USERDATA, share_.get());
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  curl_share_setopt(share_->handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
}

CurlTransport::~CurlTransport() { curl_share_cleanup(share_->handle); }

namespace {

// Applies the pool's settings and the request's target to `h`.
void SetConnectionOptions(CURL* h, const TransportSettings& s, const HttpRequest& req) {
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, s.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, s.max_idle_conns);
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(s.idle_conn_timeout.count()));
  curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(s.expect_continue_timeout.count()));
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, s.upload_buffer_bytes);
  if (!s.dial) {
    // curl dials by itself: its connect phase is the dial plus the TLS
    // handshake. With our own dialer the dial has its own per-attempt limit.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>((s.dial_timeout + s.tls_handshake_timeout).count() * 1000));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(s.keep_alive.count()));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(s.keep_alive.count()));
  }
  // Without a CA file of the settings, the host's own bundle: the release
  // binary's curl has no built-in path.
  std::string ca = s.ca_file.empty() ? SystemCaBundle() : s.ca_file;
  if (!ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  std::optional<std::string> proxy;
  if (s.proxy_from_environment) proxy = ProxyFromEnvironment(req.url, ProcessEnv());
  // An empty proxy stops curl from reading the environment by its own rules.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
}

// The header lines of the request: its map (minus what HTTP writes
// itself), the Host, and blanks that keep curl's defaults out.
curl_slist* BuildHeaders(const HttpRequest& req) {
  curl_slist* list = nullptr;
  for (const auto& [name, values] : req.header.map()) {
    if (IsTransportHeader(CanonicalHeaderKey(name))) continue;
    for (const auto& v : values) {
      // "Name:" would delete the header in curl; "Name;" sends it empty.
      std::string line = v.empty() ? name + ";" : name + ": " + v;
      list = curl_slist_append(list, line.c_str());
    }
  }
  list = curl_slist_append(list, ("Host: " + req.host).c_str());
  if (!req.header.Has("Expect")) list = curl_slist_append(list, "Expect:");
  if (!req.header.Has("Accept")) list = curl_slist_append(list, "Accept:");
  if (req.close) list = curl_slist_append(list, "Connection: close");
  return list;
}

// Reads one byte ahead of a body of unknown length: an empty body is sent
// with a zero length instead of an empty chunked stream.
Error ProbeBody(Exchange* ex) {
  char c;
  for (int tries = 0; tries < 100; ++tries) {
    IoResult r = ex->body->Read(&c, 1);
    if (r.value == 1) {
      ex->pending.assign(1, c);
      if (!r.err.ok() && !r.err.Is(ErrEOF())) ex->deferred_err = r.err;
      return Error();
    }
    if (r.err.Is(ErrEOF())) {
      ex->length = 0;
      return Error();
    }
    if (!r.err.ok()) return r.err;
  }
  return Error::New("http: request body returned no data");
}

}  // namespace

Result<std::shared_ptr<HttpResponse>> CurlTransport::RoundTrip(const HttpRequest& req) {
  auto resp = std::make_shared<HttpResponse>();
  Exchange ex;
  ex.req = &req;
  ex.settings = &settings_;
  ex.resp = resp.get();
  ex.body = req.body.get();
  ex.length = req.body ? req.content_length : 0;
  if (ex.body) {
    if (auto* seeker = AsSeeker(ex.body)) {
      auto pos = seeker->Seek(0, SEEK_CUR);
      if (pos.ok()) ex.start = pos.value;
    }
    if (ex.length < 0) {
      if (Error err = ProbeBody(&ex); !err.ok()) return err;
    }
  }
  if (Error err = req.ctx.Err(); !err.ok()) return err;

  // The exchange ends at the client's time limit or the context's
  // deadline, whichever comes first; each has its own text.
  auto deadline = req.deadline;
  Error timeout_err = ClientTimeout();
  if (auto d = req.ctx.Deadline(); d && (!deadline || *d < *deadline)) {
    deadline = d;
    timeout_err = Context::DeadlineExceeded();
  }
  if (deadline && Context::Clock::now() >= *deadline) return timeout_err;

  EasyHandle eh;
  CURL* h = eh.easy;
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(h, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  SetConnectionOptions(h, settings_, req);
  std::string target = req.url.scheme() + "://" + req.url.host() + req.url.RequestURI();
  curl_easy_setopt(h, CURLOPT_URL, target.c_str());

  if (settings_.dial) {
    auto proxy = settings_.proxy_from_environment ? ProxyFromEnvironment(req.url, ProcessEnv()) : std::nullopt;
    Url via = req.url;
    if (proxy) {
      if (auto p = Url::Parse(*proxy); p.ok()) via = p.value;
    }
    std::string host = via.Hostname();
    std::string port = PortOrDefault(via);
    ex.dial_target = JoinHostPort(host, port);
    if (!IsIpLiteral(host)) {
      // curl insists on resolving the name; give it a stand-in address, the
      // dialer below resolves and connects by itself.
      eh.resolve = curl_slist_append(nullptr, (host + ":" + port + ":127.0.0.1").c_str());
      curl_easy_setopt(h, CURLOPT_RESOLVE, eh.resolve);
    }
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &OpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, &AlreadyConnected);
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &ConnectionReady);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, &ex);
  }

  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  bool sends_body = req.body != nullptr || req.method == "PUT" || req.method == "POST" || req.method == "PATCH";
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(ex.length));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &ReadBody);
    curl_easy_setopt(h, CURLOPT_READDATA, &ex);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &SeekBody);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &ex);
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  }
  if (req.close) curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  eh.headers = BuildHeaders(req);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, eh.headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &ReadHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteReply);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &Progress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now()).count();
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(1, left)));
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_WRITE_ERROR && ex.reply_cut) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (!ex.body_err.ok()) return ex.body_err;
    if (!ex.dial_err.ok()) {
      if (deadline && Context::Clock::now() >= *deadline) return timeout_err;
      return ex.dial_err;
    }
    if (ex.handshake_timed_out) return Error::New("net/http: TLS handshake timeout");
    if (ex.reply_too_big) {
      return Error::Format("http: reply body larger than {} bytes", kMaxReplyBodyBytes);
    }
    if (Error err = req.ctx.Err(); !err.ok()) return err;
    // curl counts whole milliseconds from when the limit was handed over, so
    // its alarm may ring a little before our deadline; a connect time-out
    // far from the deadline keeps curl's own text.
    if (rc == CURLE_OPERATION_TIMEDOUT && deadline &&
        Context::Clock::now() + std::chrono::milliseconds(50) >= *deadline) {
      return timeout_err;
    }
    return Error::New(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
  }
  resp->request_method = req.method;
  resp->request_url = req.url;
  std::string cl = resp->header.Get("Content-Length");
  resp->content_length = cl.empty() ? -1 : std::atoll(cl.c_str());
  resp->body = NewBytesReader(std::move(ex.reply));
  return resp;
}

std::shared_ptr<RoundTripper> DefaultTransport() {
  static auto* pool = new std::shared_ptr<RoundTripper>(std::make_shared<CurlTransport>(TransportSettings{}));
  return *pool;
}

TransportSettings InternalEndpointSettings(DialFunc dial) {
  TransportSettings s;
  s.http2 = false;
  s.idle_conn_timeout = std::chrono::seconds(60);
  s.dial = std::move(dial);
  return s;
}

std::shared_ptr<RoundTripper> InternalEndpointTransport() {
  static auto* pool = new std::shared_ptr<RoundTripper>(
      std::make_shared<CurlTransport>(InternalEndpointSettings(DNSScatterDialContextFunc)));
  return *pool;
}

}  // namespace shiftpost::kob
