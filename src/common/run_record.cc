/*
 * Keeps two process-wide atomics: a flag that both Note functions set and only ResetRunRecord
 * clears, and an exit status that starts at -1 and is reset to it.
 */
#include "common/run_record.h"

#include <atomic>

namespace shiftpost {
namespace {

std::atomic<bool> left_out{false};
std::atomic<int> command_status{-1};

}  // namespace

void NotePathSkipped() { left_out.store(true); }
void NotePushFailed() { left_out.store(true); }
bool RunLeftSomethingOut() { return left_out.load(); }

void SetCommandExitStatus(int status) { command_status.store(status); }
int CommandExitStatus() { return command_status.load(); }

void ResetRunRecord() {
  left_out.store(false);
  command_status.store(-1);
}

}  // namespace shiftpost
