/*
 * Tests PipeLines, which reads lines from a file descriptor and pushes them in batches through the
 * worker. Pipe feeds the input from a background thread in 64 KiB writes and then closes the pipe,
 * so end of input arrives after the last byte. The one-hour period keeps the timer from cutting a
 * batch, which leaves only the row count and end of input to do so.
 */
#include "logship/stdin_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_agent.h"
#include "pipe_feed.h"
#include "test_env.h"
#include "testing/memory_stream.h"

namespace shiftpost::logship {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::LineCount;
using testing::RowSize;

struct PipeRun {
  std::vector<std::string> batches;
  std::string err;
};

PipeRun Pipe(FakeAgent* agent, const std::string& input, const std::string& logname = "") {
  testing::PipeFeed feed;
  feed.Start(input, 1 << 16);
  logWorker w = NewLogWorker(logname, "upgrade", "begin", "u", "", "", "");
  w.push = agent->Func();
  testing::CapturedOutput output;
  w.output = output.streams();
  Error err = PipeLines(feed.read_fd(), w, std::chrono::hours(1));
  // The values are captured before `output` goes out of scope at return.
  PipeRun run{agent->Values(), output.err.Text()};
  EXPECT_TRUE(err.ok());
  return run;
}

TEST(PipeLinesTest, ShipsEveryNonEmptyLineWithOneNewline) {
  FakeAgent agent;
  // "\r\n" loses its carriage return and the empty lines are dropped, which leaves "a" and "b".
  // The unterminated "b" gets one newline.
  PipeRun run = Pipe(&agent, "a\r\n\n\r\nb");
  EXPECT_EQ(run.batches, std::vector<std::string>{"a\nb\n"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(agent.pushes()[0].entries[0].name(), "upgrade") << "no log name: the stage";
}

TEST(PipeLinesTest, EmptyInputPushesNothing) {
  FakeAgent agent;
  for (const char* input : {"", "\n\n\r\n"}) {
    PipeRun run = Pipe(&agent, input);
    EXPECT_TRUE(run.batches.empty()) << ::testing::PrintToString(input);
  }
}

TEST(PipeLinesTest, OverlongLineIsShippedInPiecesAndTheReadingGoesOn) {
  FakeAgent agent;
  // The 65536 x's arrive as a 65535-byte piece followed by a 1-byte piece. Both are shipped, and
  // "c" still follows.
  PipeRun run = Pipe(&agent, "a\nb\n" + std::string(65536, 'x') + "\nc\n", "given");
  EXPECT_EQ(run.batches, std::vector<std::string>{"a\nb\n" + std::string(65535, 'x') + "\nx\nc\n"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(agent.pushes()[0].entries[0].name(), "given");
}

TEST(PipeLinesTest, ManyLinesArriveInFullBatches) {
  // A row size of 100 splits the 1000 lines into exactly 10 full batches.
  RowSize rows(100);
  FakeAgent agent;
  std::string input;
  for (int i = 0; i < 1000; ++i) input += "line " + std::to_string(i) + "\n";
  PipeRun run = Pipe(&agent, input);
  ASSERT_EQ(run.batches.size(), 10u);
  std::string all;
  for (const std::string& b : run.batches) {
    EXPECT_EQ(LineCount(b), 100u);
    all += b;
  }
  EXPECT_EQ(all, input);
}

}  // namespace
}  // namespace shiftpost::logship
