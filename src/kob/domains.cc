/*
 * Keeps the current HostPatterns behind one mutex. Build quotes both domains with RE2::QuoteMeta
 * and compiles four patterns from the shared label shapes. Readers take a copy of the shared_ptr
 * under the lock, so when SetDomains swaps in a new set, patterns already handed out stay valid
 * until their holders drop them.
 */
#include "kob/domains.h"

#include <fmt/format.h>

#include <mutex>

namespace shiftpost::kob {

namespace {

// Label shapes shared by the patterns.
constexpr char kRegion[] = "[a-z1-]+";
// A bucket label ends in a hyphen, digits and a dot, as in "photos-1234.".
constexpr char kBucketLabel[] = "[a-z0-9-]+-[0-9]+\\.";
constexpr char kService[] = "(?:(?:kob|kob-internal|kob-website|ci)\\.[a-z1-]+|file)";

std::shared_ptr<const HostPatterns> Build(const std::string& pub, const std::string& store) {
  auto p = std::make_shared<HostPatterns>();
  p->public_domain = pub;
  p->store_domain = store;
  std::string pub_re = RE2::QuoteMeta(pub);
  std::string store_re = RE2::QuoteMeta(store);
  // storePattern and strictPattern accept either domain; the internal and switchable patterns each
  // accept only one.
  std::string domains = fmt::format("(?:{}|{})", pub_re, store_re);
  p->storePattern = std::make_unique<RE2>(fmt::format("{}\\.{}", kService, domains));
  p->strictPattern =
      std::make_unique<RE2>(fmt::format("^(?:https?://)?(?:{})?{}\\.{}", kBucketLabel, kService, domains));
  // Anchored only at the end, so any prefix before "kob-internal." matches.
  p->internalHostPattern = std::make_unique<RE2>(fmt::format("kob-internal\\.{}\\.{}$", kRegion, store_re));
  p->switchableHostPattern =
      std::make_unique<RE2>(fmt::format("{}kob\\.{}\\.{}(?::[0-9]+)?$", kBucketLabel, kRegion, pub_re));
  return p;
}

std::mutex& Mu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

std::shared_ptr<const HostPatterns>& Current() {
  // The first access builds the default patterns; the holder is never freed.
  static auto* current = new std::shared_ptr<const HostPatterns>(Build(kDefaultPublicDomain, kDefaultStoreDomain));
  return *current;
}

}  // namespace

std::shared_ptr<const HostPatterns> CurrentHostPatterns() {
  std::lock_guard<std::mutex> lock(Mu());
  return Current();
}

std::string PublicDomain() { return CurrentHostPatterns()->public_domain; }

std::string StoreDomain() { return CurrentHostPatterns()->store_domain; }

void SetDomains(const std::string& public_domain, const std::string& store_domain) {
  // Compilation happens before locking, so readers never wait on it.
  auto next = Build(public_domain, store_domain);
  std::lock_guard<std::mutex> lock(Mu());
  Current() = std::move(next);
}

}  // namespace shiftpost::kob
