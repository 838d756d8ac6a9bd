// Helpers shared by the agent channel tests: running code in a forked child
// (optionally in a private network namespace or with a private /dev/shm)
// with its output captured, test-owned semaphore/region pairs under private
// names, and the host-agent simulator as a child process. Scratch
// directories, files and unique names come from tests/testing.
#ifndef SHIFTPOST_TESTS_AGENT_AGENT_TEST_UTIL_H_
#define SHIFTPOST_TESTS_AGENT_AGENT_TEST_UTIL_H_

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/data.h"
#include "testing/files.h"

extern char** environ;

namespace shiftpost::testing {

inline constexpr int32_t kRegionBytes = 10485760;

inline std::string ReadFd(int fd) {
  std::string out;
  lseek(fd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) out.append(buf, n);
  return out;
}

struct ChildResult {
  int code = -1;  // the value the function returned, or -1 if it died
  std::string out;
  std::string err;
};

enum ChildFlags : unsigned {
  kPlainChild = 0,
  kPrivateNet = 1,  // a fresh network namespace, nothing configured
  kPrivateShm = 2,  // a private mount namespace with a fresh tmpfs on /dev/shm
};

// Runs `fn` in a forked child with standard output and error captured; its
// return value (0..255) becomes the exit status.
inline ChildResult RunInChild(const std::function<int()>& fn, unsigned flags = kPlainChild) {
  int out_fd = memfd_create("child-out", 0);
  int err_fd = memfd_create("child-err", 0);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    if ((flags & kPrivateNet) && unshare(CLONE_NEWNET) != 0) _exit(120);
    if (flags & kPrivateShm) {
      if (unshare(CLONE_NEWNS) != 0) _exit(121);
      if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(122);
      if (mount("shm", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) _exit(123);
    }
    int rc = fn();
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(rc);
  }
  ChildResult r;
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
  r.out = ReadFd(out_fd);
  r.err = ReadFd(err_fd);
  close(out_fd);
  close(err_fd);
  return r;
}

// Runs a shell script (for test setup such as `ip` commands); true on
// success.
inline bool Sh(const std::string& script) { return std::system(("set -e\n" + script).c_str()) == 0; }

// A semaphore and region pair made by the test, the way the host agent
// makes them, under private names. Removed on destruction.
class TestRegion {
 public:
  explicit TestRegion(bool with_sem = true, bool with_shm = true)
      : sem_name_(UniqueName("sem")), shm_name_(UniqueName("shm")) {
    if (with_sem) {
      sem_ = sem_open(sem_name_.c_str(), O_CREAT | O_EXCL, 0600, 1);
      EXPECT_NE(sem_, SEM_FAILED) << std::strerror(errno);
    }
    if (with_shm) CreateShm(kRegionBytes);
  }
  ~TestRegion() {
    if (base_ != nullptr) munmap(base_, mapped_);
    if (sem_ != SEM_FAILED) {
      sem_close(sem_);
      sem_unlink(sem_name_.c_str());
    }
    shm_unlink(shm_name_.c_str());
  }
  TestRegion(const TestRegion&) = delete;
  TestRegion& operator=(const TestRegion&) = delete;

  // Makes the object `size` bytes; the writer resizes it when it opens it.
  void CreateShm(int32_t size) {
    int fd = shm_open(shm_name_.c_str(), O_CREAT | O_RDWR, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(ftruncate(fd, size), 0);
    void* p = mmap(nullptr, kRegionBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(p, MAP_FAILED);
    base_ = static_cast<char*>(p);
    mapped_ = kRegionBytes;
    if (size >= 4) SetWord(0, 4);
  }

  const std::string& sem_name() const { return sem_name_; }
  const std::string& shm_name() const { return shm_name_; }
  char* base() const { return base_; }

  int32_t Word(int64_t off) const {
    int32_t v;
    std::memcpy(&v, base_ + off, 4);
    return v;
  }
  void SetWord(int64_t off, int32_t v) { std::memcpy(base_ + off, &v, 4); }
  std::string Bytes(int64_t off, int64_t n) const { return std::string(base_ + off, n); }
  std::string Snapshot() const { return Bytes(0, kRegionBytes); }

  int SemValue() const {
    int v = -1;
    sem_getvalue(sem_, &v);
    return v;
  }
  off_t ShmSize() const {
    struct stat st {};
    int fd = shm_open(shm_name_.c_str(), O_RDONLY, 0);
    if (fd < 0) return -1;
    fstat(fd, &st);
    close(fd);
    return st.st_size;
  }

 private:
  std::string sem_name_;
  std::string shm_name_;
  sem_t* sem_ = SEM_FAILED;
  char* base_ = nullptr;
  size_t mapped_ = 0;
};

// The host-agent simulator, started with private object names and stopped
// with SIGTERM; its JSON lines come back parsed.
class Simulator {
 public:
  explicit Simulator(std::vector<std::string> extra = {})
      : sem_name_(UniqueName("simsem")), shm_name_(UniqueName("simshm")) {
    std::string bin = std::string(SHIFTPOST_BINARY_DIR) + "/agent-sim";
    std::vector<std::string> args = {bin,
                                     "--sem",
                                     sem_name_,
                                     "--shm",
                                     shm_name_,
                                     "--out",
                                     dir_.File("records.jsonl"),
                                     "--ready-file",
                                     dir_.File("ready")};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&pid_, bin.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    // Waits for the simulator to say it is set up; gives up if it exits.
    while (!std::filesystem::exists(dir_.File("ready"))) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        ADD_FAILURE() << "agent-sim exited before it was ready";
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~Simulator() { Stop(); }

  const std::string& sem_name() const { return sem_name_; }
  const std::string& shm_name() const { return shm_name_; }

  // Stops the simulator (it drains once more) and returns every line.
  std::vector<nlohmann::json> Stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      pid_ = -1;
    }
    std::vector<nlohmann::json> lines;
    std::istringstream in(ReadFile(dir_.File("records.jsonl")));
    for (std::string line; std::getline(in, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
  }

 private:
  TempDir dir_;
  std::string sem_name_;
  std::string shm_name_;
  pid_t pid_ = -1;
};

}  // namespace shiftpost::testing

#endif  // SHIFTPOST_TESTS_AGENT_AGENT_TEST_UTIL_H_
