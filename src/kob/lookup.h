// Host name lookup that needs nothing of the host's C library beyond files:
// the names of /etc/hosts first, then the DNS servers of /etc/resolv.conf,
// asked by c-ares. No name service module is loaded, so the lookup works
// the same in a static executable, in a root that holds only a few files and
// while an upgrade replaces the host's libraries.
//
// Safe to call from any thread: each lookup has a channel of its own.
#ifndef SHIFTPOST_KOB_LOOKUP_H_
#define SHIFTPOST_KOB_LOOKUP_H_

#include <string>
#include <vector>

#include "common/error.h"
#include "kob/context.h"

namespace shiftpost::kob {

// IPv4 and IPv6 addresses of `host` in text form, without duplicates; an
// address literal resolves to itself. Gives up with the context's error when
// the context ends first.
Result<std::vector<std::string>> LookupHost(const Context& ctx, const std::string& host);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_LOOKUP_H_
