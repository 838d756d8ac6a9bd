// Streams in memory for the routines that take their output streams as
// parameters (OutputStreams, or a plain FILE*): a test passes them in and
// reads back what was printed, without touching the process's own standard
// output and error.
//
// Header-only. One object per test; the routines under test may print to
// it from several threads (stdio locks each call), the test reads it once
// they are done.
#ifndef SHIFTPOST_TESTS_TESTING_MEMORY_STREAM_H_
#define SHIFTPOST_TESTS_TESTING_MEMORY_STREAM_H_

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/print.h"

namespace shiftpost::testing {

// A FILE* whose bytes stay in memory.
class MemoryStream {
 public:
  MemoryStream() : file_(open_memstream(&data_, &size_)) {
    if (file_ == nullptr) throw std::runtime_error("open_memstream");
  }
  ~MemoryStream() {
    std::fclose(file_);
    std::free(data_);
  }
  MemoryStream(const MemoryStream&) = delete;
  MemoryStream& operator=(const MemoryStream&) = delete;

  std::FILE* get() const { return file_; }
  // Everything written so far.
  std::string Text() const {
    std::fflush(file_);
    return std::string(data_, size_);
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// A pair of them, as the output streams of one call.
struct CapturedOutput {
  MemoryStream out;
  MemoryStream err;
  OutputStreams streams() const { return {out.get(), err.get()}; }
};

}  // namespace shiftpost::testing

#endif  // SHIFTPOST_TESTS_TESTING_MEMORY_STREAM_H_
