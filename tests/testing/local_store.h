// The local object store (tools/kobstore) for one test or one suite: a
// python3 process on a loopback port with its data in a private temporary
// directory, plain or HTTPS with a throw-away certificate, optionally inside
// a network namespace the test made, stopped (SIGTERM to the process this
// object started) when the object goes.
//
// What the tests read back goes through the store's unsigned admin endpoints
// (request log, stored objects, open uploads, fault rules; see
// tools/kobstore/README.md) with the curl command-line tool, so that it
// does not pass through the code under test.
//
// Every store signs with the test account below. Used from the test's
// thread; the constructor throws when the store does not start.
#ifndef SHIFTPOST_TESTS_TESTING_LOCAL_STORE_H_
#define SHIFTPOST_TESTS_TESTING_LOCAL_STORE_H_

#include <sys/types.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/files.h"

namespace shiftpost::testing {

// Credentials of the test account. The key is long and unusual so that a
// leak into any output is found by a plain search.
inline constexpr char kStoreSecretId[] = "AKIDlocalstore0000000000000000000001";
inline constexpr char kStoreSecretKey[] = "Zq8SECRETkeyNEVERshown7Yw3Lp0Xv5";
inline constexpr char kStoreBucket[] = "upgrade-logs-1250000000";

struct StoreOptions {
  bool https = false;
  // Run the store inside the network namespace of this process (nsenter),
  // for tests that need a network of their own.
  pid_t netns_pid = 0;
  // Host names the HTTPS certificate is valid for besides the loopback
  // addresses and localhost (wildcards allowed).
  std::vector<std::string> cert_names;
};

class LocalStore {
 public:
  explicit LocalStore(StoreOptions opts = {});
  ~LocalStore();
  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // The endpoint to put into the store settings: http(s)://127.0.0.1:port.
  std::string endpoint() const;
  int port() const { return port_; }
  // The certificate that an HTTPS store presents; it is its own CA.
  std::string ca_file() const { return dir_ / "cert/cert.pem"; }
  // The store's own diagnostic log.
  std::string log_path() const { return dir_ / "store.log"; }

  // Every store request so far, oldest first.
  nlohmann::json Requests() const;
  // The same once every entry has its answer recorded: the store may finish
  // an entry just after the client has read the reply. (Not for fault rules
  // that leave requests unanswered.)
  nlohmann::json SettledRequests() const;
  // [{"key", "size", "etag", "crc64"}] by key.
  nlohmann::json Objects() const;
  // The multipart uploads begun and not yet completed or aborted.
  nlohmann::json Uploads() const;
  // The stored bytes of `key`.
  std::string Object(const std::string& key) const;
  // The stored bytes of `key`, written to `path`.
  void SaveObject(const std::string& key, const std::string& path) const;
  // Replaces the fault rules.
  void SetFaults(const nlohmann::json& rules) const;
  // Forgets every object, upload, fault rule and logged request.
  void Reset() const;

  // Any other admin call: the answer's body; throws on a failure status.
  std::string Admin(const std::string& method, const std::string& path, const std::string& body = "") const;

 private:
  std::vector<std::string> Curl(std::vector<std::string> args) const;

  StoreOptions opts_;
  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The requests of `log` that reached the store's operations, with their
// method and query, for assertions on what was sent.
std::vector<std::string> RequestLines(const nlohmann::json& log);

// The values of header `name` (lower case) of one logged request.
std::vector<std::string> HeaderValues(const nlohmann::json& request, const std::string& name);

}  // namespace shiftpost::testing

#endif  // SHIFTPOST_TESTS_TESTING_LOCAL_STORE_H_
