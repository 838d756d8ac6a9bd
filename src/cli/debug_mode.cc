#include "cli/debug_mode.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "common/paths.h"
#include "logship/debug_log.h"

namespace shiftpost::cli {

namespace {

// Set when --debug was asked for and the log could not be opened; the run
// goes on without a debug log and its exit status becomes 1.
bool debug_log_failed = false;

// mkdir -p; errors are left for the open that follows to report.
void MakeDirs(const std::string& dir, mode_t mode) {
  std::string clean = CleanPath(dir);
  for (size_t i = 1; i <= clean.size(); ++i) {
    if (i == clean.size() || clean[i] == '/') {
      std::string prefix = clean.substr(0, i);
      if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return;
    }
  }
}

}  // namespace

void setDebugMode(const Context& ctx) {
  if (!ctx.Bool("debug")) return;
  std::string dir = ctx.String("debug-log-path");
  if (!IsValidPath(dir)) MakeDirs(dir, 0750);
  std::string path = CleanPath(JoinPath(dir, "shiftpost.log"));
  std::printf("Debug mode is enabled, log file: %s , log row size: %lld\n", path.c_str(),
              static_cast<long long>(logship::LogRowSize));
  if (Error e = logship::OpenDebugLog(path); !e.ok()) {
    // Ending here would leave the input unread (the upstream then dies of
    // SIGPIPE) and nothing shipped; the status still tells the caller.
    std::printf("Error creating log file: %s\n", e.message().c_str());
    debug_log_failed = true;
  }
  std::fflush(stdout);
}

bool DebugLogFailed() { return debug_log_failed; }

void setLogRowSize(const Context& ctx) {
  int64_t n = ctx.Int("log-row-size");
  if (n >= 1 && n <= 999999) logship::LogRowSize = n;
}

}  // namespace shiftpost::cli
