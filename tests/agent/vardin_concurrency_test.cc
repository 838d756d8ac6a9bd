// Many writers in several processes and threads against the simulator
// draining at the same time: every record must arrive once and intact.
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/ipc/vardin_ipc.h"
#include "agent_test_util.h"

namespace shiftpost::agent {
namespace {

using testing::Base64Decode;
using testing::RunInChild;
using testing::Simulator;

// A payload that names its writer and whose length varies with it, so a
// torn, shifted or duplicated record shows up as a mismatch.
std::string Payload(int proc, int thread, int i) {
  std::string tag = "p" + std::to_string(proc) + "t" + std::to_string(thread) + "i" + std::to_string(i) + ":";
  size_t len = tag.size() + static_cast<size_t>((proc * 7919 + thread * 104729 + i * 31) % 1500);
  std::string s = tag;
  while (s.size() < len) s += static_cast<char>('a' + s.size() % 26);
  return s;
}

TEST(RegionConcurrencyTest, ConcurrentWritersAndDrainLoseNothing) {
  constexpr int kProcs = 4, kThreads = 3, kPushes = 300;
  Simulator sim({"--interval-ms", "2"});

  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = fork();
    if (pid == 0) {
      std::freopen("/dev/null", "w", stdout);
      std::atomic<int> failures{0};
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          for (int i = 0; i < kPushes; ++i) {
            std::string s = Payload(p, t, i);
            if (PushVardinData(sim.sem_name().c_str(), sim.shm_name().c_str(), s.data(),
                               static_cast<int32_t>(s.size())) != 0)
              ++failures;
          }
        });
      }
      for (auto& th : threads) th.join();
      std::fflush(stdout);
      _exit(failures == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a push was refused";
  }

  std::multiset<std::string> got;
  for (const auto& line : sim.Stop()) {
    ASSERT_TRUE(line.contains("payload_b64")) << line.dump();
    std::string payload = Base64Decode(line["payload_b64"]);
    EXPECT_EQ(line["record_len"], payload.size());
    got.insert(payload);
  }
  std::multiset<std::string> want;
  for (int p = 0; p < kProcs; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kPushes; ++i) want.insert(Payload(p, t, i));
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want) << "records lost, duplicated or damaged";
}

}  // namespace
}  // namespace shiftpost::agent
