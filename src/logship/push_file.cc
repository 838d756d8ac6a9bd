/*
 * Builds a log worker with the task's identity but no log name or status, points its output at the
 * caller's streams, and lets its pushFile send the file.
 */
#include "logship/push_file.h"

#include "logship/worker.h"

namespace shiftpost::logship {

Error PushFile(const std::string& filepath, const std::string& stage, const std::string& uuid, const std::string& step,
               const std::string& cost_time, const std::string& execution, const OutputStreams& output) {
  logWorker worker = NewLogWorker("", stage, "", uuid, step, cost_time, execution);
  worker.output = output;
  return worker.pushFile(filepath);
}

}  // namespace shiftpost::logship
