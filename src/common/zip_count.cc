#include "common/zip_count.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace shiftpost {
namespace {

// The record: signature, four 16-bit counts and sizes, two 32-bit words,
// and a comment of at most 65,535 bytes after it.
constexpr size_t kEndRecordSize = 22;
constexpr size_t kMaxCommentSize = 65535;
constexpr unsigned char kEndSignature[] = {'P', 'K', 5, 6};
// Offset of "total number of entries in the central directory".
constexpr size_t kTotalEntriesOffset = 10;

}  // namespace

Result<uint64_t> ZipEntryCount(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return {0, Error::FromErrno("open", path, errno)};
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) return {0, Error::FromErrno("stat", path, errno)};
  size_t size = static_cast<size_t>(st.st_size);
  size_t tail = std::min(size, kEndRecordSize + kMaxCommentSize);
  std::vector<unsigned char> buf(tail);
  size_t got = 0;
  while (got < tail) {
    ssize_t n = pread(fd, buf.data() + got, tail - got, static_cast<off_t>(size - tail + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {0, Error::FromErrno("read", path, errno)};
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got < kEndRecordSize) return {0, Error::Format("{}: not a zip archive", path)};
  // Searched from the end: the archiver writes no comment, so its record is
  // the last 22 bytes; a foreign comment is at most 65,535 bytes long.
  for (size_t at = got - kEndRecordSize + 1; at-- > 0;) {
    if (!std::equal(std::begin(kEndSignature), std::end(kEndSignature), buf.begin() + at)) continue;
    return {static_cast<uint64_t>(buf[at + kTotalEntriesOffset]) |
                (static_cast<uint64_t>(buf[at + kTotalEntriesOffset + 1]) << 8),
            Error()};
  }
  return {0, Error::Format("{}: not a zip archive", path)};
}

}  // namespace shiftpost
