// log-file through the built binary, with the host-agent simulator as the
// agent, inside a private mount namespace.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace shiftpost::e2e {
namespace {

using ::testing::HasSubstr;
using json = nlohmann::json;

std::vector<std::string> FollowArgs(const std::string& path, const std::string& uuid) {
  return {"log-file", "--filepath", path, "--stage", "upgrade", "--status", "begin", "--uuid", uuid};
}

class LogFileTest : public ::testing::Test {
 protected:
  std::string Shipped(const std::string& uuid) {
    return JoinedValues(EntriesFor(box_.Records(), uuid));
  }
  bool WaitForShipped(const std::string& uuid, const std::string& want) {
    return WaitUntil([&] { return Shipped(uuid) == want; });
  }

  Sandbox box_;
};

// The life of a followed log: it appears five seconds after the start,
// grows while the writer runs, holds a line still being written and one of
// several megabytes, and everything written before standard input closes
// is shipped.
TEST_F(LogFileTest, FollowsAFileThatAppearsLateAndGrows) {
  const std::string path = box_.Path("leapp-upgrade.log");
  box_.StartAgent();
  auto run = box_.StartShiftpost(FollowArgs(path, "grow"));
  run->Write("upstream output is not shipped\n");
  std::this_thread::sleep_for(std::chrono::seconds(5));

  WriteWholeFile(path, "one\r\n\ntwo\npart");
  ASSERT_TRUE(WaitForShipped("grow", "one\r\n\ntwo\n")) << Shipped("grow");

  const std::string big(3 << 20, 'B');
  WriteWholeFile(path, "ial\n" + big + "\n", std::ios::app);
  ASSERT_TRUE(WaitForShipped("grow", "one\r\n\ntwo\npartial\n" + big + "\n"));

  WriteWholeFile(path, "last line, no newline", std::ios::app);
  Outcome end = run->Wait();
  box_.StopAgent();

  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(Shipped("grow"), "one\r\n\ntwo\npartial\n" + big + "\nlast line, no newline\n");
  const std::string open_err = "Error open file: open " + path + ": No such file or directory\n";
  EXPECT_THAT(end.err, ::testing::StartsWith(open_err));
  EXPECT_EQ(end.err.size() % open_err.size(), 0u) << "only open failures: " << end.err;
  EXPECT_NE(end.err.find(open_err + open_err), std::string::npos) << "retried: " << end.err;
  for (const json& e : EntriesFor(box_.Records(), "grow")) {
    EXPECT_EQ(e["name"], "leapp-upgrade.log");
    EXPECT_EQ(e["tags"]["status"], "begin");
  }
}

TEST_F(LogFileTest, InputThatEndsAtOnceStillShipsTheWholeFile) {
  const std::string path = box_.Path("done.log");
  std::string content;
  for (int i = 0; i < 1234; ++i) content += "row " + std::to_string(i) + "\n";
  WriteWholeFile(path, content);
  box_.StartAgent();
  Outcome end = box_.RunShiftpost({"--log-row-size", "500", "log-file", "--filepath", path,
                                   "--stage", "s", "--status", "t", "--uuid", "once"});
  box_.StopAgent();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
  std::vector<json> entries = EntriesFor(box_.Records(), "once");
  ASSERT_EQ(entries.size(), 3u) << "500 + 500 + 234";
  EXPECT_EQ(JoinedValues(entries), content);
  EXPECT_EQ(entries[0]["name"], "done.log");
}

TEST_F(LogFileTest, SignalsDoNotEndTheRun) {
  const std::string path = box_.Path("signals.log");
  WriteWholeFile(path, "before\n");
  box_.StartAgent();
  auto run = box_.StartShiftpost(FollowArgs(path, "signals"));
  ASSERT_TRUE(WaitForShipped("signals", "before\n")) << run->Err();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTERM}) run->Signal(sig);
  WriteWholeFile(path, "after\n", std::ios::app);
  ASSERT_TRUE(WaitForShipped("signals", "before\nafter\n")) << "still following after the signals";
  EXPECT_TRUE(run->Running());
  Outcome end = run->Wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
}

TEST_F(LogFileTest, MissingFileWithoutAnAgent) {
  const std::string path = box_.Path("never.log");
  Outcome end = box_.RunShiftpost(FollowArgs(path, "missing"));
  EXPECT_EQ(end.status, 0);
  EXPECT_THAT(end.err, HasSubstr("Error open file: open " + path + ": No such file or directory\n"));
  EXPECT_THAT(end.err, ::testing::Not(HasSubstr("run err")));
  EXPECT_THAT(end.err, ::testing::Not(HasSubstr("push log error")));
}

TEST_F(LogFileTest, DebugLogTellsWhatTheFollowerDid) {
  const std::string path = box_.Path("debug.log");
  WriteWholeFile(path, "x\n");
  box_.StartAgent();
  Outcome end = box_.RunShiftpost({"--debug", "log-file", "--filepath", path, "--stage", "s",
                                   "--status", "t", "--uuid", "debug"});
  // The debug log lives in the sandbox's own /var/log/upgrade-lumo.
  Outcome log = box_.Run({"cat", "/var/log/upgrade-lumo/shiftpost.log"});
  box_.StopAgent();
  EXPECT_EQ(end.status, 0);
  EXPECT_THAT(log.out, HasSubstr(" : read file " + path + " success\n"));
  EXPECT_THAT(log.out, HasSubstr(" : pipe exit, read file " + path + "\n"));
  EXPECT_THAT(log.out, HasSubstr(" : agentPushLog: "));
  EXPECT_THAT(log.out, HasSubstr(" : read file done:" + path + "\n"));
}

}  // namespace
}  // namespace shiftpost::e2e
