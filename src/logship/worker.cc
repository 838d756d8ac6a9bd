#include "logship/worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "agent/entry_text.h"
#include "agent/ipc/vardin_ipc.h"
#include "common/paths.h"
#include "common/print.h"
#include "common/read_file.h"
#include "common/run_record.h"
#include "logship/debug_log.h"
#include "logship/line_scanner.h"

namespace shiftpost::logship {

namespace {

using velt::corvane::agent::LogEntry;

// Nanoseconds within the current second of the wall clock. The agent gets
// only this part, not a full time stamp; `seq` orders the records.
uint64_t SubSecondNanos() {
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return static_cast<uint64_t>(ns % 1000000000);
}

// No record can hold more than this: deflate compresses at best about
// 1,032 to 1, and a compressed record holds at most kMaxItemSize bytes.
constexpr int64_t kMaxDeflateRatio = 1032;
constexpr int64_t kMaxRecordContent = int64_t{agent::kMaxItemSize} * kMaxDeflateRatio;

Error TooLargeForARecord(const std::string& path, int64_t size) {
  return Error::Format("read {}: file too large for one record ({} bytes or more; at most {} can fit)", path, size,
                       kMaxRecordContent);
}

}  // namespace

logWorker NewLogWorker(std::string logname, std::string stage, std::string status, std::string uuid, std::string step,
                       std::string costTime, std::string execution) {
  logWorker w;
  w.logname = std::move(logname);
  w.stage = std::move(stage);
  w.status = std::move(status);
  w.uuid = std::move(uuid);
  w.step = std::move(step);
  w.costTime = std::move(costTime);
  w.execution = std::move(execution);
  return w;
}

std::map<std::string, std::string> logWorker::Tags() const {
  // clang-format off
  std::map<std::string, std::string> tags = {
      {"shiftpost_ver", kPluginVersion}, {"uuid", uuid},     {"status", status},
      {"stage", stage},                  {"step", step},     {"cost_time", costTime},
  };
  // clang-format on
  if (!execution.empty()) tags["execution"] = execution;
  return tags;
}

Error logWorker::Push(const LogEntry& entry, int* code) {
  std::map<std::string, std::string> attr;
  int r;
  if (push) {
    r = push(kPluginName, kPluginVersion, "", &attr, {entry});
  } else {
    agent::VardinTarget target;
    target.output = output;
    r = agent::PushLogsDataCode(target, kPluginName, kPluginVersion, "", &attr, {entry});
  }
  if (code != nullptr) *code = r;
  // The message keeps the form callers have always seen: the reason is in
  // the writer's own lines on standard output.
  if (r != 0) return Error::Format("failed to push: {}\n", -1);
  return Error();
}

Error logWorker::agentPushLog(std::string_view batch) {
  int code = 0;
  return attemptPush(batch, &code);
}

Error logWorker::attemptPush(std::string_view batch, int* code) {
  *code = 0;
  if (batch.empty()) return Error();
  ++seq;
  if (logname.empty()) logname = stage;
  LogEntry entry;
  entry.set_ts_ns(SubSecondNanos());
  entry.set_seq(seq);
  entry.set_name(logname);
  for (auto& [k, v] : Tags()) (*entry.mutable_tags())[k] = v;
  entry.set_value(batch.data(), batch.size());
  // Rendering a whole batch as text is not free; skip it when nobody reads it.
  if (DebugLogFile >= 0) logDebugFile("agentPushLog: " + agent::EntryText(entry));
  Error err = Push(entry, code);
  if (!err.ok()) logDebugFile("agentPushLog: " + err.message());
  return err;
}

void logWorker::pushBatch(std::string_view batch) {
  int code = 0;
  Error err = attemptPush(batch, &code);
  if (code == agent::kPushTooLarge && pushInParts(batch)) return;
  if (!err.ok()) {
    Print(output.err, "push log error:{}\n", err);
    NotePushFailed();
  }
}

// Pushes `batch` (refused as too large) in two parts, or returns false when
// it is a single line too short to cut.
bool logWorker::pushInParts(std::string_view batch) {
  if (batch.size() < 2) return false;
  std::size_t body = batch.size() - 1;  // every batch ends in "\n"
  std::size_t mid = batch.size() / 2;
  std::size_t cut = batch.rfind('\n', std::min(mid, body - 1));
  if (cut == std::string_view::npos) cut = batch.find('\n', mid);
  if (cut != std::string_view::npos && cut < body) {
    pushBatch(batch.substr(0, cut + 1));
    pushBatch(batch.substr(cut + 1));
    return true;
  }
  if (body <= kLinePiece) return false;
  std::string pieces;
  pieces.reserve(body + body / kLinePiece + 1);
  for (std::size_t at = 0; at < body; at += kLinePiece) {
    pieces.append(batch.substr(at, std::min(kLinePiece, body - at))).push_back('\n');
  }
  // The whole line was just refused: start with its halves.
  return pushInParts(pieces);
}

Error logWorker::handleLogPush(LineQueue* queue, std::chrono::milliseconds period) {
  using Clock = LineQueue::Clock;
  std::string batch;
  int64_t count = 0;
  Clock::time_point deadline = Clock::now() + period;

  auto flush = [&] {
    pushBatch(batch);
    deadline = Clock::now() + period;
    batch.clear();  // keeps the storage for the next batch
    count = 0;
  };

  std::vector<std::string> lines;
  for (;;) {
    // The timer is looked at before the queue so that it also fires while
    // lines keep coming faster than a batch fills.
    if (Clock::now() >= deadline) {
      if (count > 0) {
        flush();
      } else {
        // Re-armed even when nothing was pending, so a line that arrives
        // later still leaves within one period.
        deadline = Clock::now() + period;
      }
      continue;
    }
    // Never take more lines than the batch can hold plus the one that
    // pushes it out, so memory stays within the queue and one batch.
    std::size_t room = count < LogRowSize ? static_cast<std::size_t>(LogRowSize - count) : 1;
    lines.clear();
    LineQueue::PopStatus status = queue->PopUntil(deadline, room, &lines);
    if (status == LineQueue::PopStatus::kClosed) break;
    for (std::string& line : lines) {
      if (line.empty()) continue;
      if (count >= LogRowSize) flush();
      batch.append(line);
      ++count;
    }
  }
  if (count > 0) flush();
  return Error();
}

Error logWorker::pushFile(const std::string& path) {
  // A file that cannot fit one record fails before it is read (or, when
  // its size does not tell, as soon as it has given more than could fit),
  // so memory stays bounded by what one record can carry.
  ReadFileOptions options;
  options.max_bytes = kMaxRecordContent;
  options.too_large = [&path](int64_t size) { return TooLargeForARecord(path, size); };
  Result<std::string> content = ReadWholeFile(path, options);
  if (!content.ok()) return content.err;
  if (logname.empty()) logname = BaseName(path);
  ++seq;
  LogEntry entry;  // no time stamp: the agent tells whole files by its absence
  entry.set_seq(seq);
  entry.set_name(logname);
  for (auto& [k, v] : Tags()) (*entry.mutable_tags())[k] = v;
  *entry.mutable_value() = std::move(content.value);
  return Push(entry);
}

}  // namespace shiftpost::logship
