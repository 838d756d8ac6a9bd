// The choice of an HTTP proxy for a request, from the variables that name
// one: https_proxy for https URLs, http_proxy for the others, and no_proxy
// for the hosts that go direct (each also in upper case, which wins when it
// is set and not empty). Loopback addresses and "localhost" never go
// through a proxy.
//
// The connection pools (curl_transport.h) ask once per request, with the
// process environment; tests pass their own lookup. Pure functions of their
// arguments.
#ifndef SHIFTPOST_KOB_PROXY_H_
#define SHIFTPOST_KOB_PROXY_H_

#include <optional>
#include <string>

#include "common/env.h"
#include "kob/url.h"

namespace shiftpost::kob {

// The proxy URL that `env` names for `url`, if any; a proxy given without a
// scheme is taken as "http://".
//
// A no_proxy entry is "*" (every host), an IPv4 network in CIDR form
// ("10.0.0.0/8", matched against a literal IPv4 host), or a host name with
// an optional port: "example.com" and ".example.com" both match the name
// and its subdomains, and an entry with a port matches only that port.
std::optional<std::string> ProxyFromEnvironment(const Url& url, const EnvLookup& env);

// The port a connection to `url` goes to: its own, or the scheme's default
// ("443" for https, "80" otherwise).
std::string PortOrDefault(const Url& url);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_PROXY_H_
