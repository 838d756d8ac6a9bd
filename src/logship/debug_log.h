// The process-wide debug log and batch size shared by the log-shipping and
// upload code.
//
// Both are written once by the command's action before any task starts and
// only read afterwards, so they need no lock. Each debug line goes out in a
// single write on a handle opened for append, so lines written by several
// tasks at once never interleave inside a line.
#ifndef SHIFTPOST_LOGSHIP_DEBUG_LOG_H_
#define SHIFTPOST_LOGSHIP_DEBUG_LOG_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace shiftpost::logship {

// Lines per batch and capacity of the line queue (the row-size rule).
inline int64_t LogRowSize = 100;

// Descriptor of the open debug log; -1 while debug mode is off.
inline int DebugLogFile = -1;

// Opens `path` for append (creating it with mode 0644) and stores the
// handle in DebugLogFile. A symbolic link at `path` is not followed and
// anything but a regular file is refused ("open <path>: not a regular
// file"), without waiting on a FIFO. On failure DebugLogFile stays -1.
Error OpenDebugLog(const std::string& path);

// Appends "YYYY-MM-DD HH:MM:SS : " + message + "\n" in one write, in local
// time; does nothing while debug mode is off. A failed write prints
// "Error writing to log file: write <path>: <reason>" on standard output and
// is otherwise ignored.
void logDebugFile(std::string_view message);

}  // namespace shiftpost::logship

#endif  // SHIFTPOST_LOGSHIP_DEBUG_LOG_H_
