#include "logship/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace shiftpost {

Error OpenDebugLog(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error::FromErrno("open", path, errno);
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
    std::printf("Error writing to log file: %s\n", Error::FromErrno("write", "", errno).message().c_str());
    std::fflush(stdout);
  } else if (static_cast<size_t>(n) != line.size()) {
    std::printf("Error writing to log file: short write\n");
    std::fflush(stdout);
  }
}

}  // namespace shiftpost
