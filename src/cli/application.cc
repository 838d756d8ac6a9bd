#include "cli/application.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/debug_mode.h"
#include "cli/exit_status.h"
#include "cli/hints.h"
#include "cli/signal_watcher.h"
#include "common/run_record.h"

namespace shiftpost::cli {

int Main(int argc, char** argv) {
  StartSignalWatcher();
  App app = NewApp();
  std::vector<std::string> args(argv, argv + argc);
  RunResult r = Run(app, args, stdout, stderr);
  std::fflush(stdout);
  if (!r.err.ok()) {
    std::fprintf(stderr, "run err: %s\n", r.err.message().c_str());
    PrintHint(r.err, stderr);
  }
  return ExitStatus(r, DebugLogFailed(), RunLeftSomethingOut(), CommandExitStatus(), StrictExitRequested());
}

}  // namespace shiftpost::cli
