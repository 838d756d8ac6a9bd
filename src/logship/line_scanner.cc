#include "logship/line_scanner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace shiftpost::logship {

namespace {

// Big enough that one read usually brings many lines, and always larger
// than the longest line so that a whole line fits after compaction.
constexpr std::size_t kReadSize = 256 * 1024;

std::string_view DropCR(const char* data, std::size_t n) {
  if (n > 0 && data[n - 1] == '\r') --n;
  return std::string_view(data, n);
}

}  // namespace

LineScanner::LineScanner(int fd, std::size_t max_line)
    : fd_(fd), max_line_(max_line), buf_(std::max(kReadSize, max_line + 1) * 2) {}

bool LineScanner::Next(std::string_view* line) {
  while (!done_) {
    const char* data = buf_.data() + start_;
    std::size_t avail = end_ - start_;
    const char* nl = static_cast<const char*>(std::memchr(data, '\n', avail));
    std::size_t len = nl != nullptr ? static_cast<std::size_t>(nl - data) : avail;
    if (len > max_line_) {
      // A piece, not a line end: a carriage return in it is content.
      start_ += max_line_;
      *line = std::string_view(data, max_line_);
      return true;
    }
    if (nl != nullptr) {
      start_ += len + 1;
      *line = DropCR(data, len);
      return true;
    }
    if (eof_) {
      done_ = true;
      if (avail == 0) break;
      start_ = end_;
      *line = DropCR(data, avail);
      return true;
    }
    Fill();
    if (!err_.ok()) done_ = true;
  }
  return false;
}

void LineScanner::Fill() {
  // Keep the unfinished line, moved to the front when the free space behind
  // it would no longer take a full read.
  if (buf_.size() - end_ < kReadSize / 2 || start_ == end_) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  for (;;) {
    ssize_t n = read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return;
    }
    if (n == 0) {
      eof_ = true;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // An upstream program may hand over a non-blocking pipe; waiting for
      // it is still reading, not a failure that would drop the rest.
      pollfd pfd = {fd_, POLLIN, 0};
      poll(&pfd, 1, -1);
      continue;
    }
    err_ = Error::FromErrno("read", "/dev/stdin", errno);
    return;
  }
}

}  // namespace shiftpost::logship
