// A bounded first-in first-out queue that its producers close: the hand-over
// between threads of the log pipelines (reader to pusher) and of the upload
// engine (parts to its workers, results back).
//
// Push waits while the queue holds `capacity` items, which is how a slow
// consumer slows its producers down; memory stays bounded by the capacity.
// Close marks the end: consumers still receive every item pushed before,
// then learn that nothing more will come. Push must not be called after
// Close. A consumer takes one item at a time (Pop) or several under one lock
// (PopUntil), so a fast producer does not pay a wake-up per item.
//
// Safe for any number of producer and consumer threads.
#ifndef SHIFTPOST_COMMON_BOUNDED_QUEUE_H_
#define SHIFTPOST_COMMON_BOUNDED_QUEUE_H_

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace shiftpost {

template <typename T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;

  enum class PopStatus {
    kItems,    // at least one item was taken
    kTimeout,  // the deadline passed with the queue open and empty
    kClosed,   // the queue is closed and empty: nothing more will come
  };

  // A capacity below 1 is taken as 1.
  explicit BoundedQueue(int64_t capacity) : capacity_(static_cast<std::size_t>(std::max<int64_t>(capacity, 1))) {}

  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Appends an item, waiting while the queue is full.
  void Push(T item) {
    std::unique_lock<std::mutex> lock(mu_);
    not_full_.wait(lock, [this] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    lock.unlock();
    not_empty_.notify_one();
  }

  // Marks the end of the items.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      closed_ = true;
    }
    not_empty_.notify_all();
  }

  // The oldest item, waiting until there is one; nullopt once the queue is
  // closed and empty.
  std::optional<T> Pop() {
    std::unique_lock<std::mutex> lock(mu_);
    not_empty_.wait(lock, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return item;
  }

  // Waits until an item is there, the queue is closed and empty, or
  // `deadline` passes, whichever comes first; then moves up to `max` (at
  // least one) items, oldest first, to the end of `out`.
  PopStatus PopUntil(Clock::time_point deadline, std::size_t max, std::vector<T>* out) {
    std::unique_lock<std::mutex> lock(mu_);
    bool ready = not_empty_.wait_until(lock, deadline, [this] { return !items_.empty() || closed_; });
    if (items_.empty()) return ready ? PopStatus::kClosed : PopStatus::kTimeout;
    std::size_t n = std::min(std::max<std::size_t>(max, 1), items_.size());
    for (std::size_t i = 0; i < n; ++i) {
      out->push_back(std::move(items_.front()));
      items_.pop_front();
    }
    lock.unlock();
    // As many producers as there are new places may go on.
    if (n == 1) {
      not_full_.notify_one();
    } else {
      not_full_.notify_all();
    }
    return PopStatus::kItems;
  }

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_BOUNDED_QUEUE_H_
