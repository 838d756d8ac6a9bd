// The HTTP exchange: connection reuse, redirects (each one signed afresh;
// none off the host or off TLS), the whole-exchange time limit and the
// handshake and dialing limits of a pool with its own dialer, cancellation, closing of bodies, the
// choice of pool.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "fake_server.h"
#include "kob/auth.h"
#include "kob/curl_transport.h"
#include "kob/dial.h"
#include "kob/http.h"

namespace shiftpost::kob {
namespace {

using testing::FakeServer;
using testing::WireReply;
using testing::WireRequest;

// Both test files lack a numbered first line, so neither gets an overview. NewHttpRequest failure
// is recorded as a non-fatal test failure, and whatever value it gave is still returned, so the
// caller's own assertions on the response report the rest.
HttpRequest Request(const std::string& method, const std::string& url, std::shared_ptr<Reader> body = nullptr) {
  auto r = NewHttpRequest(Context::Background(), method, url, std::move(body));
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.value;
}

// Three PUTs in a row, each reading its response body to the end before the next one is sent.
TEST(TransportTest, ReusesConnections) {
  FakeServer server([](const WireRequest&) { return testing::Reply(200, "ok"); });
  HttpClient http;
  for (int i = 0; i < 3; ++i) {
    auto r = http.Do(Request("PUT", server.base() + "/k", NewStringReader("x")));
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(ReadAll(r.value->body.get()).value, "ok");
  }
  // Three exchanges over a single server connection show that the connection was reused rather
  // than opened anew each time.
  EXPECT_EQ(server.connections(), 1);
}

// Six threads send 15 PUTs each, 90 in all, through one shared CurlTransport under the signing
// transport; the server echoes each body back, so a thread can tell whether it got its own answer.
TEST(TransportTest, ParallelRequestsShareOnePool) {
  FakeServer server([](const WireRequest& r) { return testing::Reply(200, r.body); });
  auto pool = std::make_shared<CurlTransport>(TransportSettings{});
  HttpClient http(std::make_shared<AuthorizationTransport>("id", "key", "", pool));
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  // Atomic because all six threads increment it concurrently.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = http.Do(Request("PUT", server.base() + "/k", NewStringReader(body)));
        // A request counts only if the echoed body equals the one this thread sent, which catches
        // answers crossing between threads.
        if (r.ok() && ReadAll(r.value->body.get()).value == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // The server must have seen every request, including any whose answer failed the check above.
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_LE(server.connections(), kThreads * 2);  // connections come back to the pool
}

TEST(TransportTest, RedirectsAreFollowedAndSignedAgain) {
  // Routes: /temp answers 307 to /moved?a=1, /found answers 302 to /landing, and /loop answers 301
  // to itself, so it never ends.
  FakeServer server([](const WireRequest& r) {
    if (r.target == "/temp") return testing::Reply(307, "", {{"Location", "/moved?a=1"}});
    if (r.target == "/found") return testing::Reply(302, "", {{"Location", "/landing"}});
    if (r.target == "/loop") return testing::Reply(301, "", {{"Location", "/loop"}});
    // Any other target, including each redirect's destination, gets the default reply.
    return WireReply{};
  });
  HttpClient http(std::make_shared<AuthorizationTransport>("id", "key"));
  {
    SCOPED_TRACE("307 resends the same body to the new place");
    auto r = http.Do(Request("PUT", server.base() + "/temp", NewStringReader("payload")));
    ASSERT_TRUE(r.ok()) << r.err.message();
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].method, "PUT");
    EXPECT_EQ(reqs[1].target, "/moved?a=1");
    EXPECT_EQ(reqs[1].body, "payload");
    // The two Authorization headers differ, so the redirected request was signed again for its new
    // target instead of reusing the first signature.
    EXPECT_NE(reqs[0].Get("Authorization"), reqs[1].Get("Authorization"));
    // The second signature lists the query parameter a taken from the Location header, so the
    // signing covered the new URL and not the old one.
    EXPECT_NE(reqs[1].Get("Authorization").find("q-url-param-list=a&"), std::string::npos);
  }
  {
    SCOPED_TRACE("302 turns a PUT into a GET without body");
    auto r = http.Do(Request("PUT", server.base() + "/found", NewStringReader("payload")));
    ASSERT_TRUE(r.ok());
    auto last = server.requests().back();
    EXPECT_EQ(last.method, "GET");
    EXPECT_EQ(last.target, "/landing");
    EXPECT_EQ(last.body, "");
  }
  {
    SCOPED_TRACE("a body that cannot be sent again: the 307 itself is the answer");
    std::string path = ::testing::TempDir() + "redirect_body";
    {
      std::FILE* f = std::fopen(path.c_str(), "wb");
      std::fputs("file", f);
      std::fclose(f);
    }
    // The server log keeps growing across the blocks of this test, so only the requests added from
    // here on are counted.
    size_t before = server.requests().size();
    HttpRequest req = Request("PUT", server.base() + "/temp", FileReader::Open(path).value);
    // Four bytes, the length of "file" written above.
    req.content_length = 4;
    auto r = http.Do(req);
    ASSERT_TRUE(r.ok());
    // The 307 is handed back as the response instead of an error, and the server saw just the one
    // request, so nothing was resent.
    EXPECT_EQ(r.value->status_code, 307);
    EXPECT_EQ(server.requests().size(), before + 1);
    std::filesystem::remove(path);
  }
  {
    SCOPED_TRACE("redirect loop");
    auto r = http.Do(Request("GET", server.base() + "/loop"));
    // /loop redirects to itself, so the client gives up after its tenth redirect and names the
    // first URL in the error.
    EXPECT_EQ(r.err.message(), "Get \"" + server.base() + "/loop\": stopped after 10 redirects");
  }
}

TEST(TransportTest, TimeLimitAndCancellation) {
  // Every reply is held back 1.5 s, far longer than either limit below.
  FakeServer server([](const WireRequest&) { return testing::Delayed(std::chrono::milliseconds(1500)); });
  {
    SCOPED_TRACE("whole-exchange limit");
    // No transport of its own and a 100 ms limit on the whole exchange, so the delayed reply can
    // only end in the time-out error.
    HttpClient http(nullptr, std::chrono::milliseconds(100));
    auto r = http.Do(Request("GET", server.base() + "/slow"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err.message().find("Client.Timeout exceeded"), std::string::npos) << r.err.message();
  }
  {
    SCOPED_TRACE("cancelled before sending");
    // The context is cancelled before the request is even built, so the exchange must fail without
    // waiting for the slow server.
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    HttpRequest req = Request("GET", server.base() + "/slow");
    req.ctx = ctx;
    // A default client with no time limit, so only the cancellation can stop this exchange.
    auto r = HttpClient().Do(req);
    EXPECT_EQ(r.err.message(), "Get \"" + server.base() + "/slow\": context canceled");
    // The error matches the Canceled sentinel as well as carrying the message text.
    EXPECT_TRUE(r.err.Is(Context::Canceled()));
  }
}

// A listener that completes TCP handshakes (the kernel does) and never
// reads or writes: a store that accepts and then says nothing.
class SilentListener {
 public:
  // sin_port stays zero, so the kernel picks a free port; getsockname below reads it back.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    ::listen(fd_, 16);
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    // ntohs turns the port from network byte order into a host number.
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A dialer whose resolver returns the host string itself as its only address, so no name lookup
// happens; the last argument answers 0 for whatever count it is given.
DialFunc LiteralDialer() {
  return [](const Context& ctx, const std::string& network, const std::string& address) {
    auto literal = [](const Context&, const std::string& host) {
      return Result<std::vector<std::string>>{{host}, Error()};
    };
    return DNSScatterDial(ctx, network, address, literal, [](size_t) { return size_t{0}; });
  };
}

// With its own dialer the internal endpoint's pool still limits the TLS
// handshake (1 s here), long before the exchange's limit.
TEST(TransportTest, DialingPoolLimitsTheTlsHandshake) {
  // The listener accepts TCP but never answers the TLS ClientHello, so the handshake can only end
  // by its time limit.
  SilentListener store;
  TransportSettings settings = InternalEndpointSettings(LiteralDialer());
  // One second against the exchange's 30 s, so the error must come from the handshake limit and
  // not from the client time-out.
  settings.tls_handshake_timeout = std::chrono::seconds(1);
  HttpClient http(std::make_shared<CurlTransport>(settings), std::chrono::seconds(30));
  auto r = http.Do(Request("GET", "https://" + store.address() + "/k"));
  EXPECT_EQ(r.err.message(), "Get \"https://" + store.address() + "/k\": net/http: TLS handshake timeout");
}

// The dialer works under the exchange's deadline: however many addresses
// it would try, it ends when the exchange does.
TEST(TransportTest, DialingEndsWithTheExchange) {
  std::optional<Context::Clock::time_point> seen;
  // A dialer that never connects: it polls every 10 ms until its context is done, or until 20 s
  // have passed as a backstop.
  auto stalled = [&](const Context& ctx, const std::string&, const std::string&) -> Result<int> {
    // seen can only hold a value if the dialer was actually called.
    seen = ctx.Deadline();
    auto give_up = Context::Clock::now() + std::chrono::seconds(20);
    while (!ctx.Done() && Context::Clock::now() < give_up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return {-1, Error::New("dial: gave up")};
  };
  // A 300 ms exchange limit; the test ends well before the dialer's 20 s backstop only if the
  // dialer's context ends with the exchange.
  HttpClient http(std::make_shared<CurlTransport>(InternalEndpointSettings(stalled)), std::chrono::milliseconds(300));
  auto r = http.Do(Request("GET", "http://bucket-1.kob-internal.ap-test.kobstore.example/k"));
  EXPECT_TRUE(seen.has_value());
  EXPECT_NE(r.err.message().find("Client.Timeout exceeded"), std::string::npos) << r.err.message();
}

// A redirect is followed only on the same host and never from https to
// plain http: anything else would send the signed request and the access
// key id elsewhere or in clear text.
TEST(TransportTest, RedirectsOffTheHostOrOffTlsAreRefused) {
  class Redirecting : public RoundTripper {
   public:
    // Records each URL it is sent, answers the first call with a 302 to `location` and every later
    // call with 200, always with an empty body.
    Result<std::shared_ptr<HttpResponse>> RoundTrip(const HttpRequest& req) override {
      urls.push_back(req.url.String());
      auto r = std::make_shared<HttpResponse>();
      r->request_method = req.method;
      r->request_url = req.url;
      r->body = NewStringReader("");
      if (urls.size() == 1) {
        r->status_code = 302;
        r->header.Set("Location", location);
      } else {
        r->status_code = 200;
      }
      return {r, Error()};
    }
    std::string location;
    std::vector<std::string> urls;
  };
  // Followed: a relative path on the same host, and a move from http up to https. Refused: https
  // down to http, another host, the same host on another port (8443), and ftp, which the client
  // treats as dropping TLS.
  struct Case {
    const char* from;
    const char* location;
    const char* refusal;  // empty: followed
    // clang-format off
  } cases[] = {
      {"https://b-1.store.test/k", "/other", ""},
      {"http://b-1.store.test/k", "https://b-1.store.test/k2", ""},
      {"https://b-1.store.test/k", "http://b-1.store.test/k", "refusing redirect to \"http://b-1.store.test/k\": it drops TLS"},
      {"https://b-1.store.test/k", "https://elsewhere.test/k",
       "refusing redirect to \"https://elsewhere.test/k\": it leads to another host"},
      {"https://b-1.store.test/k", "https://b-1.store.test:8443/k",
       "refusing redirect to \"https://b-1.store.test:8443/k\": it leads to another host"},
      {"https://b-1.store.test/k", "ftp://b-1.store.test/k",
       "refusing redirect to \"ftp://b-1.store.test/k\": it drops TLS"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    auto transport = std::make_shared<Redirecting>();
    transport->location = c.location;
    auto r = HttpClient(transport).Do(Request("GET", c.from));
    // An empty refusal means the redirect must be followed, giving two round trips.
    if (std::string(c.refusal).empty()) {
      EXPECT_TRUE(r.ok()) << r.err.message();
      EXPECT_EQ(transport->urls.size(), 2u);
    } else {
      // Refused: the error names the first URL and the reason, and the transport saw only the
      // first request.
      EXPECT_EQ(r.err.message(), "Get \"" + std::string(c.from) + "\": " + c.refusal);
      EXPECT_EQ(transport->urls.size(), 1u);
    }
  }
}

// A closable body that remembers being closed.
class TrackedBody : public Reader, public Closer {
 public:
  IoResult Read(char* p, size_t n) override { return inner_->Read(p, n); }
  // Counts the call and leaves the inner reader alone, so the test sees exactly how often the
  // client closed the body.
  Error Close() override {
    ++closes;
    return Error();
  }
  int closes = 0;

 private:
  std::shared_ptr<MemoryReader> inner_ = NewStringReader("abc");
};

// Two cases: one where the local server answers, and one named "signing refused" whose access key
// id starts with a space.
TEST(TransportTest, BodyIsClosedAfterSendingWhateverHappens) {
  FakeServer server([](const WireRequest&) { return WireReply{}; });
  struct Case {
    const char* name;
    std::string url;
    std::shared_ptr<RoundTripper> transport;
  } cases[] = {
      {"answered", server.base() + "/k", nullptr},
      {"signing refused", server.base() + "/k", std::make_shared<AuthorizationTransport>(" id", "key")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto body = std::make_shared<TrackedBody>();
    HttpRequest req = Request("PUT", tc.url, body);
    req.content_length = -1;
    // Answered or refused, the body is closed once.
    HttpClient(tc.transport).Do(req).IgnoreError();
    // Exactly one close in each case: the body is neither leaked nor closed twice.
    EXPECT_EQ(body->closes, 1);
  }
}

// Without an inner transport, the signing transport picks the shared internal-endpoint pool for
// hosts like bucket.kob-internal.region.kobstore.example, with or without a port. The same prefix
// under kobcloud.example, the public kob host, and a loopback address get the default pool.
TEST(TransportTest, PoolChoiceByHost) {
  AuthorizationTransport t("id", "key");
  struct Case {
    const char* url;
    bool internal;
  } cases[] = {
      {"https://mybucket-12.kob-internal.ap-test.kobstore.example/k", true},
      {"https://mybucket-12.kob-internal.ap-test.kobstore.example:8443/k", true},
      {"https://mybucket-12.kob.ap-test.kobcloud.example/k", false},
      {"https://mybucket-12.kob-internal.ap-test.kobcloud.example/k", false},
      {"http://127.0.0.1:9/k", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto chosen = t.transport(Request("GET", tc.url));
    // Pointer equality: the very same shared transport instance must be picked, not just one built
    // alike.
    EXPECT_EQ(chosen, tc.internal ? InternalEndpointTransport() : DefaultTransport());
  }
  auto inner = std::make_shared<CurlTransport>(TransportSettings{});
  AuthorizationTransport with_inner("id", "key", "", inner);
  // An inner transport given at construction wins even for an internal-endpoint URL.
  EXPECT_EQ(with_inner.transport(Request("GET", cases[0].url)), inner);
}

}  // namespace
}  // namespace shiftpost::kob
