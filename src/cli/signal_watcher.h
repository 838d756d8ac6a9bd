// Keeps SIGINT, SIGTERM and SIGHUP from ending a run.
//
// The upgrade tool pipes into this program; a terminal interrupt or hang-up
// that ends the upstream process must not end this one before its input is
// shipped. StartSignalWatcher blocks the three signals for the calling thread
// (and so for every thread started after it) and starts one detached task
// that takes the first of them and ends. The block is never lifted, so later
// ones stay pending and are never acted on. Call it first in main, before any
// other thread exists. When standard input is a terminal, the first of the
// three prints one line on standard error saying that it is ignored and
// that Ctrl-D ends the input. SIGPIPE is ignored, so a closed standard output
// cannot end a run either; other signals keep their default behaviour.
#ifndef SHIFTPOST_CLI_SIGNAL_WATCHER_H_
#define SHIFTPOST_CLI_SIGNAL_WATCHER_H_

namespace shiftpost::cli {

void StartSignalWatcher();

}  // namespace shiftpost::cli

#endif  // SHIFTPOST_CLI_SIGNAL_WATCHER_H_
