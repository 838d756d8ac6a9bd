// The batching pusher: how lines from the queue are cut into records.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_agent.h"
#include "logship/line_queue.h"
#include "logship/worker.h"
#include "test_env.h"
#include "testing/memory_stream.h"

namespace shiftpost::logship {
namespace {

using namespace std::chrono_literals;
using testing::FakeAgent;
using testing::LineCount;
using testing::RowSize;

// Long enough that the timer never closes a batch in tests that are about
// counts and the end of the queue.
constexpr std::chrono::milliseconds kNever = std::chrono::hours(1);

std::string Line(int i) { return "line " + std::to_string(i) + "\n"; }

// Feeds `n` lines (and optionally empty elements between them) into a
// pusher running with `period`, closes the queue and returns the batches.
// What the pusher prints goes to `output`.
std::vector<std::string> RunPusher(FakeAgent* agent, int n, std::chrono::milliseconds period,
                                   bool with_empty_elements = false, OutputStreams output = {}) {
  LineQueue queue(LogRowSize);
  logWorker w = NewLogWorker("n", "s", "", "", "", "", "");
  w.push = agent->Func();
  w.output = output;
  std::thread pusher([&] { EXPECT_TRUE(w.handleLogPush(&queue, period).ok()); });
  for (int i = 1; i <= n; ++i) {
    if (with_empty_elements) queue.Push("");
    queue.Push(Line(i));
  }
  queue.Close();
  pusher.join();
  return agent->Values();
}

TEST(HandleLogPushTest, CutsBatchesByRowCountAndAtTheEnd) {
  struct Case {
    int64_t row_size;
    int lines;
    std::vector<std::size_t> want;
  };
  // clang-format off
  const Case cases[] = {
      {100, 250, {100, 100, 50}},
      {100, 200, {100, 100}},
      {1, 3, {1, 1, 1}},
      {7, 0, {}},
      {3, 2, {2}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.lines << " lines at row size " << c.row_size);
    RowSize rows(c.row_size);
    FakeAgent agent;
    std::vector<std::string> batches = RunPusher(&agent, c.lines, kNever);
    std::vector<std::size_t> sizes;
    std::string all;
    for (const std::string& b : batches) {
      sizes.push_back(LineCount(b));
      all += b;
    }
    EXPECT_EQ(sizes, c.want);
    std::string want_all;
    for (int i = 1; i <= c.lines; ++i) want_all += Line(i);
    EXPECT_EQ(all, want_all) << "every line once, in order";
    auto pushes = agent.pushes();
    for (std::size_t i = 0; i < pushes.size(); ++i) EXPECT_EQ(pushes[i].entries[0].seq(), i + 1);
  }
}

TEST(HandleLogPushTest, EmptyElementsAreNotLines) {
  RowSize rows(2);
  FakeAgent agent;
  std::vector<std::string> batches = RunPusher(&agent, 4, kNever, /*with_empty_elements=*/true);
  EXPECT_EQ(batches, (std::vector<std::string>{Line(1) + Line(2), Line(3) + Line(4)}));
}

TEST(HandleLogPushTest, FailedBatchIsReportedDroppedAndNumberingGoesOn) {
  RowSize rows(2);
  FakeAgent agent;
  agent.SetResults({0, -1, 0});
  testing::CapturedOutput output;
  RunPusher(&agent, 6, kNever, /*with_empty_elements=*/false, output.streams());

  EXPECT_EQ(output.err.Text(), "push log error:failed to push: -1\n\n");
  EXPECT_EQ(output.out.Text(), "");
  auto pushes = agent.pushes();
  ASSERT_EQ(pushes.size(), 3u) << "the failed batch is not sent again";
  EXPECT_EQ(pushes[1].entries[0].value(), Line(3) + Line(4));
  EXPECT_EQ(pushes[2].entries[0].seq(), 3u);
  EXPECT_EQ(pushes[2].entries[0].value(), Line(5) + Line(6));
}

// While the queue stays open, the timer is what sends a partial batch, and
// it keeps doing so after it has expired with nothing to send.
TEST(HandleLogPushTest, TimerSendsPendingLinesWhileTheQueueIsOpen) {
  RowSize rows(100);
  FakeAgent agent;
  LineQueue queue(LogRowSize);
  logWorker w = NewLogWorker("n", "s", "", "", "", "", "");
  w.push = agent.Func();
  std::thread pusher([&] { w.handleLogPush(&queue, 20ms).IgnoreError(); });  // always succeeds

  queue.Push(Line(1));
  queue.Push(Line(2));
  ASSERT_TRUE(agent.WaitFor(1));
  // Let the timer run out several times on an empty batch.
  std::this_thread::sleep_for(200ms);
  queue.Push(Line(3));
  ASSERT_TRUE(agent.WaitFor(2)) << "a line after an idle expiry must not wait for the close";

  queue.Close();
  pusher.join();
  EXPECT_EQ(agent.Values(), (std::vector<std::string>{Line(1) + Line(2), Line(3)}));
}

}  // namespace
}  // namespace shiftpost::logship
