/*
 * Opens TCP connections as non-blocking sockets. DNSScatterDial splits the address, resolves the
 * host through the given Resolver, takes a start index from the picker and calls DialAddress on
 * each address in turn, wrapping round the list, until one connects. DialAddress builds the socket
 * address from the literal and the port, starts the connect, and AwaitConnect polls in short
 * slices so that a context that ends is noticed promptly. RandomStart keeps one generator, built
 * on first use and guarded by a lock, that every caller shares. A returned descriptor gets TCP
 * keep-alive when the interval is positive.
 */
#include "kob/dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <random>

#include "kob/lookup.h"

namespace shiftpost::kob {

namespace {

// Upper bound on each poll, so the context is rechecked at least this often even when the deadline
// is far off.
constexpr int kPollSliceMs = 50;

// The message reads "dial <network> <target>: <op>: <strerror text>", and the errno error is
// wrapped beneath it.
Error DialError(const std::string& network, const std::string& target, std::string_view op, int err) {
  return Error::Wrap(fmt::format("dial {} {}: {}: {}", network, target, op, std::strerror(err)),
                     Error::FromErrno(op, err));
}

// Waits for a non-blocking connect to finish; 0 or an errno (ETIMEDOUT
// when the attempt's time is up, ECANCELED when the context ended).
int AwaitConnect(int fd, const Context& ctx, Context::Clock::time_point until) {
  for (;;) {
    if (ctx.Done()) return ECANCELED;
    // Whole milliseconds left; with less than 1 ms left the truncated value is 0, which counts as
    // timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Context::Clock::now()).count();
    if (left <= 0) return ETIMEDOUT;
    pollfd p{fd, POLLOUT, 0};
    // Waits for the shorter of the time left and one slice: 180 ms left gives a 50 ms poll, 20 ms
    // left gives a 20 ms poll. A return of 0 (slice expired) or EINTR loops back to recheck the
    // context and the clock.
    int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, kPollSliceMs)));
    if (rc < 0 && errno != EINTR) return errno;
    if (rc > 0) {
      int err = 0;
      socklen_t len = sizeof(err);
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      return err;
    }
  }
}

// Idle time and probe interval are both set to the interval in whole seconds, at least 1: 30000 ms
// gives 30, and 500 ms gives 1. Zero or negative leaves keep-alive off.
void SetKeepAlive(int fd, std::chrono::milliseconds interval) {
  if (interval.count() <= 0) return;
  int on = 1;
  int secs = static_cast<int>(std::max<int64_t>(1, interval.count() / 1000));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof(secs));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof(secs));
}

}  // namespace

// In the bracketed form the host is the text inside the brackets and the port is everything after
// "]:", so "[::1]:80" gives "::1" and "80". Otherwise the last colon splits, and a second colon is
// refused, so an unbracketed IPv6 literal fails. "host:" yields an empty port.
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address) {
  auto fail = [&](std::string_view why) {
    return Result<std::pair<std::string, std::string>>{{}, Error::Format("address {}: {}", address, why)};
  };
  if (!address.empty() && address[0] == '[') {
    auto close = address.find(']');
    if (close == std::string::npos) return fail("missing ']' in address");
    if (close + 1 >= address.size() || address[close + 1] != ':') return fail("missing port in address");
    return {{address.substr(1, close - 1), address.substr(close + 2)}, Error()};
  }
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return fail("missing port in address");
  if (address.find(':') != colon) return fail("too many colons in address");
  return {{address.substr(0, colon), address.substr(colon + 1)}, Error()};
}

// Name lookups ask c-ares (kob/lookup.h), which gives up as soon as `ctx`
// ends, so a resolver that never answers costs no more than the exchange.
Result<std::vector<std::string>> SystemResolve(const Context& ctx, const std::string& host) {
  return LookupHost(ctx, host);
}

// Mutex and generator are allocated on first call and never freed, so they stay usable during
// static destruction. The generator is seeded from wall-clock nanoseconds. An n of 0 or 1 returns
// 0 without taking the lock.
size_t RandomStart(size_t n) {
  static std::mutex* mu = new std::mutex();
  static std::mt19937_64* gen = new std::mt19937_64(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count()));
  if (n <= 1) return 0;
  std::lock_guard<std::mutex> lock(*mu);
  return std::uniform_int_distribution<size_t>(0, n - 1)(*gen);
}

Result<int> DialAddress(const Context& ctx, const std::string& network, const std::string& ip, const std::string& port,
                        const DialOptions& opts) {
  // A colon in the literal marks IPv6; the bracketed target text is used only in error messages.
  bool v6 = ip.find(':') != std::string::npos;
  std::string target = v6 ? "[" + ip + "]:" + port : ip + ":" + port;
  // "tcp" accepts either family, while "tcp4" and "tcp6" refuse the other one.
  if ((network == "tcp4" && v6) || (network == "tcp6" && !v6)) {
    return {-1, Error::Format("dial {} {}: address family mismatch", network, target)};
  }
  sockaddr_storage ss{};
  socklen_t len = 0;
  char* end = nullptr;
  // The port must parse fully as a decimal number no greater than 65535; an empty or named port
  // such as "http" is refused.
  unsigned long p = std::strtoul(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p > 65535) {
    return {-1, Error::Format("dial {} {}: unknown port", network, target)};
  }
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(p));
    if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) {
      return {-1, Error::Format("dial {} {}: invalid address", network, target)};
    }
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(p));
    if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) {
      return {-1, Error::Format("dial {} {}: invalid address", network, target)};
    }
    len = sizeof(*a);
  }
  // Non-blocking, so connect returns EINPROGRESS and the wait can be bounded; close-on-exec keeps
  // the descriptor out of child processes.
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return {-1, DialError(network, target, "socket", errno)};
  // The attempt ends at the earlier of now plus opts.timeout and the context's deadline.
  auto until = Context::Clock::now() + opts.timeout;
  if (auto d = ctx.Deadline(); d && *d < until) until = *d;
  int err = 0;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // Immediate success leaves err at 0; EINPROGRESS waits in AwaitConnect; any other errno is
    // final.
    err = errno == EINPROGRESS ? AwaitConnect(fd, ctx, until) : errno;
  }
  if (err != 0) {
    ::close(fd);
    // Cancellation reports the context's own error, a timeout reports "i/o timeout", and anything
    // else reports the errno text.
    if (err == ECANCELED)
      return {-1, Error::Wrap(fmt::format("dial {} {}: {}", network, target, ctx.Err()), ctx.Err())};
    if (err == ETIMEDOUT) return {-1, Error::Format("dial {} {}: i/o timeout", network, target)};
    return {-1, DialError(network, target, "connect", err)};
  }
  SetKeepAlive(fd, opts.keep_alive);
  return fd;
}

Result<int> DNSScatterDial(const Context& ctx, const std::string& network, const std::string& address,
                           const Resolver& resolve, const StartPicker& pick, const DialOptions& opts) {
  auto hp = SplitHostPort(address);
  if (!hp.ok()) return {-1, hp.err};
  auto [host, port] = hp.value;
  auto ips = resolve(ctx, host);
  if (!ips.ok()) return {-1, ips.err};
  if (ips.value.empty()) return {-1, Error::Format("lookup {}: no such host", host)};
  size_t n = ips.value.size();
  // The modulo keeps any picker's value in range: with n = 3 and a pick of 7 the start is 1, and
  // the dialing order is 1, 2, 0.
  size_t start = pick(n) % n;
  Error last;
  for (size_t i = 0; i < n; ++i) {
    auto conn = DialAddress(ctx, network, ips.value[(start + i) % n], port, opts);
    if (conn.ok()) return conn;
    // Only the most recent failure is kept for the final result.
    last = conn.err;
    // Once the context is done the remaining addresses are skipped, and the cancelled attempt's
    // error is returned.
    if (ctx.Done()) break;
  }
  return {-1, last};
}

// Uses the default DialOptions: 30 s per attempt and a 30 s keep-alive.
Result<int> DNSScatterDialContextFunc(const Context& ctx, const std::string& network, const std::string& address) {
  return DNSScatterDial(ctx, network, address, SystemResolve, RandomStart);
}

}  // namespace shiftpost::kob
