// The work of the push-file command: the whole content of one file (a report
// an upgrade step wrote, say) goes to the host agent as a single record,
// labelled with the task's identity like the log batches.
//
// Called once per run by the command's action. The file is read whole into
// memory; the agent channel's own size limit decides whether it fits.
#ifndef SHIFTPOST_LOGSHIP_PUSH_FILE_H_
#define SHIFTPOST_LOGSHIP_PUSH_FILE_H_

#include <string>

#include "common/error.h"

namespace shiftpost {

// Pushes the file at `filepath` as one record named after the file. A file
// that cannot be read comes back as the read error, and nothing is pushed;
// a refused record as "failed to push: <code>\n". Writes no debug lines.
Error PushFile(const std::string& filepath, const std::string& stage, const std::string& uuid,
               const std::string& step, const std::string& cost_time, const std::string& execution);

}  // namespace shiftpost

#endif  // SHIFTPOST_LOGSHIP_PUSH_FILE_H_
