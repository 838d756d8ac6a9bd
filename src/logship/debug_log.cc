#include "logship/debug_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace shiftpost::logship {

namespace {

// The log's path, for the messages of failed writes.
std::string debug_log_path;

}  // namespace

Error OpenDebugLog(const std::string& path) {
  // The folder may be shared with other users: a link planted at the name
  // is not followed (root would append to its target), and a FIFO there
  // does not hold the open up; only a regular file becomes the log.
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return Error::FromErrno("open", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    int err = errno;
    close(fd);
    return Error::FromErrno("stat", path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    close(fd);
    return Error::Format("open {}: not a regular file", path);
  }
  fcntl(fd, F_SETFL, O_APPEND);
  debug_log_path = path;
  DebugLogFile = fd;
  return Error();
}

void logDebugFile(std::string_view message) {
  if (DebugLogFile < 0) return;
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  std::string line;
  line.reserve(message.size() + 24);
  line.append(stamp).append(" : ").append(message).push_back('\n');
  ssize_t n = write(DebugLogFile, line.data(), line.size());
  if (n < 0) {
    std::printf("Error writing to log file: %s\n", Error::FromErrno("write", debug_log_path, errno).message().c_str());
    std::fflush(stdout);
  } else if (static_cast<size_t>(n) != line.size()) {
    std::printf("Error writing to log file: short write\n");
    std::fflush(stdout);
  }
}

}  // namespace shiftpost::logship
