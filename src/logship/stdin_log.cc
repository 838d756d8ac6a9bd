/*
 * Reads lines from a descriptor on the calling thread into a line queue, while one pusher thread
 * drains that queue into batches for the agent. Once the input ends or fails, the queue is closed
 * and the pusher joined before the call returns.
 */
#include "logship/stdin_log.h"

#include <unistd.h>

#include <cstdio>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/print.h"
#include "logship/debug_log.h"
#include "logship/line_queue.h"
#include "logship/line_scanner.h"

namespace shiftpost::logship {

Error StdinLog(const std::string& stage, const std::string& status, const std::string& logname, const std::string& uuid,
               const std::string& step, const std::string& cost_time, const std::string& execution) {
  return PipeLines(STDIN_FILENO, NewLogWorker(logname, stage, status, uuid, step, cost_time, execution));
}

Error PipeLines(int input_fd, logWorker worker, std::chrono::milliseconds period) {
  LineQueue queue(LogRowSize);
  // The thread holds worker and queue by reference, so it must be joined before either leaves
  // scope.
  std::thread pusher([&worker, &queue, period] {
    // handleLogPush reports refused batches itself and always succeeds.
    worker.handleLogPush(&queue, period).IgnoreError();
  });

  LineScanner scanner(input_fd);
  std::string_view line;
  while (scanner.Next(&line)) {
    if (line.empty()) continue;
    std::string element;
    element.reserve(line.size() + 1);
    // The scanner's view lacks the newline, so each queued element gets its own "\n"; reserving
    // first keeps this to one allocation.
    element.append(line).push_back('\n');
    queue.Push(std::move(element));
  }
  if (!scanner.err().ok()) {
    Print(worker.output.err, "error reading standard input: {}\n", scanner.err());
  }

  queue.Close();
  pusher.join();
  return Error();
}

}  // namespace shiftpost::logship
