/*
 * Bounded, mutex-guarded FIFO of lines: Push blocks while it is full, PopUntil waits until a
 * deadline and takes several lines at once, and Close wakes a waiting consumer.
 */
#include "logship/line_queue.h"

#include <algorithm>
#include <utility>

namespace shiftpost {

// A capacity below 1 is raised to 1.
LineQueue::LineQueue(int64_t capacity)
    : capacity_(static_cast<std::size_t>(std::max<int64_t>(capacity, 1))) {}

void LineQueue::Push(std::string line) {
  std::unique_lock<std::mutex> lock(mu_);
  not_full_.wait(lock, [this] { return lines_.size() < capacity_; });
  bool was_empty = lines_.empty();
  lines_.push_back(std::move(line));
  lock.unlock();
  // The consumer only ever waits on an empty queue.
  if (was_empty) not_empty_.notify_one();
}

void LineQueue::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }
  not_empty_.notify_one();
}

LineQueue::PopStatus LineQueue::PopUntil(Clock::time_point deadline, std::size_t max,
                                         std::vector<std::string>* out) {
  std::unique_lock<std::mutex> lock(mu_);
  bool ready = not_empty_.wait_until(lock, deadline, [this] { return !lines_.empty() || closed_; });
  // Queued lines are still handed out after Close; kClosed comes only once the queue is drained.
  if (lines_.empty()) return ready ? PopStatus::kClosed : PopStatus::kTimeout;
  bool was_full = lines_.size() >= capacity_;
  // A max of 0 counts as 1; max 10 with 3 lines queued moves 3.
  std::size_t n = std::min(std::max<std::size_t>(max, 1), lines_.size());
  for (std::size_t i = 0; i < n; ++i) {
    out->push_back(std::move(lines_.front()));
    lines_.pop_front();
  }
  lock.unlock();
  // The producer only ever waits on a full queue.
  if (was_full) not_full_.notify_one();
  return PopStatus::kLines;
}

}  // namespace shiftpost
