// The standard-input line reader on arbitrary input, read from an anonymous
// in-memory file. The first byte picks the longest line allowed and how many
// times the rest is repeated, so that inputs larger than the reader's buffer
// (compaction, lines across refills) are reached from small corpus files.
// Every line handed out is checked against a plain split of the input.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "logship/line_scanner.h"

namespace {

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "line scanner: %s\n", what);
    std::abort();
  }
}

int InMemoryFile(const std::string& data) {
  int fd = memfd_create("line_scanner_fuzz", MFD_CLOEXEC);
  Check(fd >= 0, "memfd_create failed");
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = write(fd, data.data() + off, data.size() - off);
    Check(n > 0, "write to memfd failed");
    off += static_cast<size_t>(n);
  }
  Check(lseek(fd, 0, SEEK_SET) == 0, "lseek failed");
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Low five bits: the longest line (1..31 bytes, or the real limit for 31);
  // high three bits: repeat count 1, 2, 4, ... 128.
  const size_t max_line = (data[0] & 31) == 31 ? shiftpost::logship::kMaxStdinLine : (data[0] & 31) + 1;
  const size_t repeat = size_t{1} << (data[0] >> 5);
  std::string_view unit(reinterpret_cast<const char*>(data + 1), size - 1);
  std::string input;
  // Large repeats only when they make inputs beyond the reader's buffer.
  for (size_t i = 0; i < repeat && input.size() < (size_t{1} << 20); ++i) input.append(unit);

  int fd = InMemoryFile(input);
  shiftpost::logship::LineScanner scanner(fd, max_line);
  size_t pos = 0;  // where the expected next line starts
  std::string_view line;
  while (scanner.Next(&line)) {
    Check(pos < input.size(), "line after the end of the input");
    size_t nl = input.find('\n', pos);
    size_t end = nl == std::string::npos ? input.size() : nl;
    if (end - pos > max_line) {
      // A long line comes in pieces of exactly the limit, nothing dropped.
      Check(line == std::string_view(input.data() + pos, max_line), "piece differs from the input");
      pos += max_line;
      continue;
    }
    std::string_view want(input.data() + pos, end - pos);
    if (!want.empty() && want.back() == '\r') want.remove_suffix(1);
    Check(line == want, "line differs from the input");
    pos = nl == std::string::npos ? input.size() : nl + 1;
  }
  // An in-memory read cannot fail, and no line length stops the scan.
  Check(scanner.err().ok(), "scan failed");
  Check(pos == input.size(), "scan ended early");
  Check(!scanner.Next(&line), "an ended scan handed out another line");
  close(fd);
  return 0;
}
