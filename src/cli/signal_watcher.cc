#include "cli/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <string>
#include <thread>

namespace shiftpost::cli {
namespace {

// Someone at a terminal who presses Ctrl-C expects the program to end; say
// once why it does not and how it does. Written with one write(2) from the
// watcher thread, so it never waits on a lock the main thread holds.
void TellIgnored(int sig) {
  if (!isatty(STDIN_FILENO)) return;
  const char* name = sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : "SIGHUP";
  std::string line = std::string("shiftpost: ") + name +
                     " ignored (so are SIGINT, SIGTERM and SIGHUP from now on): the run ends when its "
                     "input ends; press Ctrl-D to end the input\n";
  ssize_t n = write(STDERR_FILENO, line.data(), line.size());
  (void)n;
}

}  // namespace

void StartSignalWatcher() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Progress lines go to standard output; when whoever reads it has gone
  // away, a write must fail quietly instead of ending the run before the
  // rest of the input is shipped.
  signal(SIGPIPE, SIG_IGN);
  std::thread([set] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) TellIgnored(sig);
  }).detach();
}

}  // namespace shiftpost::cli
