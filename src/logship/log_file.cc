#include "logship/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/paths.h"
#include "logship/debug_log.h"
#include "logship/line_scanner.h"

namespace shiftpost {

namespace {

// Lines of a file that may still be growing. Bytes after the last "\n" are
// held back, not lost: when more arrive they are joined into the same line.
class FileLines {
 public:
  enum class Status { kLine, kEnd, kError };

  FileLines(int fd, const std::string& path) : fd_(fd), path_(path), buf_(64 * 1024) {}

  // kLine: `*line` is the next line with its "\n". kEnd: nothing more for
  // now; the reader can be asked again later. kError: see err().
  Status ReadLine(std::string* line) {
    for (;;) {
      if (start_ < end_) {
        const char* data = buf_.data() + start_;
        std::size_t avail = end_ - start_;
        auto* nl = static_cast<const char*>(std::memchr(data, '\n', avail));
        if (nl != nullptr) {
          std::size_t n = static_cast<std::size_t>(nl - data) + 1;
          if (tail_.empty()) {
            line->assign(data, n);
          } else {
            tail_.append(data, n);
            *line = std::move(tail_);
            tail_.clear();
          }
          start_ += n;
          return Status::kLine;
        }
        tail_.append(data, avail);
        start_ = end_ = 0;
      }
      ssize_t n = read(fd_, buf_.data(), buf_.size());
      if (n > 0) {
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
      } else if (n == 0) {
        return Status::kEnd;
      } else if (errno != EINTR) {
        err_ = Error::FromErrno("read", path_, errno);
        return Status::kError;
      }
    }
  }

  // The bytes read after the last "\n" so far.
  std::string TakeTail() { return std::exchange(tail_, std::string()); }

  // True when the file has become shorter than what was read from it, as a
  // rotation that copies a log and truncates it in place leaves it; reading
  // then starts again at the top, since everything written from now on is
  // there. The unfinished line held from before belongs to the old content
  // and goes to `old_tail`. Only called at the end of the file, when no
  // read-ahead is buffered.
  bool RewindIfTruncated(std::string* old_tail) {
    off_t pos = lseek(fd_, 0, SEEK_CUR);
    struct stat st;
    if (pos <= 0 || fstat(fd_, &st) != 0 || st.st_size >= pos) return false;
    if (lseek(fd_, 0, SEEK_SET) != 0) return false;
    start_ = end_ = 0;
    *old_tail = TakeTail();
    return true;
  }

  const Error& err() const { return err_; }

 private:
  const int fd_;
  const std::string& path_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string tail_;
  Error err_;
};

// Opens `path`, once per retry period until it opens or `stop` is raised.
// The first try is made even when `stop` is already raised, so that a run
// whose input is empty from the start still ships a file that exists.
int OpenWithRetry(const std::atomic<bool>& stop, const std::string& path,
                  const FollowTimings& timings) {
  Error last;
  int fd = -1;
  for (;;) {
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) break;
    last = Error::FromErrno("open", path, errno);
    fmt::print(stderr, "Error open file: {}\n", last);
    if (stop.load()) break;
    std::this_thread::sleep_for(timings.open_retry);
  }
  if (fd >= 0) {
    logDebugFile("read file " + path + " success");
  } else {
    logDebugFile("read file " + path + " error: " + last.message());
  }
  return fd;
}

// Queues the lines of the open file until the end of the file is met in a
// pass that began after `stop` was raised.
void Follow(const std::atomic<bool>& stop, const std::string& path, int fd, LineQueue* queue,
            const FollowTimings& timings) {
  FileLines reader(fd, path);
  bool exit = false;
  std::string line;
  for (;;) {
    bool stopped = stop.load();
    if (stopped) logDebugFile("pipe exit, read file " + path);
    FileLines::Status status = reader.ReadLine(&line);
    if (stopped) exit = true;
    if (status == FileLines::Status::kError) {
      fmt::print(stderr, "Error reading file: {}\n", reader.err());
      break;
    }
    if (status == FileLines::Status::kEnd) {
      std::string old_tail;
      if (reader.RewindIfTruncated(&old_tail)) {
        if (!old_tail.empty()) {
          old_tail.push_back('\n');
          queue->Push(std::move(old_tail));
        }
        continue;
      }
      if (exit) break;
      std::this_thread::sleep_for(timings.poll);
      continue;
    }
    queue->Push(std::move(line));
  }
  // The writer has finished (or the file broke): a last line without its
  // "\n" is still a line, and the agent expects every element to end in one.
  std::string tail = reader.TakeTail();
  if (!tail.empty()) {
    tail.push_back('\n');
    queue->Push(std::move(tail));
  }
}

}  // namespace

void readFile(const std::atomic<bool>& stop, const std::string& path, LineQueue* queue,
              const FollowTimings& timings) {
  int fd = OpenWithRetry(stop, path, timings);
  if (fd >= 0) Follow(stop, path, fd, queue, timings);
  logDebugFile("read file done:" + path);
  queue->Close();
  if (fd >= 0) close(fd);
}

Error ReadLogFile(const std::string& filepath, const std::string& stage, const std::string& status,
                  const std::string& uuid, const std::string& step, const std::string& cost_time,
                  const std::string& execution) {
  return FollowLogFile(
      filepath, STDIN_FILENO,
      NewLogWorker(BaseName(filepath), stage, status, uuid, step, cost_time, execution));
}

Error FollowLogFile(const std::string& filepath, int input_fd, logWorker worker,
                    const FollowTimings& timings) {
  LineQueue queue(LogRowSize);
  std::atomic<bool> stop{false};
  std::thread follower([&] { readFile(stop, filepath, &queue, timings); });
  std::thread pusher([&] { worker.handleLogPush(&queue, timings.flush); });

  // Standard input carries nothing to ship; its end tells that the program
  // writing the file has finished.
  LineScanner scanner(input_fd);
  std::string_view ignored;
  while (scanner.Next(&ignored)) {
  }
  if (!scanner.err().ok()) {
    fmt::print(stderr, "error reading standard input: {}\n", scanner.err());
  }

  stop.store(true);
  std::this_thread::sleep_for(timings.stop_pause);
  follower.join();
  pusher.join();
  return Error();
}

}  // namespace shiftpost
