// Splits piped standard input into lines for the log commands.
//
// A line ends at "\n"; a carriage return right before it is dropped with it;
// bytes after the last "\n" form a last line when the input ends. A line may
// hold at most kMaxStdinLine bytes before its "\n" (a carriage return
// counts): a longer one ends the scan with an error, because the upgrade
// tool never writes such lines and holding them would make memory depend on
// the input. Reads straight from a descriptor, so a line can be handed on as
// soon as its "\n" arrives.
//
// Not thread-safe; owned by the thread that reads the input.
#ifndef SHIFTPOST_LOGSHIP_LINE_SCANNER_H_
#define SHIFTPOST_LOGSHIP_LINE_SCANNER_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace shiftpost {

inline constexpr std::size_t kMaxStdinLine = 65535;

class LineScanner {
 public:
  // Reads from `fd`, which stays open and owned by the caller.
  explicit LineScanner(int fd, std::size_t max_line = kMaxStdinLine);

  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // The next line without its line end, valid until the next call. False
  // when the scan has stopped: at the end of the input (err() empty), on a
  // read failure or on an over-long line (err() says which).
  bool Next(std::string_view* line);

  const Error& err() const { return err_; }

 private:
  // Reads more input behind the unscanned bytes; sets eof_ at the end of
  // the input and err_ on failure.
  void Fill();

  const int fd_;
  const std::size_t max_line_;
  std::vector<char> buf_;
  std::size_t start_ = 0;  // first unscanned byte
  std::size_t end_ = 0;    // one past the last byte read
  bool eof_ = false;
  bool done_ = false;
  Error err_;
};

}  // namespace shiftpost

#endif  // SHIFTPOST_LOGSHIP_LINE_SCANNER_H_
