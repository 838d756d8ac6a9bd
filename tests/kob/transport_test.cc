// The HTTP exchange: connection reuse, redirects (each one signed afresh),
// the whole-exchange time limit, cancellation, closing of bodies, the
// choice of pool and the proxy taken from the environment.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <filesystem>

#include "fake_server.h"
#include "kob/auth.h"
#include "kob/curl_transport.h"
#include "kob/http.h"

namespace shiftpost::kob {
namespace {

using testing::FakeServer;
using testing::WireReply;
using testing::WireRequest;

HttpRequest Request(const std::string& method, const std::string& url, std::shared_ptr<Reader> body = nullptr) {
  auto r = NewHttpRequest(Context::Background(), method, url, std::move(body));
  EXPECT_TRUE(r.ok()) << r.err.message();
  return r.value;
}

TEST(TransportTest, ReusesConnections) {
  FakeServer server([](const WireRequest&) { return testing::Reply(200, "ok"); });
  HttpClient http;
  for (int i = 0; i < 3; ++i) {
    auto r = http.Do(Request("PUT", server.base() + "/k", NewStringReader("x")));
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(ReadAll(r.value->body.get()).value, "ok");
  }
  EXPECT_EQ(server.connections(), 1);
}

TEST(TransportTest, ParallelRequestsShareOnePool) {
  FakeServer server([](const WireRequest& r) { return testing::Reply(200, r.body); });
  auto pool = std::make_shared<CurlTransport>(TransportSettings{});
  HttpClient http(std::make_shared<AuthorizationTransport>("id", "key", "", pool));
  constexpr int kThreads = 6;
  constexpr int kEach = 15;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = http.Do(Request("PUT", server.base() + "/k", NewStringReader(body)));
        if (r.ok() && ReadAll(r.value->body.get()).value == body) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_LE(server.connections(), kThreads * 2);  // connections come back to the pool
}

TEST(TransportTest, RedirectsAreFollowedAndSignedAgain) {
  FakeServer server([](const WireRequest& r) {
    if (r.target == "/temp") return testing::Reply(307, "", {{"Location", "/moved?a=1"}});
    if (r.target == "/found") return testing::Reply(302, "", {{"Location", "/landing"}});
    if (r.target == "/loop") return testing::Reply(301, "", {{"Location", "/loop"}});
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
    EXPECT_NE(reqs[0].Get("Authorization"), reqs[1].Get("Authorization"));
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
    { std::FILE* f = std::fopen(path.c_str(), "wb"); std::fputs("file", f); std::fclose(f); }
    size_t before = server.requests().size();
    HttpRequest req = Request("PUT", server.base() + "/temp", FileReader::Open(path).value);
    req.content_length = 4;
    auto r = http.Do(req);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value->status_code, 307);
    EXPECT_EQ(server.requests().size(), before + 1);
    std::filesystem::remove(path);
  }
  {
    SCOPED_TRACE("redirect loop");
    auto r = http.Do(Request("GET", server.base() + "/loop"));
    EXPECT_EQ(r.err.message(), "Get \"" + server.base() + "/loop\": stopped after 10 redirects");
  }
}

TEST(TransportTest, TimeLimitAndCancellation) {
  FakeServer server([](const WireRequest&) { return testing::Delayed(std::chrono::milliseconds(1500)); });
  {
    SCOPED_TRACE("whole-exchange limit");
    HttpClient http(nullptr, std::chrono::milliseconds(100));
    auto r = http.Do(Request("GET", server.base() + "/slow"));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.err.message().find("Client.Timeout exceeded"), std::string::npos) << r.err.message();
  }
  {
    SCOPED_TRACE("cancelled before sending");
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    cancel();
    HttpRequest req = Request("GET", server.base() + "/slow");
    req.ctx = ctx;
    auto r = HttpClient().Do(req);
    EXPECT_EQ(r.err.message(), "Get \"" + server.base() + "/slow\": context canceled");
    EXPECT_TRUE(r.err.Is(Context::Canceled()));
  }
}

// A closable body that remembers being closed.
class TrackedBody : public Reader, public Closer {
 public:
  IoResult Read(char* p, size_t n) override { return inner_->Read(p, n); }
  Error Close() override {
    ++closes;
    return Error();
  }
  int closes = 0;

 private:
  std::shared_ptr<MemoryReader> inner_ = NewStringReader("abc");
};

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
    HttpClient(tc.transport).Do(req);
    EXPECT_EQ(body->closes, 1);
  }
}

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
    EXPECT_EQ(chosen, tc.internal ? InternalEndpointTransport() : DefaultTransport());
  }
  auto inner = std::make_shared<CurlTransport>(TransportSettings{});
  AuthorizationTransport with_inner("id", "key", "", inner);
  EXPECT_EQ(with_inner.transport(Request("GET", cases[0].url)), inner);
}

// Sets environment variables for one scope.
class ScopedEnv {
 public:
  explicit ScopedEnv(std::vector<std::pair<const char*, const char*>> vars) {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    for (auto [n, v] : vars) ::setenv(n, v, 1);
  }
  ~ScopedEnv() {
    for (const auto& [n, v] : saved_) {
      if (v) ::setenv(n.c_str(), v->c_str(), 1);
      else ::unsetenv(n.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(TransportTest, ProxyFromEnvironment) {
  ScopedEnv env({{"https_proxy", "proxy.internal:3128"},
                 {"HTTP_PROXY", "http://p2:8080"},
                 {"no_proxy", ".skip.example, exact.example:443, 10.0.0.0/8"}});
  struct Case {
    const char* url;
    const char* proxy;
  } cases[] = {
      {"https://b-1.kob.r.kobcloud.example/k", "http://proxy.internal:3128"},
      {"http://b-1.kob.r.kobcloud.example/k", "http://p2:8080"},
      {"https://a.skip.example/k", ""},
      {"https://skip.example/k", ""},
      {"https://exact.example/k", ""},
      {"https://exact.example:8443/k", "http://proxy.internal:3128"},
      {"https://10.1.2.3/k", ""},
      {"https://127.0.0.1:8443/k", ""},
      {"http://localhost:80/k", ""},
      {"http://[::1]:80/k", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.url);
    auto p = ProxyFromEnvironment(Url::Parse(tc.url).value);
    EXPECT_EQ(p.value_or(""), tc.proxy);
  }
}

}  // namespace
}  // namespace shiftpost::kob
