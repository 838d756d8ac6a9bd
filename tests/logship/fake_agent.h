// A stand-in for the host agent in unit tests: records every push, answers
// with a scripted code, and lets a test wait for a given number of pushes.
#ifndef SHIFTPOST_TESTS_LOGSHIP_FAKE_AGENT_H_
#define SHIFTPOST_TESTS_LOGSHIP_FAKE_AGENT_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/logs.pb.h"
#include "logship/worker.h"

namespace shiftpost::testing {

struct Push {
  std::string name, version, secret;
  std::map<std::string, std::string> attr;  // as handed in, before any change
  std::vector<velt::corvane::agent::LogEntry> entries;
  int result = 0;
};

class FakeAgent {
 public:
  // Codes to answer, one per push in order; 0 once they run out.
  void SetResults(std::vector<int> results) {
    std::lock_guard<std::mutex> lock(mu_);
    results_ = std::move(results);
  }

  logship::PushFunc Func() {
    return
        [this](const std::string& name, const std::string& version, const std::string& secret,
               std::map<std::string, std::string>* attr, const std::vector<velt::corvane::agent::LogEntry>& entries) {
          std::lock_guard<std::mutex> lock(mu_);
          Push p{name, version, secret, *attr, entries, 0};
          if (pushes_.size() < results_.size()) p.result = results_[pushes_.size()];
          (*attr)["ip"] = "127.0.0.1";  // what the real push does to the map
          pushes_.push_back(p);
          cv_.notify_all();
          return p.result;
        };
  }

  // Waits until at least `n` pushes happened; false if they did not come
  // within a generous bound (the test then fails instead of hanging).
  bool WaitFor(std::size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return pushes_.size() >= n; });
  }

  // Waits until the values received so far, joined, equal `want`; false if
  // they did not within a generous bound.
  bool WaitForText(const std::string& want) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return JoinedLocked() == want; });
  }

  std::string Joined() {
    std::lock_guard<std::mutex> lock(mu_);
    return JoinedLocked();
  }

  std::vector<Push> pushes() {
    std::lock_guard<std::mutex> lock(mu_);
    return pushes_;
  }

  // The value of every entry received, in order.
  std::vector<std::string> Values() {
    std::vector<std::string> out;
    for (const Push& p : pushes()) {
      for (const auto& e : p.entries) out.push_back(e.value());
    }
    return out;
  }

 private:
  std::string JoinedLocked() const {
    std::string out;
    for (const Push& p : pushes_) {
      for (const auto& e : p.entries) out += e.value();
    }
    return out;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int> results_;
  std::vector<Push> pushes_;
};

// Number of lines in a batch.
inline std::size_t LineCount(const std::string& batch) {
  std::size_t n = 0;
  for (char c : batch) n += c == '\n';
  return n;
}

}  // namespace shiftpost::testing

#endif  // SHIFTPOST_TESTS_LOGSHIP_FAKE_AGENT_H_
