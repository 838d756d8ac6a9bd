/*
 * Picks a proxy URL for a request from environment lookups. It reads the scheme's proxy variable
 * first, then rules out localhost and loopback hosts, then walks the no_proxy list entry by entry.
 * The lookup function is the only outside input, so tests can drive every case without touching
 * the process environment.
 */
#include "kob/proxy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <string_view>

#include "common/strings.h"

namespace shiftpost::kob {

namespace {

// The first of the two variables that is set and not empty.
std::optional<std::string> FirstSet(const EnvLookup& env, const char* upper, const char* lower) {
  std::optional<std::string> value = env(upper);
  // An upper-case value that is set but empty counts as unset, so the lower-case variable is
  // tried.
  if (!value || value->empty()) value = env(lower);
  return value;
}

bool ProxyExcluded(const EnvLookup& env, const std::string& host, const std::string& port) {
  std::optional<std::string> no_proxy = FirstSet(env, "NO_PROXY", "no_proxy");
  if (!no_proxy) return false;
  std::string h = Lower(host);
  std::string_view list = *no_proxy;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string entry = Lower(Trim(list.substr(0, comma)));
    // The last entry has no comma, so npos ends the walk after it; empty entries, as in "a,,b",
    // are skipped.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (auto slash = entry.find('/'); slash != std::string::npos) {
      in_addr net{}, ip{};
      int bits = std::atoi(entry.c_str() + slash + 1);
      if (::inet_pton(AF_INET, entry.substr(0, slash).c_str(), &net) == 1 &&
          ::inet_pton(AF_INET, h.c_str(), &ip) == 1 && bits >= 0 && bits <= 32) {
        // Example: bits 8 gives the mask 0xFF000000, put in network order to match s_addr; bits 0
        // is handled apart because shifting a 32-bit value by 32 is undefined.
        uint32_t mask = bits == 0 ? 0 : htonl(~uint32_t{0} << (32 - bits));
        if ((net.s_addr & mask) == (ip.s_addr & mask)) return true;
      }
      // A CIDR entry never falls through to name matching, even when it does not parse.
      continue;
    }
    std::string entry_port;
    // Only a single colon marks a port, so an entry with several colons, such as a bare IPv6
    // address, stays whole as a name.
    if (auto colon = entry.rfind(':'); colon != std::string::npos && entry.find(':') == colon) {
      entry_port = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entry_port.empty() && entry_port != port) continue;
    // ".example.com" matches "example.com" and any name ending in ".example.com"; a plain entry
    // gets a dot before the suffix test, so "ample.com" does not match "example.com".
    if (entry[0] == '.') {
      if (h == entry.substr(1) || (h.size() > entry.size() && h.ends_with(entry))) return true;
    } else if (h == entry || (h.size() > entry.size() && h.ends_with("." + entry))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<std::string> ProxyFromEnvironment(const Url& url, const EnvLookup& env) {
  std::optional<std::string> value =
      url.scheme() == "https" ? FirstSet(env, "HTTPS_PROXY", "https_proxy") : FirstSet(env, "HTTP_PROXY", "http_proxy");
  if (!value || value->empty()) return std::nullopt;
  std::string host = Lower(url.Hostname());
  if (host == "localhost") return std::nullopt;
  in_addr v4{};
  in6_addr v6{};
  // Any 127.x.y.z address is IPv4 loopback: the top byte of the host-order value is compared with
  // 127.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127) return std::nullopt;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6)) return std::nullopt;
  // The port used for no_proxy is the URL's own or the scheme default, so "host:443" matches an
  // https URL without a port.
  if (ProxyExcluded(env, host, PortOrDefault(url))) return std::nullopt;
  std::string proxy = std::move(*value);
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

std::string PortOrDefault(const Url& url) {
  if (!url.Port().empty()) return url.Port();
  return url.scheme() == "https" ? "443" : "80";
}

}  // namespace shiftpost::kob
