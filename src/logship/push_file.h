// The work of the push-file command: the whole content of one file (a report
// an upgrade step wrote, say) goes to the host agent as a single record,
// labelled with the task's identity like the log batches.
//
// Called once per run by the command's action. The file is read whole into
// memory; the agent channel's own size limit decides whether it fits, and a
// file larger than any record could hold (even at deflate's best ratio) is
// refused before it is read.
#ifndef SHIFTPOST_LOGSHIP_PUSH_FILE_H_
#define SHIFTPOST_LOGSHIP_PUSH_FILE_H_

#include <string>

#include "common/error.h"
#include "common/print.h"

namespace shiftpost::logship {

// Pushes the file at `filepath` as one record named after the file. A file
// that cannot be read, or is too large for one record, comes back as the
// read error ("read <path>: file too large for one record ..."), and
// nothing is pushed;
// a refused record as "failed to push: <code>\n". Writes no debug lines.
// The agent push prints its lines on `output`.
Error PushFile(const std::string& filepath, const std::string& stage, const std::string& uuid, const std::string& step,
               const std::string& cost_time, const std::string& execution, const OutputStreams& output = {});

}  // namespace shiftpost::logship

#endif  // SHIFTPOST_LOGSHIP_PUSH_FILE_H_
