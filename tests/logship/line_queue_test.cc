/*
 * Tests LineQueue, a bounded queue of lines between a producer and a consumer. Push blocks while
 * the queue is full. PopUntil appends up to a requested count of lines to a caller's vector and
 * returns lines, timeout or closed by a deadline. Close lets the lines still queued be taken
 * first, after which pops report closed. Capacities below one behave as one.
 */
#include "logship/line_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace shiftpost {
namespace {

using namespace std::chrono_literals;
using Status = LineQueue::PopStatus;

// Past is already expired, so a pop returns at once. Later is far enough away that a wait ends
// only through a pushed line or Close.
LineQueue::Clock::time_point Past() { return LineQueue::Clock::now() - 1s; }
LineQueue::Clock::time_point Later() { return LineQueue::Clock::now() + 60s; }

TEST(LineQueueTest, HandsOverLinesInOrderUpToTheAskedNumber) {
  LineQueue q(10);
  for (const char* s : {"a\n", "b\n", "c\n"}) q.Push(s);
  std::vector<std::string> out;
  EXPECT_EQ(q.PopUntil(Later(), 2, &out), Status::kLines);
  EXPECT_EQ(out, (std::vector<std::string>{"a\n", "b\n"}));
  // out is appended to, not cleared, so the third line lands after the first two.
  EXPECT_EQ(q.PopUntil(Later(), 0, &out), Status::kLines) << "asking for 0 still takes one";
  EXPECT_EQ(out, (std::vector<std::string>{"a\n", "b\n", "c\n"}));
}

TEST(LineQueueTest, CloseDeliversWhatIsLeftThenReportsTheEnd) {
  LineQueue q(10);
  q.Push("a\n");
  q.Close();
  std::vector<std::string> out;
  // Even with an expired deadline, queued lines are handed over before the closed state is
  // reported.
  EXPECT_EQ(q.PopUntil(Past(), 10, &out), Status::kLines);
  EXPECT_EQ(out, std::vector<std::string>{"a\n"});
  EXPECT_EQ(q.PopUntil(Later(), 10, &out), Status::kClosed);
  EXPECT_EQ(q.PopUntil(Later(), 10, &out), Status::kClosed);
}

TEST(LineQueueTest, EmptyOpenQueueTimesOut) {
  LineQueue q(1);
  std::vector<std::string> out;
  EXPECT_EQ(q.PopUntil(Past(), 1, &out), Status::kTimeout);
  // A 10 ms deadline on an empty open queue must end in a timeout without adding anything to out.
  EXPECT_EQ(q.PopUntil(LineQueue::Clock::now() + 10ms, 1, &out), Status::kTimeout);
  EXPECT_TRUE(out.empty());
}

TEST(LineQueueTest, ConsumerWakesForALineOrTheClose) {
  LineQueue q(1);
  auto waiter = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    Status s = q.PopUntil(Later(), 1, &out);
    return std::make_pair(s, out);
  });
  q.Push("x\n");
  auto [s, out] = waiter.get();
  EXPECT_EQ(s, Status::kLines);
  EXPECT_EQ(out, std::vector<std::string>{"x\n"});

  auto closer = std::async(std::launch::async, [&] {
    std::vector<std::string> none;
    return q.PopUntil(Later(), 1, &none);
  });
  q.Close();
  EXPECT_EQ(closer.get(), Status::kClosed);
}

// A full queue holds the producer back until the consumer takes a line; a
// capacity below one behaves as one.
TEST(LineQueueTest, FullQueueBlocksTheProducer) {
  // For capacity 2, two lines fill the queue and "extra" blocks. One pop frees room, and the drain
  // after Close yields the other fill line plus "extra": 3 lines in all, room + 1. Capacities 0
  // and -5 fill with one line.
  for (int64_t capacity : {2, 0, -5}) {
    SCOPED_TRACE(capacity);
    LineQueue q(capacity);
    int64_t room = capacity < 1 ? 1 : capacity;
    for (int64_t i = 0; i < room; ++i) q.Push("fill\n");
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
      q.Push("extra\n");
      pushed = true;
    });
    // The 50 ms pause gives the producer time to get through if it were not blocked.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pushed.load());
    std::vector<std::string> out;
    ASSERT_EQ(q.PopUntil(Later(), 1, &out), Status::kLines);
    producer.join();
    EXPECT_TRUE(pushed.load());
    q.Close();
    while (q.PopUntil(Later(), 100, &out) == Status::kLines) {
    }
    EXPECT_EQ(out.size(), static_cast<std::size_t>(room + 1));
    EXPECT_EQ(out.back(), "extra\n");
  }
}

}  // namespace
}  // namespace shiftpost
