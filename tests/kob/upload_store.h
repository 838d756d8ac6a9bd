// The local object store (tools/kobstore) for upload tests: started as a
// child process on a loopback port with its data in a private temporary
// directory, reached through its unsigned admin endpoints for faults, the
// request log and the stored objects, and stopped when the fixture goes.
//
// Also: a store client signed for that store, and a round-tripper that
// wraps the real one so that tests can hold part requests back and see
// how many were in flight at once.
#ifndef SHIFTPOST_TESTS_KOB_UPLOAD_STORE_H_
#define SHIFTPOST_TESTS_KOB_UPLOAD_STORE_H_

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "kob/auth.h"
#include "kob/client.h"
#include "kob/url.h"

extern char** environ;

namespace shiftpost::kob::testing {

namespace fs = std::filesystem;
using json = nlohmann::json;

inline constexpr char kTestSecretId[] = "test-id-0000";
inline constexpr char kTestSecretKey[] = "test-key-0000";

// A fresh directory under the temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "upload-XXXXXX").string();
    if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// `size` reproducible pseudo-random bytes.
inline std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = gen();
    for (size_t j = 0; j < 4 && i + j < size; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

inline void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

class KobStore {
 public:
  KobStore() {
    std::string port_file = (dir_.path() / "port").string();
    std::string data_dir = (dir_.path() / "data").string();
    std::string script = std::string(SHIFTPOST_SOURCE_DIR) + "/tools/kobstore/kobstore.py";
    std::vector<std::string> args = {"python3", script, "--port", "0", "--port-file", port_file,
                                      "--data-dir", data_dir, "--secret-id", kTestSecretId,
                                      "--secret-key", kTestSecretKey};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    // Wait for the store to say where it listens (or to die trying).
    for (int i = 0; i < 1000 && pid_ > 0 && port_ == 0; ++i) {
      std::ifstream in(port_file);
      if (!(in >> port_)) {
        port_ = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~KobStore() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }

  bool ok() const { return port_ != 0; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // A client signed for this store, with the store client's defaults, over
  // `wrap` of the signing transport when given.
  std::unique_ptr<Client> NewClient(
      std::function<std::shared_ptr<RoundTripper>(std::shared_ptr<RoundTripper>)> wrap = nullptr) const {
    return NewClientAt(base(), std::move(wrap));
  }
  static std::unique_ptr<Client> NewClientAt(
      const std::string& url, std::function<std::shared_ptr<RoundTripper>(std::shared_ptr<RoundTripper>)> wrap = nullptr) {
    BaseURL endpoints;
    endpoints.BucketURL = Url::Parse(url).value;
    std::shared_ptr<RoundTripper> transport = std::make_shared<AuthorizationTransport>(kTestSecretId, kTestSecretKey);
    if (wrap) transport = wrap(transport);
    return Client::NewClient(&endpoints, std::make_shared<HttpClient>(transport, std::chrono::seconds(100)));
  }

  void Reset() { Admin("POST", "/_admin/reset", ""); }
  void Faults(const json& rules) { Admin("POST", "/_admin/faults", rules.dump()); }
  // The request log once every entry has its answer recorded: the store
  // may finish an entry just after the client has read the reply. (Rules
  // that leave requests unanswered are not used with it.)
  json Log() {
    json log;
    for (int i = 0; i < 250; ++i) {
      log = json::parse(Admin("GET", "/_admin/log", ""));
      bool settled = true;
      for (const json& e : log) settled = settled && !e["status"].is_null();
      if (settled) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return log;
  }
  json Objects() { return json::parse(Admin("GET", "/_admin/objects", "")); }
  json Uploads() { return json::parse(Admin("GET", "/_admin/uploads", "")); }
  std::string Object(const std::string& key) {
    char* escaped = curl_easy_escape(nullptr, key.data(), static_cast<int>(key.size()));
    std::string out = Admin("GET", std::string("/_admin/object?key=") + escaped, "");
    curl_free(escaped);
    return out;
  }

  // Store requests of the log with this method whose query matches `has`
  // (a substring; "" for any).
  std::vector<json> Requests(const std::string& method, const std::string& has = "") {
    std::vector<json> out;
    for (const json& e : Log()) {
      if (e["method"] == method && e["query"].get<std::string>().find(has) != std::string::npos) out.push_back(e);
    }
    return out;
  }

 private:
  static size_t Collect(char* p, size_t size, size_t n, void* out) {
    static_cast<std::string*>(out)->append(p, size * n);
    return size * n;
  }

  std::string Admin(const std::string& method, const std::string& path, const std::string& body) {
    std::string out;
    CURL* curl = curl_easy_init();
    std::string url = base() + path;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    if (method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
    CURLcode rc = curl_easy_perform(curl);
    EXPECT_EQ(rc, CURLE_OK) << method << " " << path;
    curl_easy_cleanup(curl);
    return out;
  }

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// A test suite with one local object store for all its tests, emptied
// before each test, and a client signed for it.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { store_ = new KobStore(); }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(store_->ok()) << "the local object store did not start";
    store_->Reset();
    client_ = store_->NewClient();
  }

  static inline KobStore* store_ = nullptr;
  std::unique_ptr<Client> client_;
  TempDir dir_;
};

// The part number of a part request, or 0.
inline int PartNumberOf(const HttpRequest& req) {
  Values q = ParseQuery(req.url.raw_query());
  if (!q.Has("partNumber")) return 0;
  return std::atoi(q.Get("partNumber").c_str());
}

// Passes requests to the real transport while counting the part requests
// in flight, and lets a test act when a part's answer comes back or hold a
// part until some other part has been answered.
class PartGate : public RoundTripper {
 public:
  explicit PartGate(std::shared_ptr<RoundTripper> inner) : inner_(std::move(inner)) {}

  // Part `held` is sent only once `after` other parts were answered (or a
  // generous wait ran out, so that a fault shows as a failure, not a hang).
  void Hold(int held, int after) {
    held_ = held;
    after_ = after;
  }
  // Called with the part number each time a part request got its answer.
  void OnAnswered(std::function<void(int)> f) { on_answered_ = std::move(f); }

  int max_in_flight() const {
    std::lock_guard<std::mutex> lock(mu_);
    return max_in_flight_;
  }

  // The body of the last finishing request.
  std::string completion_body() const {
    std::lock_guard<std::mutex> lock(mu_);
    return completion_body_;
  }

  Result<std::shared_ptr<HttpResponse>> RoundTrip(const HttpRequest& req) override {
    int part = PartNumberOf(req);
    if (part == 0) {
      if (req.method == "POST" && ParseQuery(req.url.raw_query()).Has("uploadId") && req.body) {
        auto body = ReadAll(req.body.get());
        // The store below must get the body from its start again.
        if (Seeker* s = AsSeeker(req.body.get())) {
          if (auto pos = s->Seek(0, SEEK_SET); !pos.ok()) return {nullptr, pos.err};
        }
        std::lock_guard<std::mutex> lock(mu_);
        completion_body_ = body.value;
      }
      return inner_->RoundTrip(req);
    }
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_, in_flight_);
      if (part == held_) {
        cv_.wait_for(lock, std::chrono::seconds(30), [&] { return answered_ >= after_; });
      }
    }
    auto res = inner_->RoundTrip(req);
    {
      std::lock_guard<std::mutex> lock(mu_);
      --in_flight_;
      ++answered_;
      cv_.notify_all();
    }
    if (on_answered_) on_answered_(part);
    return res;
  }

 private:
  std::shared_ptr<RoundTripper> inner_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int in_flight_ = 0;
  int max_in_flight_ = 0;
  int answered_ = 0;
  int held_ = 0;
  int after_ = 0;
  std::function<void(int)> on_answered_;
  std::string completion_body_;
};

}  // namespace shiftpost::kob::testing

#endif  // SHIFTPOST_TESTS_KOB_UPLOAD_STORE_H_
