// Where TLS finds the host's certificate authorities when the settings name
// no CA file. A static executable carries no compiled-in bundle path that
// fits every host, so the bundle is looked up where each Linux family keeps
// it; SSL_CERT_FILE, when set, goes first.
#ifndef SHIFTPOST_KOB_CA_BUNDLE_H_
#define SHIFTPOST_KOB_CA_BUNDLE_H_

#include <string>
#include <vector>

namespace shiftpost::kob {

// The bundle paths of the Linux families, in the order they are tried.
const std::vector<std::string>& CaBundlePaths();

// `env_value` when it is not empty (SSL_CERT_FILE), otherwise the first of
// `candidates` that is a readable file; empty when none is.
std::string FindCaBundle(const char* env_value, const std::vector<std::string>& candidates);

// FindCaBundle over SSL_CERT_FILE and CaBundlePaths().
std::string SystemCaBundle();

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_CA_BUNDLE_H_
