#include "logship/log_file.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/paths.h"
#include "common/print.h"
#include "logship/debug_log.h"
#include "logship/line_scanner.h"

namespace shiftpost::logship {

namespace {

// Queues `text` as lines of at most kLinePiece bytes, each with a "\n"
// added: the agent expects every element to end in one.
void PushPieces(std::string text, LineQueue* queue) {
  if (text.size() <= kLinePiece) {
    if (text.empty()) return;
    text.push_back('\n');
    queue->Push(std::move(text));
    return;
  }
  for (std::size_t at = 0; at < text.size(); at += kLinePiece) {
    std::string piece = text.substr(at, kLinePiece);
    piece.push_back('\n');
    queue->Push(std::move(piece));
  }
}

// Lines of a file that may still be growing. Bytes after the last "\n" are
// held back, not lost: when more arrive they are joined into the same line.
// A line whose "\n" is already in the file is handed out whole, however
// long; a held tail that has no "\n" behind it yet (a line still being
// written, or a file without line ends) is handed out in pieces once it
// passes kLinePiece bytes, so memory does not grow with it. Only bytes that
// were already in the file when the file was opened, or two ends of the file
// ago (a whole poll period with no line end behind them), are cut that way:
// a long line caught while its writer is still in the middle of one write
// is not cut.
class FileLines {
 public:
  enum class Status { kLine, kEnd, kError };

  FileLines(int fd, const std::string& path) : fd_(fd), path_(path), buf_(64 * 1024) {
    struct stat st;
    if (fstat(fd_, &st) == 0) {
      // Only a regular file can be looked ahead in and measured; procfs and
      // sysfs files are regular but report a size unrelated to their length.
      regular_ = S_ISREG(st.st_mode);
      last_size_ = st.st_size;
      settled_until_ = last_end_ = st.st_size;
    }
  }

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
      if (tail_.size() > kLinePiece && PieceSettled() && !LineEndsInFile()) {
        line->assign(tail_, 0, kLinePiece);
        line->push_back('\n');
        tail_.erase(0, kLinePiece);
        return Status::kLine;
      }
      ssize_t n = read(fd_, buf_.data(), buf_.size());
      if (n > 0) {
        start_ = 0;
        end_ = static_cast<std::size_t>(n);
        pos_ += n;
      } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
        // A FIFO opened without blocking reads as "nothing yet" while its
        // writer is quiet or absent: the same as the end of a file.
        settled_until_ = std::max(settled_until_, last_end_);
        last_end_ = pos_;
        return Status::kEnd;
      } else if (errno != EINTR) {
        err_ = Error::FromErrno("read", path_, errno);
        return Status::kError;
      }
    }
  }

  // The bytes read after the last "\n" so far.
  std::string TakeTail() { return std::exchange(tail_, std::string()); }

  // True when the file has been truncated in place since the last look, as
  // a rotation that copies a log and truncates it leaves it: its size went
  // down and is now below what was read. Reading then starts again at the
  // top, since everything written from now on is there. The unfinished line
  // held from before belongs to the old content and goes to `old_tail`.
  // A file whose size does not follow its length (procfs, sysfs) never
  // counts as truncated: it is read once and then followed like any other.
  // Only called at the end of the file, when no read-ahead is buffered.
  bool RewindIfTruncated(std::string* old_tail) {
    struct stat st;
    if (!regular_ || fstat(fd_, &st) != 0) return false;
    bool shrank = st.st_size < last_size_ && st.st_size < pos_;
    last_size_ = st.st_size;
    if (!shrank || lseek(fd_, 0, SEEK_SET) != 0) return false;
    start_ = end_ = 0;
    pos_ = 0;
    settled_until_ = last_end_ = st.st_size;
    newline_at_ = -1;
    no_newline_until_ = 0;
    *old_tail = TakeTail();
    return true;
  }

  const Error& err() const { return err_; }

 private:
  // Whether the first kLinePiece bytes held in tail_ are settled (see the
  // class comment). A source that cannot be measured is never waited for.
  bool PieceSettled() const {
    return !regular_ || pos_ - static_cast<off_t>(tail_.size() - kLinePiece) <= settled_until_;
  }

  // Whether the line held in tail_ already has its "\n" in the file, behind
  // what was read. Looks ahead without keeping what it reads, and never
  // twice at the same bytes. Only a regular file can be looked into; any
  // other is taken as still being written.
  bool LineEndsInFile() {
    if (!regular_) return false;
    if (newline_at_ >= pos_) return true;
    off_t at = std::max(pos_, no_newline_until_);
    std::vector<char> look(64 * 1024);
    for (;;) {
      ssize_t n = pread(fd_, look.data(), look.size(), at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (auto* nl = static_cast<const char*>(std::memchr(look.data(), '\n', n))) {
        newline_at_ = at + (nl - look.data());
        return true;
      }
      at += n;
    }
    no_newline_until_ = at;
    return false;
  }

  const int fd_;
  const std::string& path_;
  std::vector<char> buf_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::string tail_;
  bool regular_ = false;
  off_t last_size_ = 0;         // size at the last look at the end
  off_t pos_ = 0;               // file offset just past what was read
  off_t newline_at_ = -1;       // a "\n" known to be in the file there
  off_t no_newline_until_ = 0;  // no "\n" from pos_ up to here
  off_t settled_until_ = 0;     // see PieceSettled
  off_t last_end_ = 0;          // where the end of the file was last met
  Error err_;
};

// Opens `path`, once per retry period until it opens or `stop` is raised.
// The first try is made even when `stop` is already raised, so that a run
// whose input is empty from the start still ships a file that exists.
int OpenWithRetry(const std::atomic<bool>& stop, const std::string& path, const FollowTimings& timings,
                  std::FILE* err) {
  Error last;
  int fd = -1;
  for (;;) {
    // Without blocking: a FIFO with no writer would otherwise hold the
    // open, and with it the whole run, for as long as nobody writes.
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) break;
    last = Error::FromErrno("open", path, errno);
    Print(err, "Error open file: {}\n", last);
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
            const FollowTimings& timings, std::FILE* err) {
  FileLines reader(fd, path);
  bool exit = false;
  std::string line;
  for (;;) {
    bool stopped = stop.load();
    if (stopped) logDebugFile("pipe exit, read file " + path);
    FileLines::Status status = reader.ReadLine(&line);
    if (stopped) exit = true;
    if (status == FileLines::Status::kError) {
      Print(err, "Error reading file: {}\n", reader.err());
      break;
    }
    if (status == FileLines::Status::kEnd) {
      std::string old_tail;
      if (reader.RewindIfTruncated(&old_tail)) {
        // Once per shrink seen, so this cannot spin: the new content is read
        // at once and the next end of the file is handled as usual.
        PushPieces(std::move(old_tail), queue);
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
  PushPieces(reader.TakeTail(), queue);
}

// Reads `fd` to its end, keeping nothing: only the end matters, so no
// content (a line of any length) can stop the wait early.
Error DrainToEnd(int fd) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = read(fd, buf.data(), buf.size());
    if (n > 0) continue;
    if (n == 0) return Error();
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd pfd = {fd, POLLIN, 0};
      poll(&pfd, 1, -1);
      continue;
    }
    return Error::FromErrno("read", "/dev/stdin", errno);
  }
}

}  // namespace

void readFile(const std::atomic<bool>& stop, const std::string& path, LineQueue* queue, const FollowTimings& timings,
              std::FILE* err) {
  int fd = OpenWithRetry(stop, path, timings, err);
  if (fd >= 0) Follow(stop, path, fd, queue, timings, err);
  logDebugFile("read file done:" + path);
  queue->Close();
  if (fd >= 0) close(fd);
}

Error ReadLogFile(const std::string& filepath, const std::string& stage, const std::string& status,
                  const std::string& uuid, const std::string& step, const std::string& cost_time,
                  const std::string& execution) {
  return FollowLogFile(filepath, STDIN_FILENO,
                       NewLogWorker(BaseName(filepath), stage, status, uuid, step, cost_time, execution));
}

Error FollowLogFile(const std::string& filepath, int input_fd, logWorker worker, const FollowTimings& timings) {
  LineQueue queue(LogRowSize);
  std::atomic<bool> stop{false};
  std::thread follower([&] { readFile(stop, filepath, &queue, timings, worker.output.err); });
  std::thread pusher([&] {
    // handleLogPush reports refused batches itself and always succeeds.
    worker.handleLogPush(&queue, timings.flush).IgnoreError();
  });

  // Standard input carries nothing to ship; its end tells that the program
  // writing the file has finished.
  if (Error err = DrainToEnd(input_fd); !err.ok()) {
    Print(worker.output.err, "error reading standard input: {}\n", err);
  }

  stop.store(true);
  std::this_thread::sleep_for(timings.stop_pause);
  follower.join();
  pusher.join();
  return Error();
}

}  // namespace shiftpost::logship
