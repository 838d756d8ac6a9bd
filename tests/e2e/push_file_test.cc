// push-file through the built binary, with the host-agent simulator as the
// agent, inside a private mount namespace.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace shiftpost::e2e {
namespace {

// Runs push-file through the built binary against the agent that the sandbox starts, one file per
// run, and checks both what each run prints and what the agent recorded. The tests that start the
// agent stop it before calling Records, so records are read only after every run has ended. A
// missing path, an unreadable path and a refused push all still exit with status zero. The error
// text on standard error and the absence of entries are what tell them apart. Each case has its
// own uuid, so EntriesFor can pick out its entries.
class PushFileTest : public ::testing::Test {
 protected:
  Sandbox box_;
};

TEST_F(PushFileTest, SendsTheWholeFileAsOneEntry) {
  struct Case {
    const char* uuid;
    std::string content;
    std::vector<std::string> global;
  };
  const Case cases[] = {
      {"report", "{\"ok\": true}\nno newline at the end", {}},
      {"empty", "", {}},
      {"execution", "x\n", {"--execution", "auto"}},
  };
  box_.StartAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    std::string path = box_.Path(std::string(c.uuid) + ".json");
    WriteFile(path, c.content);
    // Global options in c.global come before the subcommand, so the execution case passes
    // --execution ahead of push-file.
    std::vector<std::string> args = c.global;
    for (const char* a : {"push-file", "--stage", "precheck", "--step", "2", "--uuid"}) {
      args.push_back(a);
    }
    args.push_back(c.uuid);
    args.push_back("--filepath=" + path);
    Outcome run = box_.RunShiftpost(args);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_THAT(run.out, ::testing::HasSubstr("push data success\n"));
  }
  box_.StopAgent();
  std::vector<json> records = box_.Records();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    std::vector<json> entries = EntriesFor(records, c.uuid);
    // Whatever the content, even empty, the file arrives as exactly one entry with seq 1.
    ASSERT_EQ(entries.size(), 1u);
    const json& e = entries[0];
    EXPECT_EQ(e["value"], c.content);
    EXPECT_EQ(e["seq"], 1);
    EXPECT_EQ(e["name"], std::string(c.uuid) + ".json");
    EXPECT_EQ(e["has_ts_ns"], false);
    json want = {{"shiftpost_ver", "v1.0.11"}, {"uuid", c.uuid}, {"status", ""},
                 {"stage", "precheck"},        {"step", "2"},    {"cost_time", ""}};
    // Only the execution case expects an execution tag; the other cases have an empty global list.
    if (!c.global.empty()) want["execution"] = "auto";
    EXPECT_EQ(e["tags"], want);
  }
  for (const json& r : records) {
    for (const json& fields : r["wire"]["entries_fields"]) {
      EXPECT_EQ(std::count(fields.begin(), fields.end(), 1), 0) << "no time stamp on the wire";
    }
  }
}

TEST_F(PushFileTest, UnreadablePathIsARunErrorWithStatusZero) {
  const std::string missing = box_.Path("missing.json");
  const std::string dir = box_.Path("a-directory");
  std::filesystem::create_directory(dir);
  struct Case {
    std::string path;
    std::string err;
  };
  const Case cases[] = {
      {missing, "run err: open " + missing + ": No such file or directory\n"},
      {dir, "run err: read " + dir + ": Is a directory\n"},
  };
  // A sparse file no record could hold even at deflate's best ratio: it is
  // refused from its size, without being read.
  const std::string huge = box_.Path("huge.bin");
  WriteFile(huge, "");
  // resize_file makes a sparse file of 2600000000 bytes without writing any data, so the case
  // needs almost no disk space.
  std::filesystem::resize_file(huge, 2600000000);
  const Case huge_case = {huge, "run err: read " + huge +
                                    ": file too large for one record (2600000000 bytes or more; "
                                    "at most 270531576 can fit)\n"};
  box_.StartAgent();
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back(huge_case);
  for (const Case& c : all) {
    SCOPED_TRACE(c.path);
    Outcome run = box_.RunShiftpost({"push-file", "--filepath", c.path, "--stage", "s", "--uuid", "bad"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out, "");
  }
  box_.StopAgent();
  // All three failed runs share the uuid bad, and none of them may leave an entry under it.
  EXPECT_TRUE(EntriesFor(box_.Records(), "bad").empty());
}

TEST_F(PushFileTest, RefusedPushIsARunError) {
  const std::string path = box_.Path("r.txt");
  WriteFile(path, "r\n");
  // No agent is started here, so the push is refused; the run still exits with status 0.
  Outcome run = box_.RunShiftpost({"push-file", "--filepath", path, "--stage", "s", "--uuid", "u"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(run.out, ::testing::HasSubstr("push data failed, return ="));
  EXPECT_THAT(run.err, ::testing::EndsWith("run err: failed to push: -1\n\n"));
}

}  // namespace
}  // namespace shiftpost::e2e
