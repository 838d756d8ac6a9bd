#include "agent/ipc/vardin_ipc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

namespace shiftpost::agent {

std::string AgentObjectProblem(const struct stat& st, AgentObject kind) {
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != 0 && st.st_uid != geteuid()) {
    return "owned by uid " + std::to_string(st.st_uid) + ", neither root nor this user";
  }
  if (st.st_nlink != 1) return std::to_string(st.st_nlink) + " links";
  if (st.st_uid != 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[16];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("mode ") + mode + " lets group or others write it";
  }
  if (kind == AgentObject::kRegion && st.st_size != kVardinShmSize) {
    return "not " + std::to_string(kVardinShmSize) + " bytes";
  }
  if (kind == AgentObject::kSemaphoreFile && st.st_size < static_cast<off_t>(sizeof(sem_t))) {
    return "smaller than a semaphore (" + std::to_string(sizeof(sem_t)) + " bytes)";
  }
  return "";
}

std::string SemaphoreFilePath(const char* name) { return std::string("/dev/shm/sem.") + name; }

namespace {

// Semaphores whose last wait timed out, by name (see kSemWaitAfterTimeout).
std::mutex g_sem_timeout_mu;
std::set<std::string> g_sem_timed_out;  // guarded by g_sem_timeout_mu

// The wait for `name`, shortened while its last one timed out.
std::chrono::milliseconds SemWait(const std::string& name) {
  std::lock_guard<std::mutex> lock(g_sem_timeout_mu);
  return g_sem_timed_out.count(name) != 0 ? std::min(kSemWait, kSemWaitAfterTimeout) : kSemWait;
}

void NoteSemWait(const std::string& name, bool timed_out) {
  std::lock_guard<std::mutex> lock(g_sem_timeout_mu);
  if (timed_out) {
    g_sem_timed_out.insert(name);
  } else {
    g_sem_timed_out.erase(name);
  }
}

}  // namespace

sem_t* IPCSem::get_sem(const char* name) {
  sem_t* s = sem_open(name, 0);
  if (s == SEM_FAILED) {
    Print(err_, "Failed to get semaphore\n");
    return nullptr;
  }
  sem_ = s;
  name_ = name;
  return sem_;
}

int IPCSem::lock_p() {
  std::chrono::milliseconds limit = SemWait(name_);
  // On the monotonic clock: the wall clock may be set during an upgrade.
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  deadline.tv_sec += ns / 1000000000 + (deadline.tv_nsec + ns % 1000000000) / 1000000000;
  deadline.tv_nsec = (deadline.tv_nsec + ns % 1000000000) % 1000000000;
  int rc;
  do {
    rc = sem_clockwait(sem_, CLOCK_MONOTONIC, &deadline);
  } while (rc != 0 && errno == EINTR);
  int err = errno;
  NoteSemWait(name_, rc != 0 && err == ETIMEDOUT);
  if (rc != 0) {
    Print(err_, "semaphore lock failed [{}]\n", std::strerror(err));
    return -1;
  }
  return 0;
}

int IPCSem::unlock_v() {
  if (sem_post(sem_) != 0) {
    Print(err_, "semaphore unlock failed [{}]\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

namespace {

std::mutex g_kept_mu;
sem_t* g_kept_sem = nullptr;  // guarded by g_kept_mu

}  // namespace

void IPCSem::close_sem() {
  if (sem_ == nullptr) return;
  sem_t* to_close = sem_;
  {
    std::lock_guard<std::mutex> lock(g_kept_mu);
    // A handle on another file than the kept one replaces it.
    if (sem_ != g_kept_sem) std::swap(to_close, g_kept_sem);
  }
  if (to_close != nullptr) sem_close(to_close);
  sem_ = nullptr;
}

void ReleaseKeptSemaphore() {
  sem_t* kept;
  {
    std::lock_guard<std::mutex> lock(g_kept_mu);
    kept = std::exchange(g_kept_sem, nullptr);
  }
  if (kept != nullptr) sem_close(kept);
}

int IPCMem::get_shm(const char* name, int32_t size) {
  refusal_.clear();
  // The C library adds O_NOFOLLOW; O_NONBLOCK keeps a FIFO from holding up
  // the open.
  fd_ = shm_open(name, O_RDWR | O_NONBLOCK, 0);
  if (fd_ < 0) {
    Print(err_, "Failed to get shmget {}\n", name);
    return -1;
  }
  // The agent makes the region at its full size, so a region of another
  // size is not its own: it is refused, never resized.
  struct stat st;
  if (fstat(fd_, &st) != 0) {
    refusal_ = std::string("fstat: ") + std::strerror(errno);
  } else {
    refusal_ = AgentObjectProblem(st, AgentObject::kRegion);
    if (refusal_.empty() && st.st_size != size) refusal_ = "not " + std::to_string(size) + " bytes";
  }
  if (refusal_.empty()) return fd_;
  release();
  return -1;
}

bool IPCMem::read_at(int64_t offset, void* buf, size_t n) {
  ssize_t got;
  do {
    got = pread(fd_, buf, n, offset);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(n);
}

bool IPCMem::write_at(int64_t offset, const struct iovec* iov, int count) {
  // Records have two pieces at most; a fixed array keeps the call free of
  // allocations.
  constexpr int kMaxPieces = 4;
  if (count > kMaxPieces) return false;
  struct iovec rest[kMaxPieces];
  std::copy(iov, iov + count, rest);
  int i = 0;
  while (i < count) {
    if (rest[i].iov_len == 0) {
      ++i;
      continue;
    }
    ssize_t n = pwritev(fd_, rest + i, count - i, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    offset += n;
    // Skip what went out; a short write resumes inside the piece it cut.
    for (size_t left = n; left > 0;) {
      size_t take = std::min(left, rest[i].iov_len);
      rest[i].iov_base = static_cast<char*>(rest[i].iov_base) + take;
      rest[i].iov_len -= take;
      left -= take;
      if (rest[i].iov_len == 0) ++i;
    }
  }
  return true;
}

void IPCMem::release() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

namespace {

// What one append attempt did: its code, the used-size word it saw (0 when
// it saw none) and the line to print on standard output. The line is only
// printed once the semaphore is posted: a write to a pipe nobody reads
// blocks, and it must not hold up the agent and every other writer.
struct Attempt {
  int32_t code;
  int32_t used;
  std::string line;
};

template <typename... Args>
std::string Line(const char* format, Args... args) {
  char buf[160];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof buf - 1));
}

// The part of a push that runs with both objects open; the caller releases
// them whatever happens here.
Attempt AppendRecord(IPCSem& sem, IPCMem& mem, const char* data, int32_t len) {
  // Checked before `len + 5` is formed, so the sum can neither overflow nor
  // turn a negative count into a copy.
  if (len < 0 || (len > 0 && data == nullptr)) {
    return {kPushBadLength, 0, Line("err, push data invalid length [%d]\n", len)};
  }
  if (len > kMaxItemSize - kRecordOverhead) {
    return {kPushTooLarge, 0, Line("err, push data limit length exceeded [%d]\n", kMaxItemSize)};
  }
  int32_t item_size = len + kRecordOverhead;

  if (sem.lock_p() != 0) return {kPushLockFailed, 0, ""};
  Attempt out{kPushOk, 0, ""};
  if (!mem.read_at(0, &out.used, sizeof(out.used))) {
    out = {kPushIoFailed, 0, Line("Failed to read ipc mem [%s]\n", std::strerror(errno))};
  } else if (out.used < static_cast<int32_t>(sizeof(int32_t)) || out.used > kVardinShmSize) {
    out = {kPushCorruptRegion, out.used, Line("Failed to push data, mem used size invalid [%d]\n", out.used)};
  } else if (out.used + item_size > kVardinShmSize - 1) {
    out = {kPushRegionFull, out.used, Line("Failed to push data, mem used limit [%d]\n", kVardinShmSize)};
  } else {
    // The length word and the payload in one write; the used-size word
    // moves only once the whole record is in place.
    struct iovec record[2] = {{&len, sizeof(len)}, {const_cast<char*>(data), static_cast<size_t>(len)}};
    int32_t new_used = out.used + item_size;
    struct iovec word[1] = {{&new_used, sizeof(new_used)}};
    if (!mem.write_at(out.used, record, 2) || !mem.write_at(0, word, 1)) {
      out = {kPushIoFailed, out.used, Line("Failed to write ipc mem [%s]\n", std::strerror(errno))};
    } else {
      out.line = Line("push data succeed, used_size=%d, json data size=%d, item size=%d\n", new_used, len, item_size);
    }
  }
  sem.unlock_v();
  return out;
}

void PrintLine(std::FILE* out, const std::string& line) {
  if (!line.empty()) std::fwrite(line.data(), 1, line.size(), out);
}

// Regions whose agent was seen not to drain during a whole wait, with the
// used-size word seen last. A push to such a region fails at once until the
// word is seen lower (the agent drained) or an append succeeds.
std::mutex g_stall_mu;
std::map<std::string, int32_t> g_stalled;  // guarded by g_stall_mu

// True when a full region is known not to drain, so waiting is pointless.
// A lower used-size word than at the stall means a drain: wait again.
bool KnownStalled(const std::string& shm, int32_t used) {
  std::lock_guard<std::mutex> lock(g_stall_mu);
  auto it = g_stalled.find(shm);
  if (it == g_stalled.end()) return false;
  if (used < it->second) {
    g_stalled.erase(it);
    return false;
  }
  it->second = used;
  return true;
}

void NoteOutcome(const std::string& shm, const Attempt& a, bool drained) {
  std::lock_guard<std::mutex> lock(g_stall_mu);
  if (a.code == kPushRegionFull && !drained) {
    g_stalled[shm] = a.used;
  } else {
    g_stalled.erase(shm);
  }
}

// Appends through open objects, waiting while the region is full as `wait`
// allows (see PushVardinDataWaiting).
Attempt AppendWaiting(IPCSem& sem, IPCMem& mem, const char* shm_name, const char* data, int32_t len,
                      const FullRegionWait& wait) {
  Attempt a = AppendRecord(sem, mem, data, len);
  if (a.code != kPushRegionFull || KnownStalled(shm_name, a.used)) return a;
  auto deadline = std::chrono::steady_clock::now() + wait.total;
  bool drained = false;
  while (a.code == kPushRegionFull && std::chrono::steady_clock::now() + wait.pause <= deadline) {
    std::this_thread::sleep_for(wait.pause);
    int32_t before = a.used;
    a = AppendRecord(sem, mem, data, len);
    if (a.code == kPushRegionFull && a.used < before) drained = true;
  }
  NoteOutcome(shm_name, a, drained);
  return a;
}

// Opens both objects, runs `append` with them, releases them and prints the
// attempt's line.
template <typename Append>
int32_t WithObjects(const char* sem_name, const char* shm_name, const OutputStreams& output, Append append) {
  // A missing file is left to sem_open, which reports it as before.
  struct stat st;
  std::string sem_file = SemaphoreFilePath(sem_name);
  if (lstat(sem_file.c_str(), &st) == 0) {
    std::string why = AgentObjectProblem(st, AgentObject::kSemaphoreFile);
    if (!why.empty()) {
      PrintLine(output.out, "Failed to get ipc sem, not the agent's [" + sem_file + ": " + why + "]\n");
      return kPushNotAgentObject;
    }
  }
  IPCSem sem(output.err);
  if (sem.get_sem(sem_name) == nullptr) {
    Print(output.out, "Failed to get ipc sem id {}\n", 0);
    return kPushNoSem;
  }
  IPCMem mem(output.err);
  Attempt a{kPushNoShm, 0, "Failed to get ipc mem\n"};
  if (mem.get_shm(shm_name, kVardinShmSize) >= 0) {
    a = append(sem, mem);
  } else if (!mem.refusal().empty()) {
    a = {kPushNotAgentObject, 0,
         std::string("Failed to get ipc mem, not the agent's [/dev/shm/") + shm_name + ": " + mem.refusal() + "]\n"};
  }
  mem.release();
  sem.close_sem();
  PrintLine(output.out, a.line);
  return a.code;
}

}  // namespace

int32_t PushVardinData(const char* sem_name, const char* shm_name, const char* data, int32_t len,
                       const OutputStreams& output) {
  return WithObjects(sem_name, shm_name, output,
                     [&](IPCSem& sem, IPCMem& mem) { return AppendRecord(sem, mem, data, len); });
}

int32_t PushVardinDataWaiting(const char* sem_name, const char* shm_name, const char* data, int32_t len,
                              const FullRegionWait& wait, const OutputStreams& output) {
  return WithObjects(sem_name, shm_name, output,
                     [&](IPCSem& sem, IPCMem& mem) { return AppendWaiting(sem, mem, shm_name, data, len, wait); });
}

}  // namespace shiftpost::agent

extern "C" int32_t qeb_vardin_push_data(const char* data, int32_t len) {
  return shiftpost::agent::PushVardinData(shiftpost::agent::kVardinSemName, shiftpost::agent::kVardinShmName, data,
                                          len);
}
