// Helpers for the stress, fault and bad-input tests that drive the built
// binary: a sandbox's host-address record, and a gate that holds a process
// at the moment it opens (or reads) a chosen file, so that a test can change
// the file system under it at exactly that point, with no race to win
// (fanotify permission events; needs root, which these tests have).
//
// Header-only. A FileGate is used from one test thread; the processes it
// holds are others.
#ifndef SHIFTPOST_TESTS_E2E_FAULT_UTIL_H_
#define SHIFTPOST_TESTS_E2E_FAULT_UTIL_H_

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "testutil.h"

namespace shiftpost::e2e {

// Writes a fresh host-address record naming `ip` inside `box`, so that no
// run spends its time on discovery and every record names the same host.
inline Outcome SeedHostAddress(const Sandbox& box, const std::string& ip) {
  return box.Run({"sh", "-c",
                  "mkdir -p /usr/local/vardin/var && printf '%s,%s' \"$0\" \"$(date +%s)\" > "
                  "/usr/local/vardin/var/machine.ip",
                  ip});
}

// Holds every open (FAN_OPEN_PERM) or every read (FAN_ACCESS_PERM) of one
// file, by inode, so whatever path or mount a process uses, until the test
// lets it go. The test's own accesses are let through only while Wait runs,
// so a test does not touch the gated file itself otherwise.
class FileGate {
 public:
  explicit FileGate(const std::string& path, uint64_t mask = FAN_OPEN_PERM) {
    fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC | O_LARGEFILE);
    if (fd_ < 0) throw std::runtime_error("fanotify_init");
    if (fanotify_mark(fd_, FAN_MARK_ADD, mask, AT_FDCWD, path.c_str()) != 0) {
      close(fd_);
      throw std::runtime_error("fanotify_mark " + path);
    }
  }
  ~FileGate() { Release(); }
  FileGate(const FileGate&) = delete;
  FileGate& operator=(const FileGate&) = delete;

  // Waits for the next access by another process and holds it; false when
  // none came within `patience`.
  bool Wait(std::chrono::seconds patience = std::chrono::seconds(120)) {
    auto until = std::chrono::steady_clock::now() + patience;
    while (fd_ >= 0 && std::chrono::steady_clock::now() < until) {
      pollfd p = {fd_, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      fanotify_event_metadata ev;
      ssize_t n = read(fd_, &ev, sizeof ev);
      if (n < static_cast<ssize_t>(sizeof ev) || ev.vers != FANOTIFY_METADATA_VERSION) continue;
      if (ev.pid == getpid()) {
        Respond(ev.fd);
        continue;
      }
      held_ = ev.fd;
      return true;
    }
    return false;
  }

  // Lets the held access go on.
  void Allow() {
    if (held_ >= 0) Respond(held_);
    held_ = -1;
  }

  // Lets the held access and every later one go on: the kernel allows
  // everything pending once the group is gone.
  void Release() {
    Allow();
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  // Allows the event of `event_fd` and closes that descriptor.
  void Respond(int event_fd) {
    fanotify_response r = {event_fd, FAN_ALLOW};
    (void)!write(fd_, &r, sizeof r);
    if (event_fd >= 0) close(event_fd);
  }

  int fd_ = -1;
  int held_ = -1;  // descriptor of the held event
};

}  // namespace shiftpost::e2e

#endif  // SHIFTPOST_TESTS_E2E_FAULT_UTIL_H_
