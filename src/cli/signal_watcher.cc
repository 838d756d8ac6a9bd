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
  std::thread([set] {
    int sig = 0;
    sigwait(&set, &sig);
  }).detach();
}

}  // namespace shiftpost::cli
