// pipe-stdin through the built binary, with the host-agent simulator as the
// agent, inside a private mount namespace.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testutil.h"

namespace shiftpost::e2e {
namespace {

std::string Lines(int n, const std::string& prefix = "line") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += prefix + " " + std::to_string(i) + "\n";
  return out;
}

std::vector<size_t> LineCounts(const std::vector<json>& entries) {
  std::vector<size_t> out;
  for (const json& e : entries) {
    std::string v = e.at("value");
    out.push_back(static_cast<size_t>(std::count(v.begin(), v.end(), '\n')));
  }
  return out;
}

// Text that deflate cannot shrink much: `n` characters from a 64-letter
// alphabet.
std::string Noise(std::mt19937* rng, size_t n) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out(n, ' ');
  for (char& c : out) c = kAlphabet[(*rng)() % 64];
  return out;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
  return n;
}

const char kPushError[] = "push log error:failed to push: -1\n\n";

std::vector<std::string> PipeArgs(const std::string& uuid, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"pipe-stdin", "--stage", "upgrade", "--status", "begin", "--uuid", uuid};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

class PipeStdinTest : public ::testing::Test {
 protected:
  Sandbox box_;
};

TEST_F(PipeStdinTest, BatchesFollowTheRowSize) {
  struct Case {
    const char* uuid;
    std::vector<std::string> global;  // before the command name
    int lines;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"default", {}, 250, {100, 100, 50}},
      {"rows-100", {"--log-row-size", "100"}, 250, {100, 100, 50}},
      {"rows-1", {"--log-row-size", "1"}, 3, {1, 1, 1}},
      {"rows-50", {"--log-row-size=50"}, 120, {50, 50, 20}},
      {"rows-0", {"--log-row-size", "0"}, 250, {100, 100, 50}},
      {"rows-negative", {"--log-row-size=-7"}, 250, {100, 100, 50}},
      {"rows-million", {"--log-row-size", "1000000"}, 250, {100, 100, 50}},
      {"rows-999999", {"--log-row-size", "999999"}, 250, {250}},
      {"empty-input", {}, 0, {}},
  };
  box_.StartAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    std::vector<std::string> args = c.global;
    for (const std::string& a : PipeArgs(c.uuid)) args.push_back(a);
    Outcome run = box_.RunShiftpost(args, Lines(c.lines));
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
  box_.StopAgent();
  std::vector<json> records = box_.Records();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    std::vector<json> entries = EntriesFor(records, c.uuid);
    EXPECT_EQ(LineCounts(entries), c.want);
    EXPECT_EQ(JoinedValues(entries), Lines(c.lines));
    for (size_t i = 0; i < entries.size(); ++i) {
      EXPECT_EQ(entries[i]["seq"], i + 1);
      EXPECT_EQ(entries[i]["name"], "upgrade") << "no --logname: named after the stage";
      EXPECT_EQ(entries[i]["has_ts_ns"], true);
      EXPECT_LT(entries[i]["ts_ns"].get<uint64_t>(), 1000000000u);
    }
  }
}

TEST_F(PipeStdinTest, EntriesCarryTheRunsLabels) {
  box_.StartAgent();
  Outcome plain =
      box_.RunShiftpost(PipeArgs("plain", {"--logname", "upgrade", "--step", "4", "--cost_time", "31"}), "x\n");
  Outcome exec = box_.RunShiftpost(
      {"--execution", "auto", "pipe-stdin", "--stage=pre", "--status=end", "--uuid=exec", "--logname=leapp"}, "y\n");
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(exec.status, 0);
  box_.StopAgent();
  std::vector<json> records = box_.Records();
  ASSERT_EQ(records.size(), 2u);
  for (const json& r : records) {
    const json& env = r.at("envelope");
    EXPECT_EQ(env["name"], "shiftpost");
    EXPECT_EQ(env["version"], "v1.0.11");
    EXPECT_EQ(env["data_type"], 3);
    EXPECT_FALSE(r.contains("error")) << r.dump();
  }
  std::vector<json> p = EntriesFor(records, "plain");
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["name"], "upgrade");
  EXPECT_EQ(p[0]["tags"], json({{"shiftpost_ver", "v1.0.11"},
                                {"uuid", "plain"},
                                {"status", "begin"},
                                {"stage", "upgrade"},
                                {"step", "4"},
                                {"cost_time", "31"}}));
  std::vector<json> e = EntriesFor(records, "exec");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0]["name"], "leapp");
  EXPECT_EQ(e[0]["tags"], json({{"shiftpost_ver", "v1.0.11"},
                                {"uuid", "exec"},
                                {"status", "end"},
                                {"stage", "pre"},
                                {"step", ""},
                                {"cost_time", ""},
                                {"execution", "auto"}}));
}

TEST_F(PipeStdinTest, LineRules) {
  const std::string max(65535, 'm');
  std::string huge;
  for (int i = 0; i < 200000; ++i) huge.push_back(static_cast<char>('a' + i % 26));
  std::string huge_pieces;
  for (size_t at = 0; at < huge.size(); at += 65535) huge_pieces += huge.substr(at, 65535) + "\n";
  struct Case {
    const char* uuid;
    std::string input;
    std::string want;
  };
  // Longer lines are shipped whole, in pieces of at most 65,535 bytes each
  // shipped as a line, and the reading goes on to the end of the input.
  const Case cases[] = {
      {"crlf", "a\r\n\n\r\nb", "a\nb\n"},
      {"longest", "first\n" + max + "\nlast", "first\n" + max + "\nlast\n"},
      {"one-too-long", "first\nsecond\n" + std::string(65536, 'o') + "\nnext\n",
       "first\nsecond\n" + std::string(65535, 'o') + "\no\nnext\n"},
      {"many-pieces", "first\n" + huge + "\r\nnext\n" + huge, "first\n" + huge_pieces + "next\n" + huge_pieces},
  };
  box_.StartAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    Outcome run = box_.RunShiftpost(PipeArgs(c.uuid), c.input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
  }
  box_.StopAgent();
  std::vector<json> records = box_.Records();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(JoinedValues(EntriesFor(records, c.uuid)), c.want);
  }
}

// Interrupts and terminations do not end the run; the end of its input does.
TEST_F(PipeStdinTest, SignalsDoNotEndTheRun) {
  box_.StartAgent();
  auto run = box_.StartShiftpost(PipeArgs("signals"));
  run->Write("before\n");
  ASSERT_TRUE(WaitUntil([&] { return JoinedValues(EntriesFor(box_.Records(), "signals")) == "before\n"; }))
      << run->Err();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGINT}) run->Signal(sig);
  ASSERT_TRUE(run->Write("after\n"));
  ASSERT_TRUE(WaitUntil([&] { return JoinedValues(EntriesFor(box_.Records(), "signals")) == "before\nafter\n"; }))
      << "still shipping after the signals";
  EXPECT_TRUE(run->Running());
  Outcome end = run->Wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
}

TEST_F(PipeStdinTest, WithoutAnAgentEveryBatchIsReportedAndDropped) {
  Outcome run = box_.RunShiftpost({"--log-row-size", "2", "pipe-stdin", "--stage", "s", "--status", "t", "--uuid", "u"},
                                  "1\n2\n3\n");
  EXPECT_EQ(run.status, 0);
  // The region writer adds its own lines; the pusher reports each batch once.
  EXPECT_EQ(Count(run.err, kPushError), 2u) << run.err;
  EXPECT_EQ(Count(run.out, "push data failed, return ="), 2u) << run.out;
}

// A batch whose record is too large for the agent is split in halves, again
// while needed, and every line arrives in order. Each refused attempt keeps
// its sequence number, so the agent sees gaps where they were.
TEST_F(PipeStdinTest, TooLargeBatchIsSplit) {
  std::mt19937 rng(7);
  std::string big;
  for (int i = 0; i < 10; ++i) big += Noise(&rng, 60000) + "\n";
  std::string bigger;
  for (int i = 0; i < 40; ++i) bigger += Noise(&rng, 60000) + "\n";
  struct Case {
    const char* uuid;
    const char* rows;
    std::string input;
    size_t refused;
    std::vector<uint64_t> seqs;
    std::vector<size_t> lines;
  };
  // clang-format off
  const Case cases[] = {
      // 10 lines of 60,000 bytes: refused once (seq 2), then two halves.
      {"halves", "10", Lines(10, "small") + big + Lines(10, "after"), 1, {1, 3, 4, 5},
       {10, 5, 5, 10}},
      // 40 such lines: 40 -> 20 -> 10 -> 5 + 5, in order.
      {"quarters", "40", bigger, 7, {4, 5, 7, 8, 11, 12, 14, 15}, {5, 5, 5, 5, 5, 5, 5, 5}},
  };
  // clang-format on
  box_.StartAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    Outcome run = box_.RunShiftpost(
        {"--log-row-size", c.rows, "pipe-stdin", "--stage", "s", "--status", "t", "--uuid", c.uuid}, c.input);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(Count(run.out, "push data failed, return = -3\n"), c.refused) << run.out;
  }
  box_.StopAgent();
  std::vector<json> records = box_.Records();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    std::vector<json> entries = EntriesFor(records, c.uuid);
    EXPECT_EQ(JoinedValues(entries), c.input);
    std::vector<uint64_t> seqs;
    for (const json& e : entries) seqs.push_back(e["seq"]);
    EXPECT_EQ(seqs, c.seqs);
    EXPECT_EQ(LineCounts(entries), c.lines);
  }
}

// An agent slow to drain: a batch that meets a full region waits for the
// drain and is shipped; nothing is lost.
TEST_F(PipeStdinTest, RegionFullForAMomentLosesNothing) {
  std::mt19937 rng(13);
  const int kBatches = 80;  // about 190 KB each once compressed; 10 MiB holds ~55
  box_.StartAgent({"--lazy-drain-ms", "1000"});
  auto run =
      box_.StartShiftpost({"--log-row-size", "10", "pipe-stdin", "--stage", "s", "--status", "t", "--uuid", "slow"});
  for (int i = 0; i < kBatches * 10; ++i) ASSERT_TRUE(run->Write(Noise(&rng, 25000) + "\n"));
  Outcome end = run->Wait();
  box_.StopAgent();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
  std::vector<json> entries = EntriesFor(box_.Records(), "slow");
  ASSERT_EQ(entries.size(), static_cast<size_t>(kBatches));
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]["seq"], i + 1);
}

// An agent that stops draining: once its region is full the batches are
// reported and dropped, and what did get in is intact and in order.
TEST_F(PipeStdinTest, FullRegionRefusesLaterBatches) {
  std::mt19937 rng(11);
  // About 190 KB each once compressed; 10 MiB holds ~55. Only the first
  // refused batch waits for a drain: were every one of the others to wait
  // too, the run would not end within the tests' patience.
  const int kBatches = 130;
  box_.StartAgent({"--no-drain"});
  auto run =
      box_.StartShiftpost({"--log-row-size", "10", "pipe-stdin", "--stage", "s", "--status", "t", "--uuid", "full"});
  for (int i = 0; i < kBatches * 10; ++i) ASSERT_TRUE(run->Write(Noise(&rng, 25000) + "\n"));
  run->CloseStdin();
  ASSERT_TRUE(WaitUntil([&] { return !run->Running(); })) << "the run did not end";
  Outcome end = run->Wait();
  box_.StopAgent();
  EXPECT_EQ(end.status, 0);

  std::vector<json> entries = EntriesFor(box_.Records(), "full");
  size_t failures = Count(end.err, kPushError);
  EXPECT_GT(failures, 0u);
  EXPECT_GT(entries.size(), 0u);
  EXPECT_EQ(entries.size() + failures, static_cast<size_t>(kBatches));
  for (size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(entries[i]["seq"], i + 1);
}

}  // namespace
}  // namespace shiftpost::e2e
