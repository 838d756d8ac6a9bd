// Scattered dialing over four loopback addresses, some listening and some
// refusing: the walk from the start round the list, the last error when
// all refuse, and the internal endpoint's pool connecting through it.
#include "kob/dial.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "fake_server.h"
#include "kob/curl_transport.h"

namespace shiftpost::kob {
namespace {

const std::vector<std::string> kAddrs = {"127.0.0.1", "127.0.0.2", "127.0.0.3", "127.0.0.4"};

// A listening socket on ip:port (port 0 picks one).
class Listener {
 public:
  // Port 0 lets the kernel choose a port, and getsockname then reads back the one actually bound.
  // A bind or listen failure is only recorded as a non-fatal test failure.
  Listener(const std::string& ip, int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || ::listen(fd_, 8) != 0) {
      ADD_FAILURE() << "cannot listen on " << ip << ":" << port;
    }
    socklen_t len = sizeof(a);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Once the socket is closed, connects to this ip:port are refused, which is how the tests make
  // an address refuse.
  ~Listener() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_;
  int port_;
};

// Returns the remote address of a connected socket, showing which of the four addresses the dialer
// reached.
std::string PeerIp(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof(buf));
}

// Only "scatter.test" resolves, to all four addresses. Any other host gets a lookup error whose
// text AddressAndLookupFailures checks.
Resolver FourAddresses() {
  return [](const Context&, const std::string& host) -> Result<std::vector<std::string>> {
    if (host != "scatter.test") return {{}, Error::Format("lookup {}: no such host", host)};
    return {kAddrs, Error()};
  };
}

// The start index comes from the injected function. The expected peer is the first listening
// address found going forward from that start and wrapping past the end. For example, with
// listening {0, 2} and start 3, .4 refuses and the walk wraps to .1.
TEST(ScatterDialTest, GoesRoundFromTheStart) {
  // A free port on 127.0.0.1, then the same port on the other listeners.
  auto first = std::make_unique<Listener>("127.0.0.1", 0);
  // Every listener uses this one port, so the single dial address "scatter.test:port" can reach
  // any of them.
  const int port = first->port();
  struct Case {
    std::set<int> listening;  // indexes into kAddrs
    size_t start;
    std::string connected;
    // clang-format off
  } cases[] = {
      {{0, 1, 2, 3}, 2, "127.0.0.3"},
      {{0}, 1, "127.0.0.1"},       // .2 .3 .4 refuse, wraps to .1
      {{0}, 3, "127.0.0.1"},
      {{0, 2}, 1, "127.0.0.3"},    // .2 refuses, next is .3
      {{0, 2}, 3, "127.0.0.1"},    // .4 refuses, wraps
      {{3}, 0, "127.0.0.4"},
  };
  // clang-format on
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.connected + " from start " + std::to_string(tc.start));
    std::vector<std::unique_ptr<Listener>> others;
    if (!tc.listening.count(0)) first.reset();
    for (int i : tc.listening) {
      if (i > 0) others.push_back(std::make_unique<Listener>(kAddrs[i], port));
    }
    auto conn = DNSScatterDial(Context::Background(), "tcp", "scatter.test:" + std::to_string(port), FourAddresses(),
                               [&](size_t n) {
                                 // The start function is given the number of resolved addresses.
                                 EXPECT_EQ(n, 4u);
                                 return tc.start;
                               });
    ASSERT_TRUE(conn.ok()) << conn.err.message();
    EXPECT_EQ(PeerIp(conn.value), tc.connected);
    ::close(conn.value);
    if (!first) first = std::make_unique<Listener>("127.0.0.1", port);
  }
}

TEST(ScatterDialTest, AllRefusingReturnsTheLastError) {
  // The temporary Listener is destroyed at the end of this statement, leaving a port that was free
  // but now has no listener on any address.
  int port = Listener("127.0.0.1", 0).port();  // closed again: nobody listens there now
  for (size_t start = 0; start < 4; ++start) {
    SCOPED_TRACE(start);
    auto conn = DNSScatterDial(Context::Background(), "tcp", "scatter.test:" + std::to_string(port), FourAddresses(),
                               [&](size_t) { return start; });
    ASSERT_FALSE(conn.ok());
    // The last address tried is the one just before the start. With start 0 the dialer tries .1
    // through .4, so the last is kAddrs[3], which is (0 + 3) % 4.
    const std::string last = kAddrs[(start + 3) % 4] + ":" + std::to_string(port);
    EXPECT_EQ(conn.err.message(), "dial tcp " + last + ": connect: Connection refused");
  }
}

TEST(ScatterDialTest, AddressAndLookupFailures) {
  // Parse and lookup failures must be reported before any start index is drawn, so calling this
  // fails the test.
  auto never = [](size_t) -> size_t {
    ADD_FAILURE() << "no start should be drawn";
    return 0;
  };
  struct Case {
    const char* address;
    const char* error;
  } cases[] = {
      {"scatter.test", "address scatter.test: missing port in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"nowhere.test:80", "lookup nowhere.test: no such host"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.address);
    auto conn = DNSScatterDial(Context::Background(), "tcp", tc.address, FourAddresses(), never);
    EXPECT_EQ(conn.err.message(), tc.error);
  }
  // RandomStart(n) must fall in [0, n).
  for (size_t n : {1, 2, 4, 9}) EXPECT_LT(RandomStart(n), n);
}

TEST(ScatterDialTest, InternalPoolConnectsThroughTheDialer) {
  testing::FakeServer server([](const testing::WireRequest&) { return testing::Reply(200, "hi"); }, "127.0.0.3");
  ASSERT_TRUE(server.ok());
  const std::string host = "mybucket-12.kob-internal.ap-test.kobstore.example";
  std::vector<std::string> dialed;
  // Records each address the pool asks to dial, i.e. one entry per new connection.
  auto dial = [&](const Context& ctx, const std::string& network, const std::string& address) {
    dialed.push_back(address);
    return DNSScatterDial(
        ctx, network, address,
        [&](const Context&, const std::string& h) -> Result<std::vector<std::string>> {
          EXPECT_EQ(h, host);
          return {{"127.0.0.2", "127.0.0.3"}, Error()};
        },
        [](size_t) { return size_t{0}; });
  };
  CurlTransport pool(InternalEndpointSettings(dial));
  EXPECT_FALSE(pool.settings().http2);
  EXPECT_EQ(pool.settings().idle_conn_timeout, std::chrono::seconds(60));
  // The second request should reuse the keep-alive connection, so the dial list stays at one
  // entry, as checked below.
  for (int i = 0; i < 2; ++i) {
    auto req = NewHttpRequest(Context::Background(), "GET",
                              "http://" + host + ":" + std::to_string(server.port()) + "/k", nullptr);
    auto r = pool.RoundTrip(req.value);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(ReadAll(r.value->body.get()).value, "hi");
    EXPECT_EQ(r.value->proto, "HTTP/1.1");
  }
  EXPECT_EQ(dialed, std::vector<std::string>{host + ":" + std::to_string(server.port())});  // reused
  // The Host header carries the hostname, not the IP that was dialed.
  EXPECT_EQ(server.requests().back().Get("Host"), host + ":" + std::to_string(server.port()));
}

}  // namespace
}  // namespace shiftpost::kob
