/*
 * Tests BoundedQueue<std::string> through Push, Pop, PopUntil and Close. PopUntil appends up to
 * the asked number of items to the caller's vector and reports kItems, kTimeout or kClosed. Pop
 * returns one item, or nullopt once the queue is closed and drained. Close lets consumers take
 * what remains before they see the end, and a full queue holds Push until a consumer frees room.
 * The threaded tests use std::async, std::thread and short sleeps to watch blocking and wake-ups.
 */
#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace shiftpost {
namespace {

using namespace std::chrono_literals;
using Queue = BoundedQueue<std::string>;
using Status = Queue::PopStatus;

// Past() is a deadline already gone, so PopUntil must answer without waiting. Later() is 60s away,
// so a test finishes quickly only if the queue wakes the waiter.
Queue::Clock::time_point Past() { return Queue::Clock::now() - 1s; }
Queue::Clock::time_point Later() { return Queue::Clock::now() + 60s; }

TEST(BoundedQueueTest, HandsOverLinesInOrderUpToTheAskedNumber) {
  Queue q(10);
  for (const char* s : {"a\n", "b\n", "c\n"}) q.Push(s);
  std::vector<std::string> out;
  EXPECT_EQ(q.PopUntil(Later(), 2, &out), Status::kItems);
  EXPECT_EQ(out, (std::vector<std::string>{"a\n", "b\n"}));
  EXPECT_EQ(q.PopUntil(Later(), 0, &out), Status::kItems) << "asking for 0 still takes one";
  EXPECT_EQ(out, (std::vector<std::string>{"a\n", "b\n", "c\n"}));
}

TEST(BoundedQueueTest, CloseDeliversWhatIsLeftThenReportsTheEnd) {
  Queue q(10);
  q.Push("a\n");
  q.Close();
  std::vector<std::string> out;
  // An expired deadline does not stop delivery: the line left behind by Close comes out first.
  EXPECT_EQ(q.PopUntil(Past(), 10, &out), Status::kItems);
  EXPECT_EQ(out, std::vector<std::string>{"a\n"});
  // Once the queue is closed and empty, PopUntil returns kClosed at once rather than waiting out
  // the deadline. The second call shows the end state stays.
  EXPECT_EQ(q.PopUntil(Later(), 10, &out), Status::kClosed);
  EXPECT_EQ(q.PopUntil(Later(), 10, &out), Status::kClosed);
}

TEST(BoundedQueueTest, EmptyOpenQueueTimesOut) {
  Queue q(1);
  std::vector<std::string> out;
  // With nothing queued and the queue still open, both a past deadline and a 10ms one give
  // kTimeout, and out is left untouched.
  EXPECT_EQ(q.PopUntil(Past(), 1, &out), Status::kTimeout);
  EXPECT_EQ(q.PopUntil(Queue::Clock::now() + 10ms, 1, &out), Status::kTimeout);
  EXPECT_TRUE(out.empty());
}

TEST(BoundedQueueTest, ConsumerWakesForALineOrTheClose) {
  Queue q(1);
  auto waiter = std::async(std::launch::async, [&] {
    std::vector<std::string> out;
    Status s = q.PopUntil(Later(), 1, &out);
    return std::make_pair(s, out);
  });
  q.Push("x\n");
  auto [s, out] = waiter.get();
  EXPECT_EQ(s, Status::kItems);
  EXPECT_EQ(out, std::vector<std::string>{"x\n"});

  // A second waiter on the now empty queue can be released only by Close, which gives kClosed with
  // no items.
  auto closer = std::async(std::launch::async, [&] {
    std::vector<std::string> none;
    return q.PopUntil(Later(), 1, &none);
  });
  q.Close();
  EXPECT_EQ(closer.get(), Status::kClosed);
}

// A full queue holds the producer back until the consumer takes a line; a
// capacity below one behaves as one.
TEST(BoundedQueueTest, FullQueueBlocksTheProducer) {
  // Capacities 0 and -5 check the below-one rule stated above. The local room mirrors it so that
  // the fill loop fills exactly.
  for (int64_t capacity : {2, 0, -5}) {
    SCOPED_TRACE(capacity);
    Queue q(capacity);
    int64_t room = capacity < 1 ? 1 : capacity;
    for (int64_t i = 0; i < room; ++i) q.Push("fill\n");
    std::atomic<bool> pushed{false};
    std::thread producer([&] {
      q.Push("extra\n");
      pushed = true;
    });
    // The 50ms pause gives the producer time to reach Push. pushed still being false shows that
    // Push is waiting on the full queue.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(pushed.load());
    std::vector<std::string> out;
    // Taking one line frees a place, so the producer's Push completes and join returns.
    ASSERT_EQ(q.PopUntil(Later(), 1, &out), Status::kItems);
    producer.join();
    EXPECT_TRUE(pushed.load());
    q.Close();
    // Draining after Close gives room + 1 lines in all, counting the one already popped. With
    // capacity 2: one popped fill, one remaining fill and then "extra", which is 3. "extra\n"
    // comes last because it was pushed after every fill.
    while (q.PopUntil(Later(), 100, &out) == Status::kItems) {
    }
    EXPECT_EQ(out.size(), static_cast<std::size_t>(room + 1));
    EXPECT_EQ(out.back(), "extra\n");
  }
}

TEST(BoundedQueueTest, PopTakesOneItemAtATimeUntilTheEnd) {
  Queue q(2);
  // Pop blocks on the empty queue until the Push on the next line.
  auto waiter = std::async(std::launch::async, [&] { return q.Pop(); });
  q.Push("a\n");
  EXPECT_EQ(waiter.get(), std::optional<std::string>("a\n"));
  q.Push("b\n");
  q.Push("c\n");
  q.Close();
  EXPECT_EQ(q.Pop(), std::optional<std::string>("b\n"));
  EXPECT_EQ(q.Pop(), std::optional<std::string>("c\n"));
  // After Close and the drain, Pop returns nullopt and keeps doing so.
  EXPECT_EQ(q.Pop(), std::nullopt);
  EXPECT_EQ(q.Pop(), std::nullopt);
}

// A batch that frees several places lets every waiting producer go on, not
// just one of them.
TEST(BoundedQueueTest, BatchPopReleasesEveryWaitingProducer) {
  // Two lines fill the capacity of 2, so both producers below block.
  Queue q(2);
  q.Push("fill 1\n");
  q.Push("fill 2\n");
  std::atomic<int> pushed{0};
  std::vector<std::thread> producers;
  for (int i = 0; i < 2; ++i) {
    producers.emplace_back([&] {
      q.Push("extra\n");
      ++pushed;
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pushed.load(), 0);
  std::vector<std::string> out;
  ASSERT_EQ(q.PopUntil(Later(), 2, &out), Status::kItems);
  for (std::thread& t : producers) t.join();
  EXPECT_EQ(pushed.load(), 2);
}

// The upload engine's shape: several producers and several consumers on a
// small queue. Every item arrives exactly once, each producer's items in
// the order it pushed them, and every consumer learns of the end.
TEST(BoundedQueueTest, ManyProducersAndConsumersLoseNothing) {
  constexpr int kProducers = 4;
  constexpr int kItems = 2000;
  // A capacity of 3 against four producers and three consumers forces frequent waits on both
  // sides. Each item is a (producer, index) pair.
  BoundedQueue<std::pair<int, int>> q(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&q, p] {
      for (int i = 0; i < kItems; ++i) q.Push({p, i});
    });
  }
  // Two consumers take one item at a time, one takes batches.
  std::vector<std::vector<std::pair<int, int>>> got(3);
  std::vector<std::thread> consumers;
  for (int c = 0; c < 2; ++c) {
    consumers.emplace_back([&q, &got, c] {
      while (auto item = q.Pop()) got[c].push_back(*item);
    });
  }
  // The batch consumer takes up to 7 items at a time into got[2]. It loops through both timeouts
  // and items, and stops only on kClosed.
  consumers.emplace_back([&q, &got] {
    while (q.PopUntil(BoundedQueue<std::pair<int, int>>::Clock::now() + 60s, 7, &got[2]) !=
           BoundedQueue<std::pair<int, int>>::PopStatus::kClosed) {
    }
  });
  for (std::thread& t : producers) t.join();
  // Close comes only after every producer has joined, so it cannot overtake any Push.
  q.Close();
  for (std::thread& t : consumers) t.join();

  // seen gathers each producer's indices across all consumers. last checks, within one consumer,
  // that a producer's indices only rise.
  std::map<int, std::vector<int>> seen;
  for (const auto& items : got) {
    std::map<int, int> last;
    for (auto [p, i] : items) {
      if (last.count(p) != 0) {
        EXPECT_LT(last[p], i) << "producer " << p << " out of order";
      }
      last[p] = i;
      seen[p].push_back(i);
    }
  }
  // After sorting, requiring items[i] == i for all 2000 positions proves each index arrived
  // exactly once. A lost or duplicated item would shift some position.
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kProducers));
  for (auto& [p, items] : seen) {
    SCOPED_TRACE(p);
    std::sort(items.begin(), items.end());
    ASSERT_EQ(items.size(), static_cast<std::size_t>(kItems));
    for (int i = 0; i < kItems; ++i) ASSERT_EQ(items[i], i);
  }
}

}  // namespace
}  // namespace shiftpost
