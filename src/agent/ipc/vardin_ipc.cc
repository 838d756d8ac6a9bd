#include "agent/ipc/vardin_ipc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

void IPCSem::close_sem() {
  if (sem_ != nullptr) sem_close(sem_);
  sem_ = nullptr;
}

char* IPCMem::get_shm(const char* name, int32_t size) {
  fd_ = shm_open(name, O_RDWR, 0);
  if (fd_ < 0) {
    std::fprintf(stderr, "Failed to get shmget %s\n", name);
    return nullptr;
  }
  if (ftruncate(fd_, size) != 0) {
    std::fprintf(stderr, "Failed to init truncate %s\n", name);
    return nullptr;
  }
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    std::fputs("Failed to shmat\n", stderr);
    return nullptr;
  }
  addr_ = static_cast<char*>(p);
  return addr_;
}

void IPCMem::release(int32_t size) {
  if (addr_ != nullptr) munmap(addr_, size);
  if (fd_ >= 0) close(fd_);
  addr_ = nullptr;
  fd_ = -1;
}

namespace {

int32_t LoadWord(const char* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof(v));
  return v;
}

void StoreWord(char* p, int32_t v) { std::memcpy(p, &v, sizeof(v)); }

// The part of a push that runs with both objects open; the caller releases
// them whatever happens here.
int32_t AppendRecord(IPCSem& sem, char* region, const char* data, int32_t len) {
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
  int32_t used = LoadWord(region);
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
  StoreWord(region + used, len);
  if (len > 0) std::memcpy(region + used + sizeof(int32_t), data, len);
  int32_t new_used = used + item_size;
  StoreWord(region, new_used);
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
  char* region = mem.get_shm(shm_name, kVardinShmSize);
  int32_t rc;
  if (region == nullptr) {
    std::puts("Failed to get ipc mem");
    rc = kPushNoShm;
  } else {
    rc = AppendRecord(sem, region, data, len);
  }
  mem.release(kVardinShmSize);
  sem.close_sem();
  return rc;
}

}  // namespace shiftpost

extern "C" int32_t qeb_vardin_push_data(const char* data, int32_t len) {
  return shiftpost::PushVardinData(shiftpost::kVardinSemName, shiftpost::kVardinShmName, data, len);
}
