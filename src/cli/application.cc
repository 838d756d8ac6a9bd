#include "cli/application.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

// A supervisor may start the program with a standard stream closed. The
// next descriptor opened would then take that number, and text meant for
// the stream would land in whatever got it (the host agent's region, an
// archive being written). Each closed one is held by /dev/null instead,
// before anything else is opened.
void HoldClosedStandardStreams() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int got = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    // The lower numbers are open by now, so the lowest free one is `fd`.
    if (got >= 0 && got != fd) {
      dup2(got, fd);
      close(got);
    }
  }
}

}  // namespace

int Main(int argc, char** argv) {
  HoldClosedStandardStreams();
  // Progress lines leave as they are printed, also into a pipe or a file:
  // a supervisor sees them in order with standard error (unbuffered), and
  // none is lost when the process is killed.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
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
