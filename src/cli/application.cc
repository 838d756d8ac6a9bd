#include "cli/application.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "cli/debug_mode.h"
#include "cli/signal_watcher.h"

namespace shiftpost::cli {

int Main(int argc, char** argv) {
  StartSignalWatcher();
  App app = NewApp();
  std::vector<std::string> args(argv, argv + argc);
  RunResult r = Run(app, args, stdout, stderr);
  std::fflush(stdout);
  if (!r.err.ok()) std::fprintf(stderr, "run err: %s\n", r.err.message().c_str());
  int code = r.exit_code >= 0 ? r.exit_code : 0;
  // The command ran without the debug log it was asked to keep.
  if (code == 0 && DebugLogFailed()) code = 1;
  return code;
}

}  // namespace shiftpost::cli
