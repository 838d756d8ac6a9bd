// The work of the pipe-stdin command: every line piped into the program is
// shipped to the host agent, in batches, until the input ends.
//
// Called once per run by the command's action on the main thread. Owns its
// line queue and worker; starts one pusher thread and waits for it, so when
// it returns every line read has been handed to the agent (or reported as
// a failed batch on standard error).
#ifndef SHIFTPOST_LOGSHIP_STDIN_LOG_H_
#define SHIFTPOST_LOGSHIP_STDIN_LOG_H_

#include <chrono>
#include <string>

#include "common/error.h"
#include "logship/worker.h"

namespace shiftpost::logship {

// Reads standard input. An empty `logname` names the records after `stage`.
// Always returns success: a read failure is reported as "error reading
// standard input: <reason>" on standard error after the lines before it were
// shipped. A line longer than 65,535 bytes is shipped in pieces of at most
// that size, each as a line of its own, and the reading goes on.
Error StdinLog(const std::string& stage, const std::string& status, const std::string& logname, const std::string& uuid,
               const std::string& step, const std::string& cost_time, const std::string& execution);

// StdinLog reading from `input_fd` through `worker`, whose batches wait at
// most `period` for more lines; the read failure is printed on the worker's
// `output.err`.
Error PipeLines(int input_fd, logWorker worker, std::chrono::milliseconds period = kFlushPeriod);

}  // namespace shiftpost::logship

#endif  // SHIFTPOST_LOGSHIP_STDIN_LOG_H_
