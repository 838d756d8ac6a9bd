/*
 * Tests the file debug log. With no log opened, logDebugFile writes nothing. Once OpenDebugLog
 * succeeds, each message is appended after a local time stamp and " : ", and a failed open leaves
 * the global DebugLogFile at -1. TearDown closes that descriptor and resets it, so no test sees a
 * log left open by another.
 */
#include "logship/debug_log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "testing/files.h"

namespace shiftpost::logship {
namespace {

class DebugLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // -1 means no debug log is open. OffWritesNothing depends on each test starting from that
    // state.
    if (DebugLogFile >= 0) close(DebugLogFile);
    DebugLogFile = -1;
  }
  std::string Contents() { return testing::ReadFile(path_); }

  testing::TempDir dir_;
  std::string path_ = dir_ / "shiftpost.log";
};

TEST_F(DebugLogTest, OffWritesNothing) {
  logDebugFile("nobody hears this");
  // A failing access call means the log file was never created.
  EXPECT_NE(access(path_.c_str(), F_OK), 0);
}

TEST_F(DebugLogTest, LinesCarryLocalTimeSeparatorAndMessage) {
  ASSERT_TRUE(OpenDebugLog(path_).ok());
  logDebugFile("first");
  logDebugFile("ends in its own newline\n");
  std::string text = Contents();
  // 19-character time stamp, " : ", the message, "\n"; a message ending in
  // "\n" leaves an empty line after it.
  EXPECT_THAT(text, ::testing::MatchesRegex(
                        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} : first\n"
                        "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} : ends in its own newline\n\n"));
}

TEST_F(DebugLogTest, AppendsToWhatIsThere) {
  testing::WriteFile(path_, "earlier run\n");
  ASSERT_TRUE(OpenDebugLog(path_).ok());
  logDebugFile("later run");
  EXPECT_THAT(Contents(), ::testing::StartsWith("earlier run\n"));
  EXPECT_THAT(Contents(), ::testing::EndsWith(" : later run\n"));
}

TEST_F(DebugLogTest, OpenFailureLeavesDebugModeOff) {
  // The missing parent directory makes the open fail with a not-exist error.
  Error e = OpenDebugLog(dir_ / "missing/shiftpost.log");
  EXPECT_FALSE(e.ok());
  EXPECT_TRUE(e.IsNotExist());
  EXPECT_EQ(DebugLogFile, -1);
}

}  // namespace
}  // namespace shiftpost::logship
