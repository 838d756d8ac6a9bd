// log-file through the built binary, with the host-agent simulator as the
// agent, inside a private mount namespace.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace shiftpost::e2e {
namespace {

std::vector<std::string> FollowArgs(const std::string& path, const std::string& uuid) {
  return {"log-file", "--filepath", path, "--stage", "upgrade", "--status", "begin", "--uuid", uuid};
}

class LogFileTest : public ::testing::Test {
 protected:
  std::string Shipped(const std::string& uuid) { return JoinedValues(EntriesFor(box_.Records(), uuid)); }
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

  WriteFile(path, "one\r\n\ntwo\npart");
  ASSERT_TRUE(WaitForShipped("grow", "one\r\n\ntwo\n")) << Shipped("grow");

  const std::string big(3 << 20, 'B');
  WriteFile(path, "ial\n" + big + "\n", std::ios::app);
  ASSERT_TRUE(WaitForShipped("grow", "one\r\n\ntwo\npartial\n" + big + "\n"));

  WriteFile(path, "last line, no newline", std::ios::app);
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
  WriteFile(path, content);
  box_.StartAgent();
  Outcome end = box_.RunShiftpost(
      {"--log-row-size", "500", "log-file", "--filepath", path, "--stage", "s", "--status", "t", "--uuid", "once"});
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
  WriteFile(path, "before\n");
  box_.StartAgent();
  auto run = box_.StartShiftpost(FollowArgs(path, "signals"));
  ASSERT_TRUE(WaitForShipped("signals", "before\n")) << run->Err();
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGTERM}) run->Signal(sig);
  WriteFile(path, "after\n", std::ios::app);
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
  WriteFile(path, "x\n");
  box_.StartAgent();
  Outcome end = box_.RunShiftpost(
      {"--debug", "log-file", "--filepath", path, "--stage", "s", "--status", "t", "--uuid", "debug"});
  // The debug log lives in the sandbox's own /var/log/upgrade-lumo.
  Outcome log = box_.Run({"cat", "/var/log/upgrade-lumo/shiftpost.log"});
  box_.StopAgent();
  EXPECT_EQ(end.status, 0);
  EXPECT_THAT(log.out, HasSubstr(" : read file " + path + " success\n"));
  EXPECT_THAT(log.out, HasSubstr(" : pipe exit, read file " + path + "\n"));
  EXPECT_THAT(log.out, HasSubstr(" : agentPushLog: "));
  EXPECT_THAT(log.out, HasSubstr(" : read file done:" + path + "\n"));
}

// `text` as shipped when cut into lines of at most 65,535 bytes.
std::string Pieces(const std::string& text) {
  std::string out;
  for (size_t at = 0; at < text.size(); at += 65535) out += text.substr(at, 65535) + "\n";
  return out;
}

// Sources that are not a plain growing log. Each is shipped exactly once, in
// lines the agent takes, and the run ends when its standard input ends.
TEST_F(LogFileTest, SourcesThatAreNotPlainLogs) {
  std::mt19937 rng(3);
  std::string no_newline(200000, ' ');
  for (char& c : no_newline) c = static_cast<char>('a' + rng() % 26);
  const std::string fifo = box_.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string grows = box_.Path("grows.log");
  WriteFile(grows, "first\n");

  struct Case {
    const char* uuid;
    std::string path;
    std::string want;
    std::function<void()> feed = [] {};  // after the start, before stdin ends
    std::string input = "";              // standard input, of no interest but its end
    std::string early = "";              // shipped before the input ends, if not `want`
  };
  const std::string version = ReadFile("/proc/version");
  const std::string osrelease = ReadFile("/proc/sys/kernel/osrelease");
  // clang-format off
  const Case cases[] = {
      // Reported size 0, content readable: read once, then followed.
      {"procfs", "/proc/version", version},
      {"procfs-2", "/proc/sys/kernel/osrelease", osrelease},
      // A file without line ends: the held tail goes out in pieces.
      {"no-newline", [&] {
         std::string path = box_.Path("flat.log");
         WriteFile(path, no_newline);
         return path;
       }(),
       Pieces(no_newline), [] {}, "",
       // The last piece is a line still being written until the run ends.
       Pieces(no_newline.substr(0, 3 * 65535))},
      // A FIFO opens without a writer; what a writer then sends is shipped.
      {"fifo", fifo, "through the fifo\n",
       [&] {
         int fd = -1;
         ASSERT_TRUE(WaitUntil([&] { return (fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) >= 0; }));
         ASSERT_EQ(write(fd, "through the fifo\n", 17), 17);
         close(fd);
       }},
      // Standard input holding lines longer than 65,535 bytes does not stop
      // the follower.
      {"long-input-line", grows, "first\nsecond\n",
       [&] { WriteFile(grows, "second\n", std::ios::app); },
       std::string(200000, 'x') + "\n" + std::string(70000, 'y')},
  };
  // clang-format on
  box_.StartAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    auto run = box_.StartShiftpost(FollowArgs(c.path, c.uuid));
    ASSERT_TRUE(run->Write(c.input));
    c.feed();
    EXPECT_TRUE(WaitForShipped(c.uuid, c.early.empty() ? c.want : c.early)) << Shipped(c.uuid);
    run->CloseStdin();
    ASSERT_TRUE(WaitUntil([&] { return !run->Running(); })) << "the run did not end";
    Outcome end = run->Wait();
    EXPECT_EQ(end.status, 0);
    EXPECT_EQ(end.err, "");
  }
  box_.StopAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(Shipped(c.uuid), c.want);
  }
}

// A record too large for the agent is split: a single line of hard-to-
// compress text is cut into pieces that fit, shipped in order. The refused
// attempts keep their sequence numbers.
TEST_F(LogFileTest, LineTooLargeForOneRecordIsCut) {
  std::mt19937 rng(5);
  std::string noise(1000000, ' ');
  for (char& c : noise) c = static_cast<char>(33 + rng() % 90);
  const std::string path = box_.Path("wide.log");
  WriteFile(path, "before\n" + noise + "\nafter\n");
  box_.StartAgent();
  Outcome end = box_.RunShiftpost(
      {"--log-row-size", "1", "log-file", "--filepath", path, "--stage", "s", "--status", "t", "--uuid", "wide"});
  box_.StopAgent();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
  EXPECT_THAT(end.out, HasSubstr("push data failed, return = -3\n"));
  std::vector<json> entries = EntriesFor(box_.Records(), "wide");
  EXPECT_EQ(JoinedValues(entries), "before\n" + Pieces(noise) + "after\n");
  ASSERT_GE(entries.size(), 3u);
  uint64_t last = 0;
  for (const json& e : entries) {
    EXPECT_GT(e["seq"].get<uint64_t>(), last);
    last = e["seq"].get<uint64_t>();
  }
  EXPECT_GT(last, entries.size()) << "refused attempts leave gaps";
}

}  // namespace
}  // namespace shiftpost::e2e
