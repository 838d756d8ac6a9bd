// Progress and error lines on the process's own streams, or on the streams
// a caller passes in (OutputStreams) so that tests read what was printed
// without touching the process's streams.
//
// What the program prints is for whoever watches the run; the run's work
// and its exit status never depend on it. A write that fails (a reader that
// went away, a full disk behind a redirection, a closed stream) is therefore
// dropped without a word, where fmt::print would throw and end the process
// in the middle of its work. Safe from any thread, like the stdio calls
// underneath.
#ifndef SHIFTPOST_COMMON_PRINT_H_
#define SHIFTPOST_COMMON_PRINT_H_

#include <cstdio>
#include <utility>

#include <fmt/format.h>

namespace shiftpost {

// Where a routine prints: progress and results on `out`, problems on `err`.
// The process's standard output and error unless the caller passes others.
// The streams are borrowed; whoever made them keeps them open for as long
// as the routine runs.
struct OutputStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

template <typename... Args>
void Print(std::FILE* stream, fmt::format_string<Args...> format, Args&&... args) {
  fmt::memory_buffer text;
  fmt::format_to(std::back_inserter(text), format, std::forward<Args>(args)...);
  // A short write is ignored on purpose (see above).
  std::fwrite(text.data(), 1, text.size(), stream);
}

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_PRINT_H_
