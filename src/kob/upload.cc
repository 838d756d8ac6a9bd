#include "kob/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace shiftpost::kob {

DivideResult DividePart(int64_t file_size, int64_t last_mb) {
  int64_t part_size = last_mb * kMiB;
  int64_t count = file_size / part_size;
  while (count > kMaxFullParts) {
    part_size *= 2;
    count = file_size / part_size;
  }
  return {count, part_size};
}

namespace {

// The size of the file, from the file system.
Result<int64_t> FileSize(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {0, Error::FromErrno("open", path, errno)};
  struct stat st;
  Result<int64_t> res;
  if (::fstat(fd, &st) != 0) {
    res.err = Error::FromErrno("stat", path, errno);
  } else {
    res.value = static_cast<int64_t>(st.st_size);
  }
  ::close(fd);
  return res;
}

}  // namespace

SplitResult SplitFileIntoChunks(const std::string& file_path, int64_t part_size) {
  SplitResult res;
  if (file_path.empty()) {
    res.err = Error::New("filePath invalid");
    return res;
  }
  auto size = FileSize(file_path);
  if (!size.ok()) {
    res.err = size.err;
    return res;
  }
  int64_t count = 0;
  if (part_size > 0) {
    if (part_size < kMiB) {
      res.err = Error::New("partSize>=1048576 is required");
      return res;
    }
    count = size.value / part_size;
    if (count > kMaxFullParts) {
      res.err = Error::New("Too many parts, out of 10000");
      return res;
    }
  } else {
    DivideResult d = DividePart(size.value, kAutoPartSizeMB);
    count = d.part_count;
    part_size = d.part_size;
  }
  res.chunks.reserve(static_cast<size_t>(count) + 1);
  for (int64_t i = 0; i < count; ++i) {
    res.chunks.push_back(Chunk{static_cast<int>(i + 1), i * part_size, part_size, false, ""});
  }
  if (int64_t rest = size.value % part_size; rest > 0) {
    res.chunks.push_back(Chunk{static_cast<int>(count + 1), count * part_size, rest, false, ""});
    ++count;
  }
  res.total = size.value;
  res.part_count = static_cast<int>(count);
  return res;
}

}  // namespace shiftpost::kob
