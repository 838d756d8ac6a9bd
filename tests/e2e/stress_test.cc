// Many pipe-stdin processes writing into one host-agent region at once,
// through the built binary and the host-agent simulator in one sandbox.
//
// What must hold under load: every record a process reports as pushed
// arrives once, intact and in order; every record it reports as refused is
// absent; the region's layout is never broken (the simulator checks the
// used-size word and the record chain under the semaphore on every drain
// and prints an error line when they disagree); and each process ends when
// its input ends, also while the region is full.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <re2/re2.h>

#include "fault_util.h"
#include "testutil.h"

namespace shiftpost::e2e {
namespace {

constexpr int kRegionSize = 10485760;
const char kPushError[] = "push log error:failed to push: -1\n\n";

// Line `seq` of writer `writer`: names both, so a record delivered to the
// wrong place or twice is caught, and varies in length and content.
std::string StressLine(int writer, int seq) {
  std::mt19937 rng(static_cast<uint32_t>(writer * 1000003 + seq));
  std::string line = "w" + std::to_string(writer) + " n" + std::to_string(seq) + " ";
  size_t extra = rng() % 300;
  for (size_t i = 0; i < extra; ++i) line += static_cast<char>('!' + rng() % 94);
  return line;
}

// `n` bytes deflate cannot shrink, with no line end or carriage return in
// them (a trailing carriage return would be cut off by the line reader).
std::string Incompressible(std::mt19937* rng, size_t n) {
  std::string out(n, ' ');
  for (char& c : out) {
    do {
      c = static_cast<char>((*rng)());
    } while (c == '\n' || c == '\r');
  }
  return out;
}

// The outcome the region writer reported for each push, in push order (so
// element k belongs to the record with seq k + 1): true for an append.
// Also checks every success line against the region's bounds.
std::vector<bool> PushOutcomes(const std::string& out) {
  static const RE2 kAppended(
      "push data succeed, used_size=(-?[0-9]+), json data size=(-?[0-9]+), item size=(-?[0-9]+)");
  std::vector<bool> outcomes;
  std::istringstream in(out);
  std::string line;
  long used = 0, len = 0, item = 0;
  while (std::getline(in, line)) {
    if (line == "push data success") {
      outcomes.push_back(true);
    } else if (line.starts_with("push data failed, return =")) {
      EXPECT_EQ(line, "push data failed, return = -4");
      outcomes.push_back(false);
    } else if (RE2::FullMatch(line, kAppended, &used, &len, &item)) {
      EXPECT_EQ(item, len + 5) << line;
      // The word after an append covers the word itself and the new record
      // and stays inside the region.
      EXPECT_GE(used - item, 4) << line;
      EXPECT_LT(used, kRegionSize) << line;
    }
  }
  return outcomes;
}

// The simulator's own complaints about the region's layout or a record.
std::vector<json> Complaints(const std::vector<json>& records) {
  std::vector<json> out;
  for (const json& r : records) {
    if (r.contains("error")) out.push_back(r);
  }
  return out;
}

std::vector<std::string> WriterArgs(int writer, const std::string& rows) {
  return {"--log-row-size", rows,     "pipe-stdin",
          "--stage",        "stress", "--status",
          "running",        "--uuid", "w" + std::to_string(writer)};
}

class StressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Outcome seeded = SeedHostAddress(box_, "10.1.2.3");
    ASSERT_EQ(seeded.status, 0) << seeded.err;
  }

  // Starts one writer per element of `inputs`, feeds each its input from a
  // thread of its own, and waits for all of them to end.
  std::vector<Outcome> RunWriters(const std::vector<std::string>& inputs, const std::string& rows) {
    // Writers run below the simulator's priority: eight of them on a
    // machine with few cores can otherwise starve the one draining process
    // (a sanitized build does), and a region filled by a starved drain is
    // the slow-drain case, not a lost record.
    std::vector<std::unique_ptr<Process>> procs;
    for (size_t w = 0; w < inputs.size(); ++w) {
      std::vector<std::string> argv = {"nice", "-n", "10", ShiftpostBinary()};
      for (std::string& a : WriterArgs(static_cast<int>(w), rows)) argv.push_back(std::move(a));
      procs.push_back(box_.Start(argv));
    }
    std::vector<std::thread> feeders;
    for (size_t w = 0; w < inputs.size(); ++w) {
      feeders.emplace_back([&, w] {
        EXPECT_TRUE(procs[w]->Write(inputs[w])) << "writer " << w << " stopped reading";
        procs[w]->CloseStdin();
      });
    }
    for (std::thread& t : feeders) t.join();
    // Each run must end once its input has ended; one that does not is
    // stuck, whatever the machine's speed.
    for (size_t w = 0; w < procs.size(); ++w) {
      EXPECT_TRUE(WaitUntil([&] { return !procs[w]->Running(); })) << "writer " << w << " did not end";
    }
    std::vector<Outcome> outcomes;
    for (auto& p : procs) outcomes.push_back(p->Wait());
    return outcomes;
  }

  Sandbox box_;
};

TEST_F(StressTest, EightWritersIntoOneRegionLoseNothing) {
  constexpr int kWriters = 8, kRecords = 10000;
  box_.StartAgent({"--interval-ms", "20"});
  std::vector<std::string> inputs(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 1; n <= kRecords; ++n) inputs[w] += StressLine(w, n) + "\n";
  }

  // One line per batch, so every line is a record of its own.
  std::vector<Outcome> runs = RunWriters(inputs, "1");
  box_.StopAgent();

  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    EXPECT_EQ(runs[w].status, 0);
    EXPECT_EQ(runs[w].err, "");
    std::vector<bool> pushed = PushOutcomes(runs[w].out);
    EXPECT_EQ(std::count(pushed.begin(), pushed.end(), true), kRecords);
  }
  std::vector<json> records = box_.Records();
  EXPECT_THAT(Complaints(records), ::testing::IsEmpty());
  EXPECT_EQ(records.size(), static_cast<size_t>(kWriters * kRecords));
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    std::vector<json> entries = EntriesFor(records, "w" + std::to_string(w));
    ASSERT_EQ(entries.size(), static_cast<size_t>(kRecords));
    // The region keeps each writer's order: drained order is seq order.
    int mismatches = 0;
    for (int n = 1; n <= kRecords; ++n) {
      const json& e = entries[n - 1];
      if (e["seq"] != n || e["value"] != StressLine(w, n) + "\n") {
        if (++mismatches <= 3) ADD_FAILURE() << "record " << n << ": " << e.dump();
      }
    }
    EXPECT_EQ(mismatches, 0);
  }
}

// A simulator that drains every three seconds, longer than a writer waits
// for room in a full region, while four writers push far more than the
// region holds: refused records are reported and never show up, reported
// ones show up intact, and every writer ends with its input.
TEST_F(StressTest, SlowDrainReportsFullRegionAndStaysIntact) {
  constexpr int kWriters = 4, kRecords = 160;
  constexpr size_t kLineBytes = 64000;  // one line per record, about 64 KB compressed
  box_.StartAgent({"--interval-ms", "3000"});
  std::mt19937 rng(99);
  std::vector<std::vector<std::string>> lines(kWriters);
  std::vector<std::string> inputs(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 1; n <= kRecords; ++n) {
      lines[w].push_back("w" + std::to_string(w) + " n" + std::to_string(n) + " " + Incompressible(&rng, kLineBytes) +
                         "\n");
      inputs[w] += lines[w].back();
    }
  }

  std::vector<Outcome> runs = RunWriters(inputs, "1");
  box_.StopAgent();
  std::vector<json> records = box_.Records();
  EXPECT_THAT(Complaints(records), ::testing::IsEmpty());

  size_t refused_total = 0, appended_total = 0;
  for (int w = 0; w < kWriters; ++w) {
    SCOPED_TRACE("writer " + std::to_string(w));
    EXPECT_EQ(runs[w].status, 0);
    EXPECT_THAT(runs[w].err, ::testing::Not(HasSubstr("run err")));
    std::vector<bool> pushed = PushOutcomes(runs[w].out);
    ASSERT_EQ(pushed.size(), static_cast<size_t>(kRecords));
    size_t refused = static_cast<size_t>(std::count(pushed.begin(), pushed.end(), false));
    refused_total += refused;
    appended_total += kRecords - refused;
    // Each refusal is told once on each stream, with the region's limit.
    size_t limit_lines = 0;
    for (size_t at = 0;
         (at = runs[w].out.find("Failed to push data, mem used limit [10485760]\n", at)) != std::string::npos; ++at) {
      ++limit_lines;
    }
    EXPECT_EQ(limit_lines, refused);
    std::string want_err;
    for (size_t i = 0; i < refused; ++i) want_err += kPushError;
    EXPECT_EQ(runs[w].err, want_err);

    // Exactly the appended records arrived, each once, in order, intact.
    std::vector<json> entries = EntriesFor(records, "w" + std::to_string(w));
    std::vector<int> want_seqs, got_seqs;
    for (int n = 1; n <= kRecords; ++n) {
      if (pushed[n - 1]) want_seqs.push_back(n);
    }
    for (const json& e : entries) got_seqs.push_back(e["seq"]);
    EXPECT_EQ(got_seqs, want_seqs);
    for (const json& e : entries) {
      int seq = e["seq"];
      if (seq < 1 || seq > kRecords) continue;
      // The lines are not text, so the simulator gives them in Base64 only.
      EXPECT_EQ(Base64Decode(e["value_b64"]), lines[w][seq - 1]) << "record " << seq;
    }
  }
  // The fixture must really have overfilled the region and still got some
  // records through.
  EXPECT_GT(refused_total, 0u);
  EXPECT_GT(appended_total, 0u);
}

}  // namespace
}  // namespace shiftpost::e2e
