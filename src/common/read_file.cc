#include "common/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace shiftpost {

namespace {

// Closes the descriptor on every way out of the reader.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error TooLarge(const std::string& path, const ReadFileOptions& options, int64_t size) {
  if (options.too_large) return options.too_large(size);
  return Error::Format("read {}: larger than {} bytes", path, options.max_bytes);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path, const ReadFileOptions& options) {
  Descriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | options.open_flags));
  if (fd.get() < 0) return {{}, Error::FromErrno("open", path, errno)};
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return {{}, Error::FromErrno("stat", path, errno)};
  const bool regular = S_ISREG(st.st_mode);
  if (options.regular_only && !regular) return {{}, Error::Format("read {}: not a regular file", path)};
  if (options.check) {
    if (Error err = options.check(st); !err.ok()) return {{}, err};
  }
  const bool limited = options.max_bytes >= 0;
  Result<std::string> out;
  // A regular file states its size, so one too large fails before it is
  // read; other files (and regular ones that grow) are stopped as soon as
  // they have given more than the limit.
  if (regular && limited && st.st_size > options.max_bytes) return {{}, TooLarge(path, options, st.st_size)};
  if (regular && st.st_size > 0) out.value.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return {{}, Error::FromErrno("read", path, errno)};
    }
    out.value.append(buf, static_cast<size_t>(n));
    if (limited && static_cast<int64_t>(out.value.size()) > options.max_bytes) {
      return {{}, TooLarge(path, options, static_cast<int64_t>(out.value.size()))};
    }
  }
  return out;
}

}  // namespace shiftpost
