// The netlink half of host identity: routes, links and link addresses,
// asked of the kernel through libnl-route.
#include <arpa/inet.h>
#include <linux/rtnetlink.h>
#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>

#include <memory>

#include "agent/identity.h"

namespace shiftpost::agent {

namespace {

// The deleters let each early return free the socket and the caches.
struct SocketCloser {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct CacheFreer {
  void operator()(nl_cache* c) const { nl_cache_free(c); }
};
using Socket = std::unique_ptr<nl_sock, SocketCloser>;
using Cache = std::unique_ptr<nl_cache, CacheFreer>;

// Allocates a route-family netlink socket. A connect failure carries libnl's own message text.
Result<Socket> Connect() {
  Socket sock(nl_socket_alloc());
  if (!sock) return Error::New("netlink: cannot allocate socket");
  if (int rc = nl_connect(sock.get(), NETLINK_ROUTE); rc < 0) {
    return Error::Format("netlink: connect: {}", nl_geterror(rc));
  }
  return sock;
}

// The address in the text form used everywhere else (no prefix length).
std::string AddrText(nl_addr* a) {
  // The buffer starts empty, so an address of any other family or length comes back as "".
  char buf[INET6_ADDRSTRLEN] = "";
  int family = nl_addr_get_family(a);
  unsigned len = nl_addr_get_len(a);
  if ((family == AF_INET && len == 4) || (family == AF_INET6 && len == 16)) {
    inet_ntop(family, nl_addr_get_binary_addr(a), buf, sizeof(buf));
  }
  return buf;
}

// The name of the link with index `ifindex`, asked of the kernel; empty when
// the lookup fails.
std::string LinkName(nl_sock* sock, int ifindex) {
  rtnl_link* link = nullptr;
  // A non-positive index (no single output link) is not looked up. A successful lookup holds a
  // reference that rtnl_link_put releases below.
  if (ifindex <= 0 || rtnl_link_get_kernel(sock, ifindex, nullptr, &link) < 0) return "";
  const char* name = rtnl_link_get_name(link);
  std::string out = name != nullptr ? name : "";
  rtnl_link_put(link);
  return out;
}

// The output link of a single-path route; 0 when it has none or several.
int OutputLink(rtnl_route* route) {
  // A multipath route with, say, 2 next hops gives 0, and LinkName then answers "" for it.
  if (rtnl_route_get_nnexthops(route) != 1) return 0;
  return rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, 0));
}

}  // namespace

Result<std::string> getIpByRouteList() {
  auto sock = Connect();
  if (!sock.ok()) return sock.err;
  nl_cache* raw = nullptr;
  // Flags 0: the dump leaves out cloned routes.
  if (int rc = rtnl_route_alloc_cache(sock.value.get(), AF_UNSPEC, 0, &raw); rc < 0) {
    return Error::Format("netlink: route list: {}", nl_geterror(rc));
  }
  Cache routes(raw);
  for (nl_object* o = nl_cache_get_first(routes.get()); o != nullptr; o = nl_cache_get_next(o)) {
    auto* route = reinterpret_cast<rtnl_route*>(o);
    // Routes in other tables, such as the kernel's local table, are skipped.
    if (rtnl_route_get_table(route) != RT_TABLE_MAIN) continue;
    if (rtnl_route_get_flags(route) & RTM_F_CLONED) continue;
    nl_addr* src = rtnl_route_get_pref_src(route);
    // Only routes that carry a preferred source address can name the host.
    if (src == nullptr) continue;
    int ifindex = OutputLink(route);
    std::string name = LinkName(sock.value.get(), ifindex);
    if (name == "eth1" || name == "bond1") {
      std::string ip = AddrText(src);
      // A source that does not convert to text moves the loop on to the next route rather than
      // failing.
      if (!ip.empty()) return ip;
    }
  }
  return Error::New("not found ip");
}

std::string getIpByInterface() {
  auto sock = Connect();
  // Every failure in this function answers "" rather than an error.
  if (!sock.ok()) return "";
  nl_cache* raw = nullptr;
  if (rtnl_link_alloc_cache(sock.value.get(), AF_UNSPEC, &raw) < 0) return "";
  Cache links(raw);
  // The first cache now belongs to `links`; clearing `raw` keeps the next call's output apart from
  // it.
  raw = nullptr;
  if (rtnl_addr_alloc_cache(sock.value.get(), &raw) < 0) return "";
  Cache addrs(raw);
  // Links are taken in cache order and, for each, its addresses in cache order. The first
  // qualifying address wins, at a cost of links times addresses.
  for (nl_object* lo = nl_cache_get_first(links.get()); lo != nullptr; lo = nl_cache_get_next(lo)) {
    int ifindex = rtnl_link_get_ifindex(reinterpret_cast<rtnl_link*>(lo));
    for (nl_object* ao = nl_cache_get_first(addrs.get()); ao != nullptr; ao = nl_cache_get_next(ao)) {
      auto* addr = reinterpret_cast<rtnl_addr*>(ao);
      if (rtnl_addr_get_ifindex(addr) != ifindex) continue;
      nl_addr* local = rtnl_addr_get_local(addr);
      if (local == nullptr) continue;
      std::string ip = AddrText(local);
      // isIpV4 rejects the IPv6 text that AddrText gives for 16-byte addresses, unless it is in
      // v4-mapped form.
      if (isIpV4(ip) && !isInternelIp(ip)) return ip;
    }
  }
  return "";
}

}  // namespace shiftpost::agent
