/*
 * Tests logWorker's two ways of sending, agentPushLog for a batch of lines and pushFile for a
 * whole file, against a FakeAgent that records each push. Every call sends one push named
 * "shiftpost" at version v1.0.11, with a single entry. The entry carries the six tags built from
 * NewLogWorker's arguments, plus "execution" when that argument is set. seq counts every push
 * attempt, including failed ones, while empty batches and unreadable files leave it unchanged.
 */
#include "logship/worker.h"

#include <gtest/gtest.h>

#include <string>

#include "fake_agent.h"
#include "test_env.h"

namespace shiftpost::logship {
namespace {

using testing::DebugLogCapture;
using testing::FakeAgent;
using testing::TempDir;

const std::map<std::string, std::string> kSixTags = {
    {"shiftpost_ver", "v1.0.11"}, {"uuid", "u-1"}, {"status", "begin"},
    {"stage", "upgrade"},         {"step", "3"},   {"cost_time", "12"},
};

logWorker WorkerFor(FakeAgent* agent, std::string logname, std::string execution) {
  // The arguments are the log name, stage, status, uuid, step, cost time and execution, matching
  // kSixTags.
  logWorker w = NewLogWorker(std::move(logname), "upgrade", "begin", "u-1", "3", "12", std::move(execution));
  w.push = agent->Func();
  return w;
}

// Copying into a std::map makes the comparison independent of tag order.
std::map<std::string, std::string> TagsOf(const velt::corvane::agent::LogEntry& e) {
  return {e.tags().begin(), e.tags().end()};
}

TEST(AgentPushLogTest, BuildsOneEntryPerBatchWithTheRunsLabels) {
  struct Case {
    const char* name;
    std::string logname;
    std::string execution;
    std::string want_name;
    bool want_execution_tag;
  };
  const Case cases[] = {
      {"no log name falls back to the stage", "", "", "upgrade", false},
      {"a log name is kept", "leapp.log", "", "leapp.log", false},
      {"a log name equal to the stage is kept", "upgrade", "", "upgrade", false},
      {"execution adds a seventh tag", "x", "auto", "x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAgent agent;
    logWorker w = WorkerFor(&agent, c.logname, c.execution);
    // Two batches give entries with seq 1 and 2.
    ASSERT_TRUE(w.agentPushLog("a\nb\n").ok());
    ASSERT_TRUE(w.agentPushLog("c\n").ok());

    auto pushes = agent.pushes();
    ASSERT_EQ(pushes.size(), 2u);
    for (std::size_t i = 0; i < pushes.size(); ++i) {
      const testing::Push& p = pushes[i];
      EXPECT_EQ(p.name, "shiftpost");
      EXPECT_EQ(p.version, "v1.0.11");
      EXPECT_EQ(p.secret, "");
      EXPECT_TRUE(p.attr.empty()) << "every push gets a fresh attribute map";
      ASSERT_EQ(p.entries.size(), 1u);
      const auto& e = p.entries[0];
      EXPECT_EQ(e.seq(), i + 1);
      EXPECT_EQ(e.name(), c.want_name);
      // ts_ns stays below 10^9, so only the sub-second part of the clock is sent.
      EXPECT_LT(e.ts_ns(), 1000000000u) << "only the sub-second part of the clock";
      auto want_tags = kSixTags;
      if (c.want_execution_tag) want_tags["execution"] = c.execution;
      EXPECT_EQ(TagsOf(e), want_tags);
    }
    EXPECT_EQ(pushes[0].entries[0].value(), "a\nb\n");
    EXPECT_EQ(pushes[1].entries[0].value(), "c\n");
    // An empty log name is replaced by the stage in the worker itself.
    EXPECT_EQ(w.logname, c.want_name) << "the fallback name sticks for later batches";
  }
}

TEST(AgentPushLogTest, EmptyTagValuesAreStillSent) {
  FakeAgent agent;
  logWorker w = NewLogWorker("", "", "", "", "", "", "");
  w.push = agent.Func();
  ASSERT_TRUE(w.agentPushLog("x\n").ok());
  auto tags = TagsOf(agent.pushes()[0].entries[0]);
  // An empty execution adds no tag, while the other five empty values are still sent.
  EXPECT_EQ(tags.size(), 6u);
  EXPECT_EQ(tags["shiftpost_ver"], "v1.0.11");
  for (const char* key : {"uuid", "status", "stage", "step", "cost_time"}) {
    ASSERT_TRUE(tags.count(key)) << key;
    EXPECT_EQ(tags[key], "") << key;
  }
}

// An empty batch sends nothing and does not advance seq.
TEST(AgentPushLogTest, EmptyBatchPushesNothingAndKeepsSeq) {
  FakeAgent agent;
  logWorker w = WorkerFor(&agent, "n", "");
  EXPECT_TRUE(w.agentPushLog("").ok());
  EXPECT_TRUE(agent.pushes().empty());
  EXPECT_EQ(w.seq, 0u);
  EXPECT_EQ(w.logname, "n");
}

TEST(AgentPushLogTest, FailedPushIsReportedAndStillCounted) {
  TempDir dir;
  DebugLogCapture debug(dir);
  FakeAgent agent;
  // The second push returns -1, and the first and third succeed.
  agent.SetResults({0, -1, 0});
  logWorker w = WorkerFor(&agent, "n", "");

  EXPECT_TRUE(w.agentPushLog("1\n").ok());
  Error err = w.agentPushLog("2\n");
  // The message ends with its own newline.
  EXPECT_EQ(err.message(), "failed to push: -1\n");
  EXPECT_TRUE(w.agentPushLog("3\n").ok());

  auto pushes = agent.pushes();
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[2].entries[0].seq(), 3u) << "the failed record leaves a gap in seq";

  // One entry line per push, and the error with its own "\n", which leaves
  // an empty line behind it.
  auto lines = debug.Messages();
  // The five lines are an entry for push 1, an entry for push 2, the error, the empty line left by
  // the error's newline, and an entry for push 3.
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[0].rfind("agentPushLog: ", 0), 0u);
  EXPECT_NE(lines[0].find("seq: 1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("value: \"1\\n\""), std::string::npos) << lines[0];
  EXPECT_EQ(lines[2], "agentPushLog: failed to push: -1");
  EXPECT_EQ(lines[3], "");
  EXPECT_NE(lines[4].find("seq: 3"), std::string::npos) << lines[4];
}

class PushFileTest : public ::testing::Test {
 protected:
  TempDir dir_;
  FakeAgent agent_;

  logWorker Worker(std::string execution = "") {
    logWorker w = NewLogWorker("", "precheck", "", "u-1", "2", "7", std::move(execution));
    w.push = agent_.Func();
    return w;
  }
};

TEST_F(PushFileTest, SendsTheWholeFileAsOneUntimedEntry) {
  struct Case {
    const char* name;
    std::string content;
    std::string execution;
  };
  const Case cases[] = {
      {"text", "{\"a\": 1}\nlast line without newline", ""},
      {"empty file is still pushed", "", ""},
      {"binary bytes", std::string("\0\x01\xff\n\r", 5), ""},
      {"execution tag", "x", "manual"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh agent per case keeps each case's push count at one.
    FakeAgent agent;
    std::string path = dir_.File("summary.json");
    testing::WriteFile(path, c.content);
    logWorker w = NewLogWorker("", "precheck", "", "u-1", "2", "7", c.execution);
    w.push = agent.Func();

    ASSERT_TRUE(w.pushFile(path).ok());

    auto pushes = agent.pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].name, "shiftpost");
    EXPECT_EQ(pushes[0].version, "v1.0.11");
    EXPECT_TRUE(pushes[0].attr.empty());
    ASSERT_EQ(pushes[0].entries.size(), 1u);
    const auto& e = pushes[0].entries[0];
    // A file entry has a zero time stamp, unlike a batch entry.
    EXPECT_EQ(e.ts_ns(), 0u);
    EXPECT_EQ(e.seq(), 1u);
    EXPECT_EQ(e.name(), "summary.json");
    EXPECT_EQ(e.value(), c.content);
    std::map<std::string, std::string> want = {
        {"shiftpost_ver", "v1.0.11"}, {"uuid", "u-1"}, {"status", ""},
        {"stage", "precheck"},        {"step", "2"},   {"cost_time", "7"},
    };
    if (!c.execution.empty()) want["execution"] = c.execution;
    EXPECT_EQ(TagsOf(e), want);
  }
}

TEST_F(PushFileTest, UnreadableFileReturnsTheReadErrorAndPushesNothing) {
  struct Case {
    const char* name;
    std::string path;
    std::string want;
  };
  // clang-format off
  const Case cases[] = {
      {"missing", dir_.File("nope.json"),
       "open " + dir_.File("nope.json") + ": No such file or directory"},
      {"directory", dir_.path(), "read " + dir_.path() + ": Is a directory"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logWorker w = Worker();
    Error err = w.pushFile(c.path);
    EXPECT_EQ(err.message(), c.want);
    // A read failure happens before any push, so seq stays 0.
    EXPECT_EQ(w.seq, 0u);
  }
  EXPECT_TRUE(agent_.pushes().empty());
}

TEST_F(PushFileTest, RefusedPushAndNoDebugLines) {
  DebugLogCapture debug(dir_);
  agent_.SetResults({-1});
  std::string path = dir_.File("report.txt");
  testing::WriteFile(path, "r\n");
  logWorker w = Worker();
  // A refused push still counts as one push, and pushFile writes nothing to the debug log, unlike
  // agentPushLog.
  EXPECT_EQ(w.pushFile(path).message(), "failed to push: -1\n");
  EXPECT_EQ(agent_.pushes().size(), 1u);
  EXPECT_TRUE(debug.Messages().empty());
}

TEST_F(PushFileTest, NameFollowsTheLastPathElement) {
  testing::WriteFile(dir_.File("a.log"), "x");
  logWorker w = Worker();
  // The redundant "//." does not change the entry name, which is the path's last element.
  ASSERT_TRUE(w.pushFile(dir_.path() + "//./a.log").ok());
  EXPECT_EQ(agent_.pushes()[0].entries[0].name(), "a.log");
}

}  // namespace
}  // namespace shiftpost::logship
