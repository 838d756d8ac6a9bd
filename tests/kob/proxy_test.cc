/*
 * Checks how ProxyFromEnvironment picks a proxy URL for a request URL from the proxy variables. It
 * reads them only through an injected EnvLookup, so the real process environment never matters.
 * FakeEnv builds such a lookup from a map. Each table case parses a URL, asks for its proxy and
 * compares the answer, with "no proxy" written as the empty string. The cases cover the variable
 * chosen by scheme and letter case, the shapes of no_proxy entries, loopback hosts that go direct,
 * and the port PortOrDefault reports.
 */
#include "kob/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace shiftpost::kob {
namespace {

// The map is moved into the lambda, so the lookup owns its copy. An absent name gives nullopt,
// which differs from a name set to the empty string; UpperCaseWinsUnlessEmpty depends on that
// difference.
EnvLookup FakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(ProxyTest, ProxyFromEnvironment) {
  EnvLookup env = FakeEnv({{"https_proxy", "proxy.internal:3128"},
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
    auto p = ProxyFromEnvironment(Url::Parse(tc.url).value, env);
    // value_or("") turns "no proxy" into the empty string, so both outcomes share one comparison.
    EXPECT_EQ(p.value_or(""), tc.proxy);
  }
}

// Which variable counts: the upper-case one when it is set and not empty,
// else the lower-case one; an empty proxy is no proxy.
TEST(ProxyTest, UpperCaseWinsUnlessEmpty) {
  const char* kUrl = "https://b-1.kob.r.kobcloud.example/k";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* proxy;
    // clang-format off
  } cases[] = {
      {"none", {}, ""},
      {"lower only", {{"https_proxy", "low:1"}}, "http://low:1"},
      {"upper wins", {{"HTTPS_PROXY", "https://up:2"}, {"https_proxy", "low:1"}}, "https://up:2"},
      {"empty upper", {{"HTTPS_PROXY", ""}, {"https_proxy", "low:1"}}, "http://low:1"},
      {"both empty", {{"HTTPS_PROXY", ""}, {"https_proxy", ""}}, ""},
      {"the other scheme's", {{"HTTP_PROXY", "p:1"}, {"http_proxy", "p:2"}}, ""},
      {"excluded by NO_PROXY", {{"https_proxy", "p:1"}, {"NO_PROXY", "kobcloud.example"}}, ""},
      {"empty NO_PROXY, no_proxy excludes",
       {{"https_proxy", "p:1"}, {"NO_PROXY", ""}, {"no_proxy", "*"}},
       ""},
      {"NO_PROXY wins over no_proxy",
       {{"https_proxy", "p:1"}, {"NO_PROXY", "other.example"}, {"no_proxy", "*"}},
       "http://p:1"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The URL is https, so only the HTTPS pair counts. NO_PROXY follows the same precedence as the
    // proxy variables: an empty one falls back to no_proxy, and a set one replaces it even when
    // no_proxy is "*".
    auto p = ProxyFromEnvironment(Url::Parse(kUrl).value, FakeEnv(c.env));
    EXPECT_EQ(p.value_or(""), c.proxy);
  }
}

// The shapes of a no_proxy entry, each against the hosts it must and must
// not spare.
TEST(ProxyTest, NoProxyEntries) {
  // Matching ignores case and skips blank or empty entries. It matches a suffix only on a label
  // boundary (notexample.com is proxied) and accepts a leading dot. It treats the scheme's default
  // port as explicit, applies CIDR ranges only to literal addresses, and a /33 prefix spares
  // nothing.
  struct Case {
    const char* no_proxy;
    const char* url;
    bool direct;
  } cases[] = {
      {"*", "https://any.example/k", true},
      {"example.com", "https://example.com/k", true},
      {"example.com", "https://a.b.example.com/k", true},
      {"example.com", "https://notexample.com/k", false},
      {".example.com", "https://example.com/k", true},
      {".example.com", "https://a.example.com/k", true},
      {"EXAMPLE.com", "https://Example.COM/k", true},
      {"  , example.com ,", "https://example.com/k", true},
      {"example.com:8443", "https://example.com:8443/k", true},
      {"example.com:8443", "https://example.com/k", false},
      {"example.com:443", "https://example.com/k", true},
      {"example.com:80", "http://example.com/k", true},
      {"192.168.0.0/16", "https://192.168.7.1/k", true},
      {"192.168.0.0/16", "https://192.169.0.1/k", false},
      {"0.0.0.0/0", "https://203.0.113.9/k", true},
      {"10.0.0.0/8", "https://ten.example/k", false},
      {"10.0.0.0/33", "https://10.0.0.1/k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy) + " / " + c.url);
    EnvLookup env = FakeEnv({{"https_proxy", "p:1"}, {"http_proxy", "p:1"}, {"no_proxy", c.no_proxy}});
    auto p = ProxyFromEnvironment(Url::Parse(c.url).value, env);
    // No value means a direct connection, which is what direct expects.
    EXPECT_EQ(!p.has_value(), c.direct);
  }
}

// The URL's own port wins; without one, the port is 443 for https and 80 for http. The brackets of
// an IPv6 host are not part of the port.
TEST(ProxyTest, PortOrDefault) {
  struct Case {
    const char* url;
    const char* port;
  } cases[] = {
      {"https://h/k", "443"},
      {"http://h/k", "80"},
      {"https://h:8443/k", "8443"},
      {"http://[::1]:9000/k", "9000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PortOrDefault(Url::Parse(c.url).value), c.port);
  }
}

}  // namespace
}  // namespace shiftpost::kob
