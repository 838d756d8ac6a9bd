// Feeds bytes into a pipe from a thread of its own, in chunks of a chosen
// size, so that readers see the input arrive piece by piece as from a real
// upstream program.
#ifndef SHIFTPOST_TESTS_LOGSHIP_PIPE_FEED_H_
#define SHIFTPOST_TESTS_LOGSHIP_PIPE_FEED_H_

#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>

namespace shiftpost::testing {

class PipeFeed {
 public:
  PipeFeed() {
    // A reader that stops early must fail the writes, not kill the test.
    signal(SIGPIPE, SIG_IGN);
    if (pipe(fds_) != 0) std::abort();
  }
  ~PipeFeed() {
    close(fds_[0]);
    Join();
    CloseWrite();
  }

  int read_fd() const { return fds_[0]; }

  // Writes `data` in the background in pieces of `chunk` bytes, then closes
  // the write end when `close_after` is set.
  void Start(std::string data, std::size_t chunk, bool close_after = true) {
    writer_ = std::thread([this, data = std::move(data), chunk, close_after] {
      Write(data, chunk);
      if (close_after) CloseWrite();
    });
  }

  // Writes `data` now, from the calling thread.
  void Write(const std::string& data, std::size_t chunk = 1 << 16) {
    for (std::size_t off = 0; off < data.size();) {
      std::size_t n = std::min(chunk, data.size() - off);
      ssize_t w = write(fds_[1], data.data() + off, n);
      if (w <= 0) return;  // reader gone
      off += static_cast<std::size_t>(w);
    }
  }

  void Join() {
    if (writer_.joinable()) writer_.join();
  }

  void CloseWrite() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread writer_;
};

}  // namespace shiftpost::testing

#endif  // SHIFTPOST_TESTS_LOGSHIP_PIPE_FEED_H_
