// Writer side of the host agent's shared-memory channel.
//
// The host agent owns a POSIX named semaphore and a 10 MiB POSIX shared-memory
// region; plug-ins append length-prefixed records to the region under the
// semaphore and the agent drains them. This unit only opens the two existing
// objects, appends one record per call and reports an integer code with a
// line of text; it never creates, removes or drains anything.
//
// Region layout (32-bit signed words in host byte order): offset 0 holds the
// used-size word U (first free offset, at least 4). A record at U is a length
// word L, L payload bytes and one reserved byte the writer never touches.
//
// The writer reaches the region with positional reads and writes on the
// object's descriptor rather than through a mapping. The bytes the agent sees
// through its own mapping are the same; the difference is cost and failure:
// mapping and unmapping 10 MiB on every call costs several times the
// compression of a batch (page-table updates and TLB shootdowns), and a store
// into a mapping of a full /dev/shm kills the process with SIGBUS where a
// write returns ENOSPC.
//
// Lines go to the process's standard output and error unless the caller
// passes other streams (OutputStreams).
//
// Called by the agent push (push.h) once per envelope. Every call opens and
// releases its own handles, so any number of threads and processes may call
// at once; the semaphore is the only lock.
//
// The C library shares one mapping among the open handles on a semaphore
// file and unmaps it when the last one closes. Mapping, first-touching and
// unmapping that page on every call costs more than the append itself (the
// unmap shoots down the TLB on every core the process runs on), so the
// process keeps the handle of the most recent call open: later calls still
// open the semaphore by name, and reuse the mapping while the name leads to
// the same file. A semaphore made anew by the agent is a new file and gets a
// mapping of its own, which then becomes the kept one.
//
// Any local user can create objects under the agent's names before the agent
// does. So both are checked before use (AgentObjectProblem): a region a user
// made would receive root's records for that user to read, a semaphore file
// shorter than a semaphore kills the writer with SIGBUS on its first touch.
// The semaphore is waited for a bounded time, so one held at 0 for good ends
// the call with -104 instead of hanging the program that feeds the agent.
#ifndef SHIFTPOST_AGENT_IPC_VARDIN_IPC_H_
#define SHIFTPOST_AGENT_IPC_VARDIN_IPC_H_

#include <semaphore.h>
#include <sys/stat.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/print.h"

namespace shiftpost::agent {

inline constexpr char kVardinSemName[] = "norix-vardin-sem-2023";
inline constexpr char kVardinShmName[] = "norix-vardin-shm-2023";
inline constexpr int32_t kVardinShmSize = 10485760;
// Length word plus the reserved byte.
inline constexpr int32_t kRecordOverhead = 5;
// Largest accepted payload length plus the overhead.
inline constexpr int32_t kMaxItemSize = 262143;

// Codes of qeb_vardin_push_data.
inline constexpr int32_t kPushOk = 0;
inline constexpr int32_t kPushTooLarge = -3;
inline constexpr int32_t kPushRegionFull = -4;
// A negative length or a missing payload pointer with a positive length.
inline constexpr int32_t kPushBadLength = -5;
// The used-size word is below 4 or beyond the region: the region is not ours
// to repair, so nothing is written.
inline constexpr int32_t kPushCorruptRegion = -6;
// The semaphore's file or the region is not the agent's object (type, owner,
// links, mode or size, see AgentObjectProblem): nothing is locked, read,
// written or resized.
inline constexpr int32_t kPushNotAgentObject = -7;
inline constexpr int32_t kPushNoSem = -102;
inline constexpr int32_t kPushNoShm = -103;
// The semaphore could not be taken within kSemWait (or the wait failed).
inline constexpr int32_t kPushLockFailed = -104;
// Reading or writing the region failed (for example /dev/shm is full); the
// used-size word was not advanced.
inline constexpr int32_t kPushIoFailed = -105;

// How long a push waits for the semaphore. Writers hold it for the few
// microseconds of an append and the agent for one drain, so a semaphore not
// free after this is held for good (a crashed writer, or a user who made it
// at 0).
inline constexpr std::chrono::milliseconds kSemWait{5000};
// The wait once a wait on the same semaphore has timed out, until one
// succeeds again: each record of a long run must not cost kSemWait anew.
inline constexpr std::chrono::milliseconds kSemWaitAfterTimeout{200};

// Which of the agent's objects a file is meant to be.
enum class AgentObject { kSemaphoreFile, kRegion };

// Why the file described by `st` is not what the host agent makes, or ""
// when it is: a regular file with one link, owned by root or the effective
// uid, not writable by group or others unless root owns it, and for the
// region exactly kVardinShmSize bytes, for the semaphore's file at least a
// sem_t. The reason reads like "mode 0666 lets group or others write it".
std::string AgentObjectProblem(const struct stat& st, AgentObject kind);

// The file the C library opens for the named semaphore `name`.
std::string SemaphoreFilePath(const char* name);

// A handle on the host agent's named semaphore.
class IPCSem {
 public:
  // The lines about failures go to `err`.
  explicit IPCSem(std::FILE* err = stderr) : err_(err) {}

  // Opens the existing semaphore `name` (never creates it). Returns the
  // handle, or nullptr after printing "Failed to get semaphore" on `err`.
  // The caller checks the file first (SemaphoreFilePath): /dev/shm is
  // sticky, so a file that passed the check cannot be swapped by another
  // user before this opens it.
  sem_t* get_sem(const char* name);
  // Waits at most kSemWait (kSemWaitAfterTimeout while the last wait on this
  // name timed out). 0, or -1 after a line on `err`.
  int lock_p();
  // Posts. 0, or -1 after a line on `err`.
  int unlock_v();
  // Releases the handle if one is open; the process keeps the most recent
  // handle (see above) and closes the one it kept before.
  void close_sem();

  sem_t* handle() const { return sem_; }

 private:
  sem_t* sem_ = nullptr;
  std::string name_;
  std::FILE* err_;
};

// Closes the semaphore handle the process keeps between calls, so that no
// handle of the writer's is left open. For tests; calls may follow.
void ReleaseKeptSemaphore();

// An open descriptor on the host agent's shared-memory region.
class IPCMem {
 public:
  // The line about a region that cannot be opened goes to `err`.
  explicit IPCMem(std::FILE* err = stderr) : fd_(-1), err_(err) {}

  // Opens the existing object `name` read-write (never creates it or changes
  // its size). Returns the descriptor, or -1: after a line on `err` when it
  // cannot be opened, or with refusal() set when it is not the agent's
  // object of `size` bytes (AgentObjectProblem).
  int get_shm(const char* name, int32_t size);
  // Reads `n` bytes at `offset`; false on failure or a short read.
  bool read_at(int64_t offset, void* buf, size_t n);
  // Writes the `count` pieces of `iov` back to back at `offset`, all of them
  // or fail.
  bool write_at(int64_t offset, const struct iovec* iov, int count);
  // Closes the descriptor if one is open.
  void release();

  int fd() const { return fd_; }
  // Why get_shm refused the object ("" when it did not).
  const std::string& refusal() const { return refusal_; }

 private:
  int fd_;
  std::FILE* err_;
  std::string refusal_;
};

// qeb_vardin_push_data against the named objects `sem_name` and `shm_name`;
// the entry point passes the host agent's fixed names. Every line is printed
// after the semaphore has been posted: the outcome's line on `output.out`,
// the lines of IPCSem and IPCMem on `output.err`.
int32_t PushVardinData(const char* sem_name, const char* shm_name, const char* data, int32_t len,
                       const OutputStreams& output = {});

// How long a push waits for the agent to make room in a full region. The
// agent drains every few hundred milliseconds, so a region full for a moment
// should not cost a record; an agent that does not drain at all must not
// hold up the program feeding it either.
struct FullRegionWait {
  std::chrono::milliseconds total{2000};  // all tries of one record together
  std::chrono::milliseconds pause{50};    // between two tries
};

// PushVardinData, except that a record refused with -4 is tried again after
// short pauses for at most `wait.total`, and only the last try's line is
// printed. Once a whole wait has passed without the agent draining (its
// used-size word never went down), later records for the same region fail
// at once with -4, until a drain shows (a lower used-size word, or an
// append that succeeds). Safe from several threads.
int32_t PushVardinDataWaiting(const char* sem_name, const char* shm_name, const char* data, int32_t len,
                              const FullRegionWait& wait = {}, const OutputStreams& output = {});

}  // namespace shiftpost::agent

// Appends one record holding `len` bytes of `data` to the host agent's region.
// Returns 0, -3 (too large), -4 (region full), -5 (bad length), -6 (corrupt
// used-size word), -7 (an object not the agent's), -102 (no semaphore), -103
// (no region), -104 (wait failed or timed out) or -105 (region read/write
// failed) and prints the matching line.
extern "C" int32_t qeb_vardin_push_data(const char* data, int32_t len);

#endif  // SHIFTPOST_AGENT_IPC_VARDIN_IPC_H_
