// The bounded line queue between a log command's reader and its pusher.
//
// One producer puts lines (each with its closing "\n") in and closes the
// queue when it has no more; one consumer takes them out. The producer blocks
// while the queue holds `capacity` lines, which is how a slow host agent slows
// the reader down. The consumer can take several lines under one lock, so a
// fast producer does not pay a wake-up per line.
//
// Thread-safe for exactly one producer thread and one consumer thread.
#ifndef SHIFTPOST_LOGSHIP_LINE_QUEUE_H_
#define SHIFTPOST_LOGSHIP_LINE_QUEUE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace shiftpost {

class LineQueue {
 public:
  using Clock = std::chrono::steady_clock;

  enum class PopStatus {
    kLines,    // at least one line was taken
    kTimeout,  // the deadline passed with the queue open and empty
    kClosed,   // the queue is closed and empty: nothing more will come
  };

  // A capacity below 1 is taken as 1.
  explicit LineQueue(int64_t capacity);

  LineQueue(const LineQueue&) = delete;
  LineQueue& operator=(const LineQueue&) = delete;

  // Appends a line, waiting while the queue is full. Must not be called
  // after Close.
  void Push(std::string line);

  // Marks the end of the lines. The consumer still receives every line
  // pushed before.
  void Close();

  // Waits until a line is there, the queue is closed and empty, or
  // `deadline` passes, whichever comes first; then moves up to `max` (at
  // least one) lines, oldest first, to the end of `out`.
  PopStatus PopUntil(Clock::time_point deadline, std::size_t max, std::vector<std::string>* out);

 private:
  const std::size_t capacity_;
  std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<std::string> lines_;
  bool closed_ = false;
};

}  // namespace shiftpost

#endif  // SHIFTPOST_LOGSHIP_LINE_QUEUE_H_
