// Input the upgrade tooling may hand over that is not tidy text, through the
// built binary and the host-agent simulator in a sandbox: binary and
// invalid UTF-8 bytes on standard input and in followed files, odd file
// names, a followed file truncated under the follower, and a host whose
// /proc and /sys files are missing or malformed.
//
// Bytes are compared through the simulator's Base64 fields, so nothing is
// lost to a text conversion on the way.
#include <fcntl.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_util.h"
#include "testutil.h"

namespace shiftpost::e2e {
namespace {

// U+FFFD, what an ill-formed byte sequence becomes in a string field.
const std::string kReplacement = "\xef\xbf\xbd";

// The payload bytes of `entries`, in the order drained.
std::string Values(const std::vector<json>& entries) {
  std::string out;
  for (const json& e : entries) out += Base64Decode(e.at("value_b64"));
  return out;
}

// Every byte value but the line end, in one line.
std::string AllBytesButNewline() {
  std::string out;
  for (int b = 0; b < 256; ++b) {
    if (b != '\n') out += static_cast<char>(b);
  }
  return out;
}

class BadInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Outcome seeded = SeedHostAddress(box_, "10.1.2.3");
    ASSERT_EQ(seeded.status, 0) << seeded.err;
    box_.StartAgent();
  }

  // Every record, once the simulator has drained everything; none may be
  // one it could not decode.
  std::vector<json> DrainAll() {
    box_.StopAgent();
    std::vector<json> records = box_.Records();
    for (const json& r : records) EXPECT_FALSE(r.contains("error")) << r.dump();
    return records;
  }
  std::vector<json> Delivered(const std::string& uuid) { return EntriesFor(DrainAll(), uuid); }

  Sandbox box_;
};

TEST_F(BadInputTest, BinaryAndInvalidUtf8OnStandardInputArriveByteExact) {
  const std::string all = AllBytesButNewline();
  // The line reader's rules stay as for text: a carriage return before the
  // line end goes with it, empty lines are dropped, a last line without
  // its end gets one.
  const std::string input = std::string("nul\0inside\n", 11) +
                            "\xff\xfe\xfd\n"
                            "broken pair \xc3\x28 and lone \x80 continuation\r\n"
                            "overlong \xc0\xaf and surrogate \xed\xa0\x80\n"
                            "\n"
                            "\r\n"
                            "carriage \r inside\n" +
                            all + "\n" + "last \xf0\x9f without end";
  const std::string want = std::string("nul\0inside\n", 11) +
                           "\xff\xfe\xfd\n"
                           "broken pair \xc3\x28 and lone \x80 continuation\n"
                           "overlong \xc0\xaf and surrogate \xed\xa0\x80\n"
                           "carriage \r inside\n" +
                           all + "\n" + "last \xf0\x9f without end\n";

  Outcome run = box_.RunShiftpost(
      {"pipe-stdin", "--stage", "s", "--status", "t", "--uuid", "bin", "--logname", "log \xff name"}, input);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::vector<json> entries = Delivered("bin");
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(Values(entries) == want) << ::testing::PrintToString(Values(entries));
  // The name is a text field: its bad byte is replaced, and the record
  // still parses on the agent's side.
  for (const json& e : entries) EXPECT_EQ(e.at("name"), "log " + kReplacement + " name");
}

TEST_F(BadInputTest, BinaryContentOfAFollowedFileArrivesByteExact) {
  const std::string path = box_.Path("app\xfe.log");
  // The follower ships lines as they are: empty lines and carriage returns
  // stay, and a last line without its end gets one when following stops.
  const std::string content = std::string("zero \0 byte\n", 12) + "\n" + "crlf line\r\n" + AllBytesButNewline() + "\n" +
                              "\xc3\x28\xa0\xa1\n" + "tail \xff";
  WriteFile(path, content);
  Outcome run =
      box_.RunShiftpost({"log-file", "--filepath", path, "--stage", "s", "--status", "t", "--uuid", "follow"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, "");
  std::vector<json> entries = Delivered("follow");
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(Values(entries) == content + "\n") << ::testing::PrintToString(Values(entries));
  for (const json& e : entries) EXPECT_EQ(e.at("name"), "app" + kReplacement + ".log");
}

TEST_F(BadInputTest, PushFileTakesAnyFileName) {
  struct Case {
    std::string name;        // last element of the path
    std::string entry_name;  // what the record is named
  };
  const Case cases[] = {
      {"with space.json", "with space.json"},
      {"new\nline.json", "new\nline.json"},
      {"bad\xff\xfe.json", "bad" + kReplacement + kReplacement + ".json"},
      {"caf\xc3\xa9.json", "caf\xc3\xa9.json"},
      {"-dash; semicolon.json", "-dash; semicolon.json"},
  };
  const std::string content = AllBytesButNewline() + "\n" + std::string(3, '\0');
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    std::string uuid = "file-" + std::to_string(++n);
    WriteFile(box_.Path(c.name), content);
    Outcome run = box_.RunShiftpost({"push-file", "--filepath", box_.Path(c.name), "--stage", "s", "--uuid", uuid});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, HasSubstr("push data success\n"));
  }
  std::vector<json> records = DrainAll();
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.name));
    std::vector<json> entries = EntriesFor(records, "file-" + std::to_string(++n));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].at("name"), c.entry_name);
    EXPECT_TRUE(Base64Decode(entries[0].at("value_b64")) == content);
  }
}

// A log rotated by copying and truncating in place: the follower starts
// again from the top of the file, so the lines written after the
// truncation are shipped and nothing is read from a stale offset.
TEST_F(BadInputTest, FollowedFileTruncatedWhileFollowed) {
  const std::string path = box_.Path("rotated.log");
  const std::string before = std::string(80, 'a') + "\n" + std::string(80, 'b') + "\n" + "third line\n";
  WriteFile(path, before);
  auto run = box_.StartShiftpost(
      {"--log-row-size", "1", "log-file", "--filepath", path, "--stage", "s", "--status", "t", "--uuid", "rot"});
  ASSERT_TRUE(WaitUntil([&] { return JoinedValues(EntriesFor(box_.Records(), "rot")) == before; }))
      << JoinedValues(EntriesFor(box_.Records(), "rot"));

  // Shorter than what was read, so the file never regrows past the old
  // offset in this test.
  WriteFile(path, "after one\n");
  ASSERT_TRUE(WaitUntil([&] { return JoinedValues(EntriesFor(box_.Records(), "rot")) == before + "after one\n"; }))
      << JoinedValues(EntriesFor(box_.Records(), "rot"));
  WriteFile(path, "after two\n", std::ios::app);
  Outcome end = run->Wait();
  EXPECT_EQ(end.status, 0);
  EXPECT_EQ(end.err, "");
  EXPECT_EQ(JoinedValues(Delivered("rot")), before + "after one\nafter two\n");
}

// Host identity when the kernel files it reads are missing or hold
// nothing useful: the push still goes out, with what could be found. Runs
// in a network namespace of the test's own, whose only link is loopback
// with one extra address, and with /proc or /sys replaced for the one
// process.
TEST_F(BadInputTest, HostIdentityWithoutItsProcAndSysFiles) {
  std::string ready = box_.Path("netns-ready");
  Process net({"unshare", "-n", "--", "sh", "-c",
               "ip link set lo up && ip addr add 10.9.8.7/32 dev lo && touch '" + ready + "' && exec sleep 100000"});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(ready) || !net.Running(); }));
  ASSERT_TRUE(std::filesystem::exists(ready)) << net.Err();

  const std::string kHeading = "  sl  local_address rem_address   st tx_queue rx_queue\n";
  // 0101010A is 10.1.1.1, 2704 is port 9988.
  const std::string kTo9988 = "   0: 0101010A:D431 0202020A:2704 01 00000000:00000000\n";
  const std::string kNo9988 =
      "   0: 0101010A:D431 0202020A:0016 01 00000000:00000000\n"
      "   1: 0100007F:D432 0100007F:2704 01 00000000:00000000\n"  // loopback, skipped
      "   2: ZZZZZZZZ:0001 0202020A:2704 01\n"                    // not hex
      "   3: 0101010A:D431:00 0202020A:2704 01\n"                 // two colons
      "\xff\xfe\x01 binary junk\n"
      "   4:\n";
  // An empty /proc, apart from the process's own entries (the shell execs
  // shiftpost, so $$ is its pid): a sanitized build reads its options, maps
  // and threads there.
  const std::string real_proc = box_.Path("real-proc");
  const std::string kProc = "mkdir -p '" + real_proc + "' && mount --bind /proc '" + real_proc +
                            "' && mount -t tmpfs none /proc && ln -s '" + real_proc + "/self' /proc/self && ln -s '" +
                            real_proc + "/'$$ /proc/$$ && mkdir /proc/net";
  const std::string kSys = "mount -t tmpfs none /sys/devices/virtual";
  struct Case {
    const char* name;
    std::string proc;  // shell setup of /proc, or "" for the namespace's own
    std::string sys;   // shell setup of /sys, or "" for the host's own
    std::string ip;
    std::string serial;
  };
  // clang-format off
  const Case cases[] = {
      {"TCP table with a 9988 connection, serial padded", kProc + " && printf '%s' '" + kHeading + kTo9988 + "' > /proc/net/tcp",
       kSys + " && mkdir -p /sys/devices/virtual/dmi/id && printf '  SN-42\\t\\n' > "
              "/sys/devices/virtual/dmi/id/product_serial",
       "10.1.1.1", "SN-42"},
      {"TCP table without a usable 9988 line, DMI folder empty",
       kProc + " && printf '%s' \"$TABLE\" > /proc/net/tcp", kSys + " && mkdir -p /sys/devices/virtual/dmi/id",
       "10.9.8.7", ""},
      {"no TCP table, no DMI folder", kProc, kSys, "10.9.8.7", ""},
      {"namespace's own empty TCP table, serial not UTF-8", "",
       kSys + " && mkdir -p /sys/devices/virtual/dmi/id && printf '\\377\\376SN' > "
              "/sys/devices/virtual/dmi/id/product_serial",
       "10.9.8.7", kReplacement + kReplacement + "SN"},
  };
  // clang-format on
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string uuid = "host-" + std::to_string(++n);
    WriteFile(box_.Path("report.json"), "{}");
    std::string setup = "rm -f /usr/local/vardin/var/machine.ip";
    if (!c.proc.empty()) setup += " && " + c.proc;
    if (!c.sys.empty()) setup += " && " + c.sys;
    std::vector<std::string> argv = {"nsenter", "-n", "-t", std::to_string(net.pid()), "--"};
    for (const std::string& a :
         box_.Inside({"env", "TABLE=" + kHeading + kNo9988, "unshare", "-m", "--propagation", "private", "sh", "-c",
                      setup + " && exec \"$@\"", "sh", ShiftpostBinary(), "push-file", "--filepath",
                      box_.Path("report.json"), "--stage", "s", "--uuid", uuid})) {
      argv.push_back(a);
    }
    Outcome run = RunProcess(argv);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, HasSubstr("push data success\n"));
    // Discovery writes what it found for the next run.
    Outcome cache = box_.Run({"cat", "/usr/local/vardin/var/machine.ip"});
    EXPECT_THAT(cache.out, ::testing::StartsWith(c.ip + ","));
  }
  std::vector<json> records = DrainAll();
  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string uuid = "host-" + std::to_string(++n);
    std::vector<json> mine;
    for (const json& r : records) {
      if (EntriesFor({r}, uuid).size() == 1) mine.push_back(r);
    }
    ASSERT_EQ(mine.size(), 1u);
    const json& env = mine[0].at("envelope");
    EXPECT_EQ(env.at("attr"), (json{{"ip", c.ip}, {"uuid", c.serial}}));
    EXPECT_EQ(env.at("ip"), c.ip);
  }
}

}  // namespace
}  // namespace shiftpost::e2e
