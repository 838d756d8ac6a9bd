/*
 * Picks the CA bundle file. A non-empty SSL_CERT_FILE is returned as given, with no existence
 * check. Otherwise it takes the first listed path that stat (which follows links) shows is a
 * regular file and that access finds readable. The list is built once and never freed.
 */
#include "kob/ca_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace shiftpost::kob {

const std::vector<std::string>& CaBundlePaths() {
  static const auto* paths = new std::vector<std::string>{
      "/etc/pki/tls/certs/ca-bundle.crt",                   // RHEL, CentOS, Fedora
      "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu
      "/etc/ssl/ca-bundle.pem",                             // SUSE
      "/etc/ssl/cert.pem",                                  // Alpine and others
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // RHEL's extracted trust store
  };
  return *paths;
}

std::string FindCaBundle(const char* env_value, const std::vector<std::string>& candidates) {
  if (env_value != nullptr && *env_value != '\0') return env_value;
  for (const auto& path : candidates) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), R_OK) == 0) return path;
  }
  return "";
}

std::string SystemCaBundle() { return FindCaBundle(std::getenv("SSL_CERT_FILE"), CaBundlePaths()); }

}  // namespace shiftpost::kob
