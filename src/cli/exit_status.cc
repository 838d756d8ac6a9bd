/*
 * Maps a run's result to the process exit status.
 */
#include "cli/exit_status.h"

#include <cstdlib>
#include <cstring>

namespace shiftpost::cli {

bool StrictExitRequested() {
  const char* v = std::getenv(kStrictExitEnv);
  return v != nullptr && std::strcmp(v, "1") == 0;
}

int ExitStatus(const RunResult& result, bool debug_log_failed, bool left_out, int command_status, bool strict) {
  // The parser's own (3 for an unknown command), then the command's.
  if (result.exit_code > 0) return result.exit_code;
  // check always returns an ok Error, so its recorded status applies. With strict mode on, a
  // failed command yields 4 even when the debug log also failed.
  if (command_status >= 0 && result.err.ok()) return command_status;
  if (strict && !result.err.ok()) return kStrictRunFailed;
  if (debug_log_failed) return 1;
  if (strict && left_out) return kStrictIncomplete;
  return 0;
}

}  // namespace shiftpost::cli
