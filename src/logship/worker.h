// The per-run worker of the log-shipping commands: carries the task's
// identity and stage labels from the command line to every record sent to
// the host agent, and counts the records it has tried to send.
//
// The command's entry point creates one worker and hands it to exactly one
// thread (for the log commands, the pusher task); nothing here is locked.
// The push function is a member so that tests can stand in for the host
// agent; the program always uses PushLogsData. So are the output streams,
// so that tests read what a run prints.
#ifndef SHIFTPOST_LOGSHIP_WORKER_H_
#define SHIFTPOST_LOGSHIP_WORKER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/logs.pb.h"
#include "agent/push.h"
#include "common/error.h"
#include "common/print.h"
#include "common/version.h"
#include "logship/line_queue.h"

namespace shiftpost::logship {

inline constexpr char kPluginName[] = "shiftpost";
inline constexpr const char* kPluginVersion = kVersion;

// A batch waits at most this long for more lines before it is pushed.
inline constexpr std::chrono::milliseconds kFlushPeriod{1200};

// Same contract as PushLogsDataCode: 0 when the records reached the agent,
// otherwise the region writer's code (kPushTooLarge for a record that can
// never fit).
using PushFunc = std::function<int(const std::string& name, const std::string& version, const std::string& secret,
                                   std::map<std::string, std::string>* attr,
                                   const std::vector<velt::corvane::agent::LogEntry>& entries)>;

struct logWorker {
  std::string logname;
  std::string stage;
  std::string status;
  std::string uuid;
  uint64_t seq = 0;  // records attempted so far, failed ones included
  std::string step;
  std::string costTime;
  std::string execution;  // adds the "execution" tag when not empty

  // Where the worker's own lines and those of the agent push are printed.
  OutputStreams output;

  // Empty: PushLogsDataCode with the host agent's own objects, printing on
  // `output`. Set only by tests.
  PushFunc push;

  // Pushes one batch (lines each ending in "\n") as one record. An empty
  // batch is a no-op that leaves `seq` alone; otherwise `seq` advances
  // whether or not the agent takes the record, and a refused record comes
  // back as "failed to push: <code>\n".
  Error agentPushLog(std::string_view batch);

  // Takes lines from `queue` until it is closed and drained, pushing them in
  // batches of at most LogRowSize lines. A batch goes out when the next line
  // would overfill it, when `period` passes after the previous push, or when
  // the queue ends. Each batch goes out through pushBatch. Always returns
  // success.
  Error handleLogPush(LineQueue* queue, std::chrono::milliseconds period = kFlushPeriod);

  // Pushes one batch through agentPushLog. When its record is refused as too
  // large for the agent (kPushTooLarge), the batch is split at a line end
  // near its middle and the two parts are pushed in order, again split
  // while needed; a single line longer than kLinePiece bytes is first cut
  // into pieces of at most that size, each then shipped as a line of its
  // own. Every attempt takes a `seq` number of its own, so the refused one
  // leaves a gap. What is still refused is reported on standard error
  // (`output.err`) as "push log error:<error>" and dropped.
  void pushBatch(std::string_view batch);

  // Pushes the whole content of the file at `path` as one record, named
  // after the file unless `logname` is set. A read failure is returned
  // unchanged and pushes nothing.
  Error pushFile(const std::string& path);

 private:
  std::map<std::string, std::string> Tags() const;
  Error Push(const velt::corvane::agent::LogEntry& entry, int* code = nullptr);
  Error attemptPush(std::string_view batch, int* code);
  bool pushInParts(std::string_view batch);
};

// A worker with the given labels, `seq` 0, pushing through PushLogsData.
logWorker NewLogWorker(std::string logname, std::string stage, std::string status, std::string uuid, std::string step,
                       std::string costTime, std::string execution);

}  // namespace shiftpost::logship

#endif  // SHIFTPOST_LOGSHIP_WORKER_H_
