/*
 * Resolves a host name to address strings by running a c-ares getaddrinfo query on a private
 * channel and driving its sockets with poll on the calling thread. LookupHost answers address
 * literals itself, creates the channel and starts the query with OnAddrInfo writing into a Lookup
 * on its stack. Run then polls until that callback sets done or the context ends. The channel is
 * destroyed before the result is read, and the final status becomes "no such host", the context's
 * error or the library's message.
 */
#include "kob/lookup.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <mutex>

namespace shiftpost::kob {

namespace {

// The longest single wait, so that an ended context is noticed soon.
constexpr int kPollSliceMs = 50;

struct Lookup {
  // Set by OnAddrInfo; ares_cancel also runs the callback, with ARES_ECANCELLED.
  bool done = false;
  int status = ARES_SUCCESS;
  std::vector<std::string> addresses;
};

void OnAddrInfo(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
  auto* lookup = static_cast<Lookup*>(arg);
  lookup->done = true;
  lookup->status = status;
  // A failed query may pass res as null; then only the status is kept.
  for (ares_addrinfo_node* n = res != nullptr ? res->nodes : nullptr; n != nullptr; n = n->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    // Only AF_INET6 is told apart; every other family is read as a sockaddr_in.
    const void* src = n->ai_family == AF_INET6
                          ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(n->ai_addr)->sin6_addr)
                          : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(n->ai_addr)->sin_addr);
    if (::inet_ntop(n->ai_family, src, buf, sizeof(buf)) == nullptr) continue;
    auto& out = lookup->addresses;
    // Drops repeated addresses while keeping the order in which they first came.
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  // The callback owns res and must free it.
  if (res != nullptr) ares_freeaddrinfo(res);
}

int LibraryInit() {
  // A function-local static, so ares_library_init runs once even with concurrent callers, and
  // every later call returns that same status, a failure included.
  static int status = ares_library_init(ARES_LIB_INIT_ALL);
  return status;
}

// Drives the channel's sockets until the lookup's callback ran or the
// context ended.
void Run(ares_channel channel, const Lookup& lookup, const Context& ctx) {
  while (!lookup.done) {
    if (ctx.Done()) {
      ares_cancel(channel);
      return;
    }
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = (ARES_GETSOCK_READABLE(bits, i) ? POLLIN : 0) | (ARES_GETSOCK_WRITABLE(bits, i) ? POLLOUT : 0);
      // Only sockets c-ares wants read or written go into the poll set; with none, poll just
      // sleeps for the timeout.
      if (events != 0) fds[n++] = pollfd{socks[i], events, 0};
    }
    timeval slice{0, kPollSliceMs * 1000}, wait{};
    // Returns the shorter of the channel's next timeout and the 50 ms slice, so query timeouts are
    // handled on time and the context is rechecked at least every 50 ms.
    timeval* tv = ares_timeout(channel, &slice, &wait);
    int ms = static_cast<int>(tv->tv_sec * 1000 + tv->tv_usec / 1000);
    int ready = ::poll(fds, n, ms);
    // A poll failure such as an interrupted call is handled like a timeout.
    if (ready <= 0) {
      // Nothing to read: let the channel act on its timeouts.
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      // Hang-up and error count as readable so that c-ares reads the socket and sees the failure.
      bool in = (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      bool out = (fds[i].revents & POLLOUT) != 0;
      if (in || out) ares_process_fd(channel, in ? fds[i].fd : ARES_SOCKET_BAD, out ? fds[i].fd : ARES_SOCKET_BAD);
    }
  }
}

}  // namespace

Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  // An address literal is returned as given, without a lookup.
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    return {{host}, Error()};
  }
  auto ended = [&] {
    Error err = ctx.Err();
    return Result<std::vector<std::string>>{{}, Error::Wrap(fmt::format("lookup {}: {}", host, err), err)};
  };
  if (ctx.Done()) return ended();
  if (int rc = LibraryInit(); rc != ARES_SUCCESS) {
    return Error::Format("lookup {}: {}", host, ares_strerror(rc));
  }
  ares_channel channel = nullptr;
  ares_options opts{};
  // Option mask 0: the channel uses the system's resolver configuration with c-ares defaults.
  if (int rc = ares_init_options(&channel, &opts, 0); rc != ARES_SUCCESS) {
    return Error::Format("lookup {}: {}", host, ares_strerror(rc));
  }
  Lookup lookup;
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // If c-ares answers at once, the callback may already have run on return, and Run then exits
  // without polling.
  ares_getaddrinfo(channel, host.c_str(), nullptr, &hints, &OnAddrInfo, &lookup);
  Run(channel, lookup, ctx);
  ares_destroy(channel);
  // Not done covers a context that ended before any answer; ARES_ECANCELLED covers the cancel in
  // Run. Both report the context's error.
  if (!lookup.done || lookup.status == ARES_ECANCELLED) return ended();
  if (lookup.status == ARES_ENOTFOUND || lookup.status == ARES_ENODATA ||
      (lookup.status == ARES_SUCCESS && lookup.addresses.empty())) {
    return Error::Format("lookup {}: no such host", host);
  }
  if (lookup.status != ARES_SUCCESS) {
    return Error::Format("lookup {}: {}", host, ares_strerror(lookup.status));
  }
  return lookup.addresses;
}

}  // namespace shiftpost::kob
