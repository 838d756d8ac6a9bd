// The local object store (tests/testing/local_store.h) for upload tests,
// with store clients signed for it and a suite fixture that shares one store
// among its tests; and a round-tripper that wraps the real one so that tests
// can hold part requests back and see how many were in flight at once.
#ifndef SHIFTPOST_TESTS_KOB_UPLOAD_STORE_H_
#define SHIFTPOST_TESTS_KOB_UPLOAD_STORE_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kob/auth.h"
#include "kob/client.h"
#include "kob/url.h"
#include "testing/data.h"
#include "testing/files.h"
#include "testing/local_store.h"

namespace shiftpost::kob::testing {

using json = nlohmann::json;
using shiftpost::testing::RandomBytes;
using shiftpost::testing::TempDir;
using shiftpost::testing::WriteFile;

// The local object store with clients signed for it.
class KobStore : public shiftpost::testing::LocalStore {
 public:
  // A client signed for this store, with the store client's defaults, over
  // `wrap` of the signing transport when given.
  std::unique_ptr<Client> NewClient(
      std::function<std::shared_ptr<RoundTripper>(std::shared_ptr<RoundTripper>)> wrap = nullptr) const {
    return NewClientAt(endpoint(), std::move(wrap));
  }
  static std::unique_ptr<Client> NewClientAt(
      const std::string& url,
      std::function<std::shared_ptr<RoundTripper>(std::shared_ptr<RoundTripper>)> wrap = nullptr) {
    BaseURL endpoints;
    endpoints.BucketURL = Url::Parse(url).value;
    std::shared_ptr<RoundTripper> transport = std::make_shared<AuthorizationTransport>(
        shiftpost::testing::kStoreSecretId, shiftpost::testing::kStoreSecretKey);
    if (wrap) transport = wrap(transport);
    return Client::NewClient(&endpoints, std::make_shared<HttpClient>(transport, std::chrono::seconds(100)));
  }

  // Store requests of the settled log with this method whose query matches
  // `has` (a substring; "" for any).
  std::vector<json> RequestsFor(const std::string& method, const std::string& has = "") const {
    std::vector<json> out;
    for (const json& e : SettledRequests()) {
      if (e["method"] == method && e["query"].get<std::string>().find(has) != std::string::npos) out.push_back(e);
    }
    return out;
  }
};

// A test suite with one local object store for all its tests, emptied
// before each test, and a client signed for it.
class StoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      store_ = new KobStore();
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
  static void TearDownTestSuite() {
    delete store_;
    store_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(store_, nullptr) << "the local object store did not start";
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
