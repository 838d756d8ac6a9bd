// The work of the log-file command: follows a log file that another program
// is still writing, from its beginning, and ships its lines to the host
// agent in batches until the program's own standard input ends (the sign
// that the writer has finished).
//
// Called once per run by the command's action on the main thread, which
// drains standard input while a follower thread reads the file into the line
// queue and a pusher thread empties it; both are joined before returning.
// The file is opened once and never reopened, so a moved or replaced file is
// still read through the handle first opened; a file truncated in place is
// read again from its top. Standard input is only watched for its end.
#ifndef SHIFTPOST_LOGSHIP_LOG_FILE_H_
#define SHIFTPOST_LOGSHIP_LOG_FILE_H_

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>

#include "common/error.h"
#include "logship/line_queue.h"
#include "logship/worker.h"

namespace shiftpost::logship {

// How long the follower and its caller wait between tries. The program uses
// the defaults; tests shorten them.
struct FollowTimings {
  std::chrono::milliseconds open_retry{1000};  // between failed opens
  std::chrono::milliseconds poll{1000};        // at the end of the file
  std::chrono::milliseconds stop_pause{2000};  // after the input ended
  std::chrono::milliseconds flush{kFlushPeriod};
};

// Follows `filepath`, naming the records after its last element. Always
// returns success; problems are reported on standard error as they happen.
Error ReadLogFile(const std::string& filepath, const std::string& stage, const std::string& status,
                  const std::string& uuid, const std::string& step, const std::string& cost_time,
                  const std::string& execution);

// ReadLogFile with its input, worker and waits given; problems are printed
// on the worker's `output.err`.
Error FollowLogFile(const std::string& filepath, int input_fd, logWorker worker, const FollowTimings& timings = {});

// The follower: opens `path` without blocking (a FIFO with no writer
// opens at once and reads as empty), retrying until it opens or `stop` is
// raised, trying at least once; queues every line of it with its "\n", and
// once `stop` has been seen reads on to the end of the file and stops. An
// unterminated last line is held back until its end arrives, and shipped
// with a "\n" added when following stops; held past 65,535 bytes with no
// "\n" behind it in the file, it is shipped in pieces of that size, each as
// a line. When the end of the file is met and the regular file's size went
// down since the last look to below what was read (truncated in place), the
// held line is shipped the same way and reading starts again at the top; a
// file whose reported size does not grow with its content (procfs, sysfs)
// is read once and then followed. Always closes `queue`. Failures to open
// or read the file are printed on `err`.
void readFile(const std::atomic<bool>& stop, const std::string& path, LineQueue* queue,
              const FollowTimings& timings = {}, std::FILE* err = stderr);

}  // namespace shiftpost::logship

#endif  // SHIFTPOST_LOGSHIP_LOG_FILE_H_
