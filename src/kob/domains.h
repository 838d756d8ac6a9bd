// The object store's two domains and the host patterns built from them.
//
// Every store host name is a bucket label, a service label, a region and one
// of two domains: PublicDomain (the public cloud domain) and StoreDomain
// (the store's own second domain, also home of the internal endpoint). The
// build gives neutral defaults; the store settings may replace both once at
// start-up, before any client is made (SetDomains).
//
// The patterns are compiled RE2 objects, rebuilt by SetDomains and shared
// read-only afterwards; all functions are thread-safe.
#ifndef SHIFTPOST_KOB_DOMAINS_H_
#define SHIFTPOST_KOB_DOMAINS_H_

#include <re2/re2.h>

#include <memory>
#include <string>

namespace shiftpost::kob {

inline constexpr char kDefaultPublicDomain[] = "kobcloud.example";
inline constexpr char kDefaultStoreDomain[] = "kobstore.example";

std::string PublicDomain();
std::string StoreDomain();

// Replaces both domains and rebuilds the patterns.
void SetDomains(const std::string& public_domain, const std::string& store_domain);

struct HostPatterns {
  std::string public_domain;
  std::string store_domain;
  // A store endpoint somewhere in a URL text: a service label and region
  // (or "file") on one of the two domains.
  std::unique_ptr<RE2> storePattern;
  // A store endpoint as it must be written: optional scheme, at most one
  // bucket label ending in "-<digits>", then the service part.
  std::unique_ptr<RE2> strictPattern;
  // Host names on the internal endpoint ("...kob-internal.<region>.<store>").
  std::unique_ptr<RE2> internalHostPattern;
  // Bucket hosts on the public endpoint, port allowed, that may switch to
  // the store domain.
  std::unique_ptr<RE2> switchableHostPattern;
};

// The patterns for the domains now in force.
std::shared_ptr<const HostPatterns> CurrentHostPatterns();

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_DOMAINS_H_
