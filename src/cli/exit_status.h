// The exit status of a run.
//
// By default a failed command still exits 0 (its failure is the "run err:"
// line on standard error): callers rely on that. 1 means the debug log could
// not be opened, 3 an unknown command, and a command with a status of its
// own (check) exits with it.
//
// With SHIFTPOST_STRICT_EXIT=1 in the environment two more statuses tell a
// caller what happened without reading standard error:
//   kStrictRunFailed (4)   the command failed ("run err: ...")
//   kStrictIncomplete (5)  it completed but skipped a source path or failed
//                          a push to the host agent
// 1, 3 and a command's own status keep their meanings; a failed command
// takes precedence over an unopened debug log, which takes precedence over
// a skipped path.
#ifndef SHIFTPOST_CLI_EXIT_STATUS_H_
#define SHIFTPOST_CLI_EXIT_STATUS_H_

#include "cli/flags.h"

namespace shiftpost::cli {

inline constexpr char kStrictExitEnv[] = "SHIFTPOST_STRICT_EXIT";
inline constexpr int kStrictRunFailed = 4;
inline constexpr int kStrictIncomplete = 5;

// True when SHIFTPOST_STRICT_EXIT is exactly "1".
bool StrictExitRequested();

// The status for `result`, given whether the debug log failed, whether the
// run left something out, and the status the command asked for (-1: none).
int ExitStatus(const RunResult& result, bool debug_log_failed, bool left_out, int command_status, bool strict);

}  // namespace shiftpost::cli

#endif  // SHIFTPOST_CLI_EXIT_STATUS_H_
