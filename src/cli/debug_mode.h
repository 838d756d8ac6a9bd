// Debug mode of a command: opens "shiftpost.log" in --debug-log-path when
// --debug is set. Called by every command action before it reads its
// options, on the main thread, before any task starts.
#ifndef SHIFTPOST_CLI_DEBUG_MODE_H_
#define SHIFTPOST_CLI_DEBUG_MODE_H_

#include "cli/flags.h"

namespace shiftpost::cli {

// Without --debug does nothing. Otherwise creates the directory (0750, with
// parents) when missing, prints "Debug mode is enabled, log file: <path> ,
// log row size: <n>" and opens the log; when the log cannot be opened prints
// "Error creating log file: <reason>" and returns with debug mode off, so
// the command still does its work (and reads its input to the end); the
// run then ends with status 1 (DebugLogFailed).
void setDebugMode(const Context& ctx);

// True once setDebugMode failed to open the debug log.
bool DebugLogFailed();

// The row-size rule: --log-row-size n is taken when 1 <= n <= 999999,
// otherwise LogRowSize stays as it is (100).
void setLogRowSize(const Context& ctx);

}  // namespace shiftpost::cli

#endif  // SHIFTPOST_CLI_DEBUG_MODE_H_
