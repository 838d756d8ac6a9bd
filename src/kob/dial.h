// Opening TCP connections for the connection pools, in particular the
// scattered dialing of the internal endpoint: a host that resolves to
// several addresses is dialed starting at a random one and going round the
// list, so that the clients of many hosts spread over the endpoint's
// addresses instead of all piling onto the first.
//
// Dial functions return a connected socket descriptor that the caller owns
// (and must close). They poll the context while connecting and are safe to
// call from any thread; the process-wide random generator is seeded once,
// from the clock, and guarded by a lock.
#ifndef SHIFTPOST_KOB_DIAL_H_
#define SHIFTPOST_KOB_DIAL_H_

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "kob/context.h"

namespace shiftpost::kob {

// Connects to "host:port" on `network` ("tcp", "tcp4" or "tcp6").
using DialFunc = std::function<Result<int>(const Context& ctx, const std::string& network, const std::string& address)>;

// All IP addresses of a host, in text form.
using Resolver = std::function<Result<std::vector<std::string>>(const Context& ctx, const std::string& host)>;

// Picks a start index in [0, n).
using StartPicker = std::function<size_t(size_t n)>;

// The system resolver: IPv4 and IPv6 addresses of `host` from /etc/hosts
// and DNS (kob/lookup.h; an address literal resolves to itself). Gives up with
// "lookup <host>: <ctx error>" as soon as `ctx` is done.
Result<std::vector<std::string>> SystemResolve(const Context& ctx, const std::string& host);

// A uniformly drawn start from the process-wide generator.
size_t RandomStart(size_t n);

// Splits "host:port" or "[v6]:port".
Result<std::pair<std::string, std::string>> SplitHostPort(const std::string& address);

struct DialOptions {
  std::chrono::milliseconds timeout{30000};     // per connection attempt
  std::chrono::milliseconds keep_alive{30000};  // TCP keep-alive probe interval
};

// One connection attempt to an address literal and port.
Result<int> DialAddress(const Context& ctx, const std::string& network, const std::string& ip, const std::string& port,
                        const DialOptions& opts = {});

// Resolves the host of `address`, then dials its addresses from the start
// chosen by `pick` round the list, and returns the first connection made;
// when every attempt fails, the last attempt's error. The context's deadline
// bounds the whole: resolution and every attempt together (each attempt
// also has its own `opts.timeout`).
Result<int> DNSScatterDial(const Context& ctx, const std::string& network, const std::string& address,
                           const Resolver& resolve, const StartPicker& pick, const DialOptions& opts = {});

// DNSScatterDial with the system resolver and a random start: the dialer of
// the internal endpoint's pool.
Result<int> DNSScatterDialContextFunc(const Context& ctx, const std::string& network, const std::string& address);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_DIAL_H_
