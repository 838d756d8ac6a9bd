#include "cli/signal_watcher.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace shiftpost::cli {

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
    sigwait(&set, &sig);
  }).detach();
}

}  // namespace shiftpost::cli
