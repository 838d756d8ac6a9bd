/*
 * Starts the kobstore Python server as a child process and waits until it writes its chosen port
 * to a file. It then reaches the server's admin endpoints with curl commands run through Capture.
 * With https set, it first makes a certificate with make_cert.sh and passes it to the server. Each
 * command, including the server itself, gets the same optional nsenter prefix, so curl runs in the
 * same network namespace as the store. The destructor sends SIGTERM to the child and reaps it.
 */
#include "testing/local_store.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testing/process.h"

namespace shiftpost::testing {

using json = nlohmann::json;

namespace {

// SHIFTPOST_SOURCE_DIR is a string literal macro, so it joins with the suffix when the program is
// compiled.
std::string KobstoreDir() { return SHIFTPOST_SOURCE_DIR "/tools/kobstore"; }

// A pid of zero or less gives an empty prefix, so the command runs in the test's own namespace.
std::vector<std::string> InNetns(pid_t netns_pid) {
  if (netns_pid <= 0) return {};
  return {"nsenter", "-n", "-t", std::to_string(netns_pid), "--"};
}

}  // namespace

// Port 0 lets the store choose a free port. It then writes that port to port_file, which is polled
// below.
LocalStore::LocalStore(StoreOptions opts) : opts_(std::move(opts)) {
  std::string port_file = dir_ / "port";
  std::vector<std::string> argv = InNetns(opts_.netns_pid);
  std::vector<std::string> store = {"python3",      KobstoreDir() + "/kobstore.py",
                                    "--port",       "0",
                                    "--port-file",  port_file,
                                    "--data-dir",   dir_ / "data",
                                    "--secret-id",  kStoreSecretId,
                                    "--secret-key", kStoreSecretKey,
                                    "--log",        log_path()};
  argv.insert(argv.end(), store.begin(), store.end());
  if (opts_.https) {
    std::vector<std::string> make_cert = {KobstoreDir() + "/make_cert.sh", dir_ / "cert"};
    make_cert.insert(make_cert.end(), opts_.cert_names.begin(), opts_.cert_names.end());
    Capture(make_cert);
    argv.insert(argv.end(), {"--https", "--cert", ca_file(), "--key", dir_ / "cert/key.pem"});
  }
  // The child sends stdin and stdout to /dev/null but keeps stderr. If execvp returns, the child
  // exits with 127.
  pid_ = fork();
  if (pid_ == 0) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  // Wait for the store to say where it listens.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (port_ == 0 && std::chrono::steady_clock::now() < until) {
    std::ifstream in(port_file);
    // A port file that is missing or only partly written fails the read. port_ is set back to 0 so
    // the loop keeps waiting, for at most 60 seconds in steps of 20 ms.
    if (!(in >> port_)) {
      port_ = 0;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The destructor does not run when the constructor throws, so this is the only place the child
  // is stopped and reaped on a failed start.
  if (port_ == 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    throw std::runtime_error("the local object store did not start");
  }
}

LocalStore::~LocalStore() {
  kill(pid_, SIGTERM);
  // waitpid is retried when a signal interrupts it, so the child is always reaped.
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

std::string LocalStore::endpoint() const {
  return std::string(opts_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

json LocalStore::Requests() const { return json::parse(Admin("GET", "/_admin/log")); }

// The log is polled up to 250 times, 20 ms apart, which is about 5 seconds. After that the last
// log is returned, settled or not.
json LocalStore::SettledRequests() const {
  json log;
  for (int i = 0; i < 250; ++i) {
    log = Requests();
    bool settled = true;
    for (const json& e : log) settled = settled && !e["status"].is_null();
    if (settled) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return log;
}

json LocalStore::Objects() const { return json::parse(Admin("GET", "/_admin/objects")); }

json LocalStore::Uploads() const { return json::parse(Admin("GET", "/_admin/uploads")); }

std::string LocalStore::Object(const std::string& key) const {
  // -G with --data-urlencode puts the URL-encoded key into the query string. -f makes curl fail on
  // an HTTP error status.
  return Capture(Curl({"-f", "-G", "--data-urlencode", "key=" + key, endpoint() + "/_admin/object"}));
}

void LocalStore::SaveObject(const std::string& key, const std::string& path) const {
  Capture(Curl({"-f", "-G", "--data-urlencode", "key=" + key, "-o", path, endpoint() + "/_admin/object"}));
}

void LocalStore::SetFaults(const json& rules) const { Admin("POST", "/_admin/faults", rules.dump()); }

void LocalStore::Reset() const { Admin("POST", "/_admin/reset"); }

std::string LocalStore::Admin(const std::string& method, const std::string& path, const std::string& body) const {
  std::vector<std::string> args = {"-f", "-X", method};
  // A body is sent only when it is not empty. --data-binary sends it unaltered.
  if (!body.empty()) args.insert(args.end(), {"--data-binary", body});
  args.push_back(endpoint() + path);
  return Capture(Curl(std::move(args)));
}

std::vector<std::string> LocalStore::Curl(std::vector<std::string> args) const {
  std::vector<std::string> argv = InNetns(opts_.netns_pid);
  // --noproxy "*" stops any proxy variables in the environment from diverting requests meant for
  // the loopback store.
  argv.insert(argv.end(), {"curl", "-s", "--noproxy", "*"});
  if (opts_.https) argv.insert(argv.end(), {"--cacert", ca_file()});
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// A query is appended after "?" only when the entry has a non-empty one. A missing "query" field
// counts as empty.
std::vector<std::string> RequestLines(const json& log) {
  std::vector<std::string> out;
  for (const json& r : log) {
    std::string query = r.value("query", "");
    out.push_back(r.at("method").get<std::string>() + " " + r.at("path").get<std::string>() +
                  (query.empty() ? "" : "?" + query));
  }
  return out;
}

std::vector<std::string> HeaderValues(const json& request, const std::string& name) {
  const json& map = request.at("header_map");
  // A header that was not logged gives an empty list. A missing header_map makes at() throw.
  if (!map.contains(name)) return {};
  return map.at(name).get<std::vector<std::string>>();
}

}  // namespace shiftpost::testing
