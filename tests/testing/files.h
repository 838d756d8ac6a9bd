// Scratch space and whole-file access for tests: a private temporary
// directory removed with its content, and reading or writing a whole file
// in one call. The helpers do not report errors: a missing file reads as
// empty, and the test's own assertions on the content show the fault.
#ifndef SHIFTPOST_TESTS_TESTING_FILES_H_
#define SHIFTPOST_TESTS_TESTING_FILES_H_

#include <ios>
#include <string>
#include <string_view>

namespace shiftpost::testing {

// A fresh directory under the temporary directory ($TMPDIR or /tmp), removed
// with everything in it when the object goes. Throws when it cannot be made.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // The path of `name` (which may hold slashes) inside the directory.
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::string operator/(const std::string& name) const { return File(name); }

 private:
  std::string path_;
};

// The whole content of `path`; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Writes `content` to `path`, replacing what was there (or, with
// std::ios::app, appending to it).
void WriteFile(const std::string& path, std::string_view content, std::ios::openmode mode = std::ios::trunc);

}  // namespace shiftpost::testing

#endif  // SHIFTPOST_TESTS_TESTING_FILES_H_
