// Reading a whole file into memory, for the small files the program reads
// in one piece: the host's serial number, the address cache record, the
// store settings, a file pushed as one log record.
//
// Each caller states what it will accept (how the file is opened, whether
// it must be a regular file, a check of its metadata, the most bytes) and,
// where its messages need it, its own wording for a file that is too
// large. Memory stays bounded by `max_bytes`: a file is never read past it.
// The descriptor is closed on every way out. Safe to call from any thread.
#ifndef SHIFTPOST_COMMON_READ_FILE_H_
#define SHIFTPOST_COMMON_READ_FILE_H_

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace shiftpost {

struct ReadFileOptions {
  // Flags added to O_RDONLY | O_CLOEXEC: O_NOFOLLOW for a name that must not
  // be a link, O_NONBLOCK so that a FIFO at the name does not block the open.
  int open_flags = 0;
  // Anything but a regular file fails with "read PATH: not a regular file".
  bool regular_only = false;
  // Looks at the open file's metadata before anything is read; an error it
  // returns is the reader's error, as it is.
  std::function<Error(const struct stat&)> check;
  // The most bytes the content may have; below 0, no limit.
  int64_t max_bytes = -1;
  // The error for a file larger than `max_bytes`, given the size known when
  // it was found out (the stated size of a regular file, or the bytes read
  // so far, which are more than `max_bytes`). Unset: "read PATH: larger
  // than MAX bytes".
  std::function<Error(int64_t size)> too_large;
};

// The whole content of `path`. System call failures read like
// "open /x: No such file or directory" ("stat", "read" likewise).
Result<std::string> ReadWholeFile(const std::string& path, const ReadFileOptions& options = {});

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_READ_FILE_H_
