// What a run left undone while it still completed, and the exit status a
// command asks for, kept process-wide in one place.
//
// The commands report a skipped source path or a failed push with a line of
// their own and carry on (their exit status stays 0); callers that opt in to
// a strict exit status learn of it through RunLeftSomethingOut. A command
// whose exit status is its own (check) sets it with SetCommandExitStatus.
//
// Safe to call from any thread.
#ifndef SHIFTPOST_COMMON_RUN_RECORD_H_
#define SHIFTPOST_COMMON_RUN_RECORD_H_

namespace shiftpost {

// A path was skipped with a line: a source named by the caller (missing,
// not a file...) or an entry of a zipped tree that could not be archived.
void NotePathSkipped();
// A push to the host agent failed and its lines are lost.
void NotePushFailed();
// True once either of the above happened in this process.
bool RunLeftSomethingOut();

// The exit status a command asks for; -1 until one is set.
void SetCommandExitStatus(int status);
int CommandExitStatus();

// Forgets everything recorded; for tests.
void ResetRunRecord();

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_RUN_RECORD_H_
