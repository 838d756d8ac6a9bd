// Runs the local object store (tools/kobstore) for one test: a python3
// process on a loopback address with a private data directory, stopped
// (SIGTERM to the process this helper started) when the helper goes away.
#ifndef SHIFTPOST_TESTS_KOB_LOCAL_STORE_H_
#define SHIFTPOST_TESTS_KOB_LOCAL_STORE_H_

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "kob/curl_transport.h"
#include "kob/http.h"

namespace shiftpost::kob::testing {

// Passed to the store process below as its --secret-id and --secret-key values.
inline constexpr char kStoreId[] = "AKIDshiftposttest";
inline constexpr char kStoreKey[] = "shiftpost-test-key";

class LocalStore {
 public:
  // Constructing the helper does all the setup. It makes a private temporary directory and, for
  // https, a certificate. It then starts the store and polls for its port before building the
  // admin client. Failures are reported with EXPECT rather than ASSERT, so construction always
  // finishes; if the store never starts, port_ stays 0.
  explicit LocalStore(bool https = false) : https_(https) {
    std::string tmpl = ::testing::TempDir() + "kobstore.XXXXXX";
    // mkdtemp fills in the XXXXXX inside tmpl's own buffer and returns a pointer to it, which dir_
    // then copies.
    dir_ = ::mkdtemp(tmpl.data());
    const std::string src = SHIFTPOST_SOURCE_DIR "/tools/kobstore/";
    // With "--port 0" the store picks a free port and writes its number to dir_/port, which the
    // wait loop below reads.
    std::vector<std::string> args = {"python3", src + "kobstore.py", "--port", "0", "--port-file", dir_ + "/port",
                                     "--data-dir", dir_ + "/data", "--secret-id", kStoreId, "--secret-key",
                                     kStoreKey};
    if (https) {
      // The script writes cert.pem and key.pem under dir_/tls. ca_file() names the same cert.pem,
      // so the admin client trusts this store's certificate.
      std::string cmd = "bash " + src + "make_cert.sh " + dir_ + "/tls";
      EXPECT_EQ(std::system(cmd.c_str()), 0);
      for (const char* a : {"--https", "--cert"}) args.push_back(a);
      args.push_back(dir_ + "/tls/cert.pem");
      args.push_back("--key");
      args.push_back(dir_ + "/tls/key.pem");
    }
    pid_ = ::fork();
    // In the child, exec replaces the process. If exec fails, _exit(127) ends the child at once,
    // so it never goes on to run the parent's test code or destructors.
    if (pid_ == 0) {
      std::vector<char*> argv;
      // The argv pointers point into args' strings, which stay alive in the child until execvp
      // copies them.
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("python3", argv.data());
      ::_exit(127);
    }
    // Wait for the store to say where it listens.
    for (int i = 0; i < 1000 && port_ == 0; ++i) {
      // The file is reopened on every pass because the store writes it some time after starting. A
      // failed read leaves port_ at 0, so the loop waits at most 1000 × 20 ms = 20 s.
      std::ifstream f(dir_ + "/port");
      if (!(f >> port_)) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_NE(port_, 0) << "local store did not start";
    TransportSettings s;
    if (https) s.ca_file = ca_file();
    // This client sends the unsigned admin calls made by Admin().
    admin_ = std::make_shared<HttpClient>(std::make_shared<CurlTransport>(s));
  }

  // The destructor sends SIGTERM and then waitpid, which reaps the child so no zombie is left. The
  // pid_ > 0 check skips this when fork returned -1. The directory is removed afterwards, taking
  // the stored data and certificates with it.
  ~LocalStore() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::string base() const { return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_); }
  std::string ca_file() const { return dir_ + "/tls/cert.pem"; }

  // An unsigned call to the store's admin endpoints; the answer as JSON.
  nlohmann::json Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    // An empty body becomes a null reader, so the request goes out without a body.
    auto req = NewHttpRequest(Context::Background(), method, base() + path,
                              body.empty() ? nullptr : NewStringReader(body));
    EXPECT_TRUE(req.ok());
    auto r = admin_->Do(req.value);
    EXPECT_TRUE(r.ok()) << r.err.message();
    // On a transport failure the caller gets a null JSON value.
    if (!r.ok()) return nullptr;
    std::string text = ReadAll(r.value->body.get()).value;
    // Exceptions are turned off, so a body that is not JSON yields a discarded value instead of
    // throwing.
    return nlohmann::json::parse(text, nullptr, false);
  }

  nlohmann::json Log() { return Admin("GET", "/_admin/log"); }
  void Faults(const std::string& rules) { Admin("POST", "/_admin/faults", rules); }

 private:
  bool https_;
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::shared_ptr<HttpClient> admin_;
};

}  // namespace shiftpost::kob::testing

#endif  // SHIFTPOST_TESTS_KOB_LOCAL_STORE_H_
