// Splits piped standard input into lines for the log commands.
//
// A line ends at "\n"; a carriage return right before it is dropped with it;
// bytes after the last "\n" form a last line when the input ends. A line
// longer than the scanner's limit (kMaxStdinLine unless given) is handed out
// in pieces of exactly that many bytes, in order, followed by what is left
// of it, so memory does not depend on the input and the reading goes on to
// the end (an upstream program must never see its pipe closed early). A
// carriage return counts towards the limit and is dropped only where the
// line really ends. Reads straight from a descriptor, so a line can be
// handed on as soon as its "\n" arrives.
//
// Not thread-safe; owned by the thread that reads the input.
#ifndef SHIFTPOST_LOGSHIP_LINE_SCANNER_H_
#define SHIFTPOST_LOGSHIP_LINE_SCANNER_H_

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace shiftpost::logship {

// The longest piece of a line the program ships as one line: longer lines
// from standard input, held unterminated tails of a followed file and lines
// too large for one record are cut into pieces of at most this size.
inline constexpr std::size_t kLinePiece = 65535;
inline constexpr std::size_t kMaxStdinLine = kLinePiece;

class LineScanner {
 public:
  // Reads from `fd`, which stays open and owned by the caller.
  explicit LineScanner(int fd, std::size_t max_line = kMaxStdinLine);

  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // The next line (or piece of a long line) without its line end, valid
  // until the next call. False when the scan has stopped: at the end of the
  // input (err() empty) or on a read failure (err() says which).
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

}  // namespace shiftpost::logship

#endif  // SHIFTPOST_LOGSHIP_LINE_SCANNER_H_
