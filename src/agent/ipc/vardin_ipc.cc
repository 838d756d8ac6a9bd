#include "agent/ipc/vardin_ipc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

namespace shiftpost {

sem_t* IPCSem::get_sem(const char* name) {
  sem_t* s = sem_open(name, 0);
  if (s == SEM_FAILED) {
    std::fputs("Failed to get semaphore\n", stderr);
    return nullptr;
  }
  sem_ = s;
  return sem_;
}

int IPCSem::lock_p() {
  int rc;
  do {
    rc = sem_wait(sem_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    std::fprintf(stderr, "semaphore lock failed [%s]\n", std::strerror(errno));
    return -1;
  }
  return 0;
}

int IPCSem::unlock_v() {
  if (sem_post(sem_) != 0) {
    std::fprintf(stderr, "semaphore unlock failed [%s]\n", std::strerror(errno));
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
  fd_ = shm_open(name, O_RDWR, 0);
  if (fd_ < 0) {
    std::fprintf(stderr, "Failed to get shmget %s\n", name);
    return -1;
  }
  if (ftruncate(fd_, size) != 0) {
    std::fprintf(stderr, "Failed to init truncate %s\n", name);
    return -1;
  }
  return fd_;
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

// The part of a push that runs with both objects open; the caller releases
// them whatever happens here.
int32_t AppendRecord(IPCSem& sem, IPCMem& mem, const char* data, int32_t len) {
  // Checked before `len + 5` is formed, so the sum can neither overflow nor
  // turn a negative count into a copy.
  if (len < 0 || (len > 0 && data == nullptr)) {
    std::printf("err, push data invalid length [%d]\n", len);
    return kPushBadLength;
  }
  if (len > kMaxItemSize - kRecordOverhead) {
    std::printf("err, push data limit length exceeded [%d]\n", kMaxItemSize);
    return kPushTooLarge;
  }
  int32_t item_size = len + kRecordOverhead;

  if (sem.lock_p() != 0) return kPushLockFailed;
  int32_t used = 0;
  if (!mem.read_at(0, &used, sizeof(used))) {
    int err = errno;
    sem.unlock_v();
    std::printf("Failed to read ipc mem [%s]\n", std::strerror(err));
    return kPushIoFailed;
  }
  if (used < static_cast<int32_t>(sizeof(int32_t)) || used > kVardinShmSize) {
    sem.unlock_v();
    std::printf("Failed to push data, mem used size invalid [%d]\n", used);
    return kPushCorruptRegion;
  }
  if (used + item_size > kVardinShmSize - 1) {
    sem.unlock_v();
    std::printf("Failed to push data, mem used limit [%d]\n", kVardinShmSize);
    return kPushRegionFull;
  }
  // The length word and the payload in one write; the used-size word moves
  // only once the whole record is in place.
  struct iovec record[2] = {{&len, sizeof(len)}, {const_cast<char*>(data), static_cast<size_t>(len)}};
  int32_t new_used = used + item_size;
  struct iovec word[1] = {{&new_used, sizeof(new_used)}};
  if (!mem.write_at(used, record, 2) || !mem.write_at(0, word, 1)) {
    int err = errno;
    sem.unlock_v();
    std::printf("Failed to write ipc mem [%s]\n", std::strerror(err));
    return kPushIoFailed;
  }
  std::printf("push data succeed, used_size=%d, json data size=%d, item size=%d\n", new_used, len,
              item_size);
  sem.unlock_v();
  return kPushOk;
}

}  // namespace

int32_t PushVardinData(const char* sem_name, const char* shm_name, const char* data, int32_t len) {
  IPCSem sem;
  if (sem.get_sem(sem_name) == nullptr) {
    std::printf("Failed to get ipc sem id %d\n", 0);
    return kPushNoSem;
  }
  IPCMem mem;
  int32_t rc;
  if (mem.get_shm(shm_name, kVardinShmSize) < 0) {
    std::puts("Failed to get ipc mem");
    rc = kPushNoShm;
  } else {
    rc = AppendRecord(sem, mem, data, len);
  }
  mem.release();
  sem.close_sem();
  return rc;
}

}  // namespace shiftpost

extern "C" int32_t qeb_vardin_push_data(const char* data, int32_t len) {
  return shiftpost::PushVardinData(shiftpost::kVardinSemName, shiftpost::kVardinShmName, data, len);
}
