// Small helpers shared by the log-shipping unit tests: a debug log that the
// test can read back and the row size set for one test. Scratch directories
// and files come from tests/testing.
#ifndef SHIFTPOST_TESTS_LOGSHIP_TEST_ENV_H_
#define SHIFTPOST_TESTS_LOGSHIP_TEST_ENV_H_

#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "logship/debug_log.h"
#include "testing/files.h"

namespace shiftpost::testing {

// Debug mode on, into a file of the test's own, for the life of the object.
class DebugLogCapture {
 public:
  explicit DebugLogCapture(const TempDir& dir) : path_(dir.File("shiftpost.log")) {
    Error err = logship::OpenDebugLog(path_);
    if (!err.ok()) std::abort();
  }
  ~DebugLogCapture() {
    close(logship::DebugLogFile);
    logship::DebugLogFile = -1;
  }
  // The messages written so far, without their time stamps.
  std::vector<std::string> Messages() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(path_));
    std::string line;
    while (std::getline(in, line)) {
      std::size_t sep = line.find(" : ");
      out.push_back(sep == std::string::npos ? line : line.substr(sep + 3));
    }
    return out;
  }

 private:
  std::string path_;
};

// Sets LogRowSize for one test and puts the old value back.
class RowSize {
 public:
  explicit RowSize(int64_t n) : old_(logship::LogRowSize) { logship::LogRowSize = n; }
  ~RowSize() { logship::LogRowSize = old_; }

 private:
  int64_t old_;
};

}  // namespace shiftpost::testing

#endif  // SHIFTPOST_TESTS_LOGSHIP_TEST_ENV_H_
