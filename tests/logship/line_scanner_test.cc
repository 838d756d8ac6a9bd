/*
 * Tests LineScanner reading from a pipe descriptor. Next yields each line without its newline and
 * without one carriage return just before it. Lines over 65535 bytes come out in 65535-byte
 * pieces, and scanning stops at end of input or on a read error that err() reports. ScanAll feeds
 * the pipe in chunks of a chosen size, so read boundaries fall in different places.
 */
#include "logship/line_scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pipe_feed.h"

namespace shiftpost::logship {
namespace {

struct Scan {
  std::vector<std::string> lines;
  std::string err;
};

// Returns every line and the final error message, which is empty when input ended normally.
Scan ScanAll(const std::string& input, std::size_t chunk) {
  testing::PipeFeed feed;
  feed.Start(input, chunk);
  LineScanner scanner(feed.read_fd());
  Scan out;
  std::string_view line;
  while (scanner.Next(&line)) out.lines.emplace_back(line);
  out.err = scanner.err().message();
  // An ended scan stays ended.
  EXPECT_FALSE(scanner.Next(&line));
  return out;
}

TEST(LineScannerTest, SplitsLines) {
  // 65535 bytes is the longest line returned whole. 65536 'o's come out as 65535 plus one, and
  // huge (131072 bytes) comes out as two 65535-byte pieces and "jk". Where a piece is exactly full
  // and the next bytes are "\r\n", that CR is removed and an empty line follows. A CR ending a
  // piece whose next byte is not '\n' is kept.
  const std::string max(65535, 'm');
  const std::string over(65536, 'o');
  const std::string max_o(65535, 'o');
  const std::string huge = std::string(65535, 'h') + std::string(65535, 'i') + "jk";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> want;
    std::string err;
  };
  // clang-format off
  const Case cases[] = {
      {"empty input", "", {}, ""},
      {"crlf, empty line, last line without newline", "a\r\n\nb", {"a", "", "b"}, ""},
      {"only the carriage return before the newline goes", "a\rb\r\r\n", {"a\rb\r"}, ""},
      {"lone carriage return line", "\r\n\r", {"", ""}, ""},
      {"final newline adds no line", "x\ny\n", {"x", "y"}, ""},
      {"longest line", "a\n" + max + "\nz\n", {"a", max, "z"}, ""},
      {"longest line at the end without newline", max, {max}, ""},
      {"one byte too long comes in two pieces, the reading goes on", "a\nb\n" + over + "\nc\n",
       {"a", "b", max_o, "o", "c"}, ""},
      {"too long at the end without newline", "a\n" + over, {"a", max_o, "o"}, ""},
      {"the carriage return counts, and ends the line where it ends it", "a\n" + max + "\r\nc\n",
       {"a", max, "", "c"}, ""},
      {"a carriage return inside a piece is kept", "a\n" + max.substr(1) + "\r" + "x\r\n",
       {"a", max.substr(1) + "\r", "x"}, ""},
      {"several pieces in order", huge + "\r\nz", {huge.substr(0, 65535), huge.substr(65535, 65535), "jk", "z"},
       ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    // Each case runs twice, once written 3 bytes at a time and once in a single 1 MiB write.
    for (std::size_t chunk : {std::size_t{3}, std::size_t{1} << 20}) {
      SCOPED_TRACE(::testing::Message() << c.name << ", written in pieces of " << chunk);
      Scan got = ScanAll(c.input, chunk);
      EXPECT_EQ(got.lines, c.want);
      EXPECT_EQ(got.err, c.err);
    }
  }
}

// Lines that straddle every possible read boundary come out whole.
TEST(LineScannerTest, ManyLinesAcrossReadBoundaries) {
  std::string input;
  std::vector<std::string> want;
  // Lines cycle through lengths 0 to 256 plus their index, and every third line ends in CRLF. The
  // 4093-byte chunks move the read boundary relative to the lines as the scan goes on.
  for (int i = 0; i < 20000; ++i) {
    std::string line(static_cast<std::size_t>(i % 257), static_cast<char>('a' + i % 26));
    line += std::to_string(i);
    want.push_back(line);
    input += line + (i % 3 == 0 ? "\r\n" : "\n");
  }
  Scan got = ScanAll(input, 4093);
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.lines, want);
}

TEST(LineScannerTest, NonBlockingInputIsWaitedFor) {
  testing::PipeFeed feed;
  // O_NONBLOCK is set before any data is written, so reads first find nothing. The scanner must
  // wait for more input rather than end the scan or report an error.
  fcntl(feed.read_fd(), F_SETFL, fcntl(feed.read_fd(), F_GETFL) | O_NONBLOCK);
  LineScanner scanner(feed.read_fd());
  feed.Start("a\nb", 1);
  std::vector<std::string> lines;
  std::string_view line;
  while (scanner.Next(&line)) lines.emplace_back(line);
  EXPECT_EQ(scanner.err().message(), "");
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b"}));
}

TEST(LineScannerTest, ReadFailureIsReported) {
  // Reading descriptor -1 fails. The expected message names /dev/stdin together with the
  // bad-descriptor error.
  LineScanner scanner(-1);
  std::string_view line;
  EXPECT_FALSE(scanner.Next(&line));
  EXPECT_EQ(scanner.err().message(), "read /dev/stdin: Bad file descriptor");
}

}  // namespace
}  // namespace shiftpost::logship
