// The local object store (tools/kobstore) for the upload tests: started on
// a loopback port with its data in a scratch directory, plain or with a
// throw-away certificate, optionally inside a network namespace the test
// made; looked at through its unsigned admin endpoints (request log,
// stored objects, fault rules) with the curl command-line tool, so that
// what the tests read back does not pass through the code under test.
//
// Header-only; shared by the store client tests and the end-to-end upload
// tests. One object per test, used from the test's thread.
#ifndef SHIFTPOST_TESTS_STORE_LOCAL_STORE_H_
#define SHIFTPOST_TESTS_STORE_LOCAL_STORE_H_

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace shiftpost::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Credentials of the test account. The key is long and unusual so that a
// leak into any output is found by a plain search.
inline constexpr char kStoreSecretId[] = "AKIDlocalstore0000000000000000000001";
inline constexpr char kStoreSecretKey[] = "Zq8SECRETkeyNEVERshown7Yw3Lp0Xv5";
inline constexpr char kStoreBucket[] = "upgrade-logs-1250000000";

inline std::string SourceDir() { return SHIFTPOST_SOURCE_DIR; }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Runs `argv` to its end with no input; answers its standard output, or
// throws when it cannot start or ends with a non-zero status.
inline std::string Capture(const std::vector<std::string>& argv) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(out[1], 1);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[65536];
  ssize_t n;
  while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n > 0) text.append(buf, static_cast<size_t>(n));
  }
  close(out[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("command failed: " + argv[0] + " " + (argv.size() > 1 ? argv[1] : ""));
  }
  return text;
}

// A scratch directory under the temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "shiftpost-kob-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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
  explicit LocalStore(StoreOptions opts = {}) : opts_(opts) {
    std::string port_file = dir_ / "port";
    std::vector<std::string> argv;
    if (opts_.netns_pid > 0) argv = {"nsenter", "-n", "-t", std::to_string(opts_.netns_pid), "--"};
    std::vector<std::string> store = {"python3", SourceDir() + "/tools/kobstore/kobstore.py",
                                      "--port", "0", "--port-file", port_file,
                                      "--data-dir", dir_ / "data", "--secret-id", kStoreSecretId,
                                      "--secret-key", kStoreSecretKey, "--log", log_path()};
    argv.insert(argv.end(), store.begin(), store.end());
    if (opts_.https) {
      std::vector<std::string> make_cert = {SourceDir() + "/tools/kobstore/make_cert.sh", dir_ / "cert"};
      make_cert.insert(make_cert.end(), opts_.cert_names.begin(), opts_.cert_names.end());
      Capture(make_cert);
      argv.insert(argv.end(), {"--https", "--cert", ca_file(), "--key", dir_ / "cert/key.pem"});
    }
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
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (port_ == 0 && std::chrono::steady_clock::now() < until) {
      std::ifstream in(port_file);
      if (!(in >> port_)) {
        port_ = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    if (port_ == 0) throw std::runtime_error("the local object store did not start");
  }

  ~LocalStore() {
    kill(pid_, SIGTERM);
    while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  LocalStore(const LocalStore&) = delete;
  LocalStore& operator=(const LocalStore&) = delete;

  // The endpoint to put into the store settings.
  std::string endpoint() const {
    return std::string(opts_.https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }
  int port() const { return port_; }
  // The certificate that an HTTPS store presents; it is its own CA.
  std::string ca_file() const { return dir_ / "cert/cert.pem"; }
  std::string log_path() const { return dir_ / "store.log"; }

  // Every store request so far (see tools/kobstore/README.md).
  json Requests() const { return json::parse(Admin("GET", "/_admin/log")); }
  // [{"key", "size", "etag", "crc64"}] by key.
  json Objects() const { return json::parse(Admin("GET", "/_admin/objects")); }
  // The stored bytes of `key`, written to `path`.
  void SaveObject(const std::string& key, const std::string& path) const {
    Capture(Curl({"-f", "-G", "--data-urlencode", "key=" + key, "-o", path,
                  AdminBase() + "/_admin/object"}));
  }
  void SetFaults(const json& rules) const {
    Capture(Curl({"-f", "-X", "POST", "--data-binary", rules.dump(), AdminBase() + "/_admin/faults"}));
  }

 private:
  std::string AdminBase() const { return endpoint(); }

  std::vector<std::string> Curl(std::vector<std::string> args) const {
    std::vector<std::string> argv;
    if (opts_.netns_pid > 0) argv = {"nsenter", "-n", "-t", std::to_string(opts_.netns_pid), "--"};
    argv.insert(argv.end(), {"curl", "-s", "--noproxy", "*"});
    if (opts_.https) argv.insert(argv.end(), {"--cacert", ca_file()});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  std::string Admin(const std::string& method, const std::string& path) const {
    return Capture(Curl({"-f", "-X", method, AdminBase() + path}));
  }

  StoreOptions opts_;
  ScratchDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// The requests of `log` that reached the store's operations, with their
// method and query, for assertions on what was sent.
inline std::vector<std::string> RequestLines(const json& log) {
  std::vector<std::string> out;
  for (const json& r : log) {
    std::string query = r.value("query", "");
    out.push_back(r.at("method").get<std::string>() + " " + r.at("path").get<std::string>() +
                  (query.empty() ? "" : "?" + query));
  }
  return out;
}

// The values of header `name` (lower case) of one logged request.
inline std::vector<std::string> HeaderValues(const json& request, const std::string& name) {
  const json& map = request.at("header_map");
  if (!map.contains(name)) return {};
  return map.at(name).get<std::vector<std::string>>();
}

}  // namespace shiftpost::testing

#endif  // SHIFTPOST_TESTS_STORE_LOCAL_STORE_H_
