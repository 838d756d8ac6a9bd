/*
 * Tests ReadWholeFile and its ReadFileOptions: the whole-content read, the byte limit, open flags,
 * the regular-file requirement and a caller check on the stat result. The fixture makes a fresh
 * temporary directory for each test and removes it afterwards. Failures are checked by exact
 * message text and by the errno the Error carries.
 */
#include "common/read_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace shiftpost {
namespace {

namespace fs = std::filesystem;

class ReadFileTest : public ::testing::Test {
 protected:
  // mkdtemp replaces the XXXXXX inside tmpl's own buffer, so tmpl holds the real name afterwards.
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "read-file-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& content) {
    // Binary mode writes bytes such as '\0' and '\n' exactly as given.
    std::ofstream(dir_ / name, std::ios::binary) << content;
    return (dir_ / name).string();
  }

  fs::path dir_;
};

TEST_F(ReadFileTest, ReadsTheWholeContent) {
  // Larger than one read, with bytes a text reader might change.
  std::string big(200000, 'x');
  // A NUL and a newline inside 200000 bytes catch a reader that stops at NUL or rewrites line
  // ends.
  big[7] = '\0';
  big[100000] = '\n';
  struct Case {
    const char* name;
    std::string content;
    // -1 lets each content through whole. The "exactly the limit" row shows that a 5-byte file
    // passes a limit of 5, so only a larger file is refused.
    int64_t max_bytes;
  } cases[] = {
      {"empty", "", -1},
      {"short", "a,1\n", -1},
      {"larger than one read", big, -1},
      {"exactly the limit", "12345", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadFileOptions options;
    options.max_bytes = c.max_bytes;
    Result<std::string> got = ReadWholeFile(Write("f", c.content), options);
    ASSERT_TRUE(got.ok()) << got.err.message();
    EXPECT_EQ(got.value, c.content);
  }
}

// Each refusal names the path and the step, in the caller's words where it
// gave them.
TEST_F(ReadFileTest, RefusesWhatTheCallerDoesNotAccept) {
  const std::string file = Write("file", "123456");
  const std::string link = (dir_ / "link").string();
  ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
  const std::string fifo = (dir_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (dir_ / "missing").string();
  const std::string dir = dir_.string();

  ReadFileOptions limited;
  limited.max_bytes = 5;
  ReadFileOptions worded = limited;
  // too_large replaces the default "larger than 5 bytes" text and is handed the file's size, 6.
  worded.too_large = [](int64_t size) { return Error::Format("{} bytes cannot fit", size); };
  ReadFileOptions no_link;
  no_link.open_flags = O_NOFOLLOW;
  // A FIFO with no writer would block the open without O_NONBLOCK.
  ReadFileOptions regular;
  // Without O_NONBLOCK the open of a FIFO with no writer would wait. With it, regular_only gets
  // the chance to refuse the FIFO.
  regular.open_flags = O_NONBLOCK;
  regular.regular_only = true;
  ReadFileOptions checked;
  // clang-format off
  checked.check = [](const struct stat& st) {
    return Error::Format("mode {:04o} refused", st.st_mode & 07777);
  };
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);

  struct Case {
    const char* name;
    std::string path;
    const ReadFileOptions& options;
    std::string error;
    int errno_value;
  } cases[] = {
      {"missing", missing, {}, "open " + missing + ": No such file or directory", ENOENT},
      {"a directory", dir, {}, "read " + dir + ": Is a directory", EISDIR},
      {"over the limit", file, limited, "read " + file + ": larger than 5 bytes", 0},
      {"over the limit, caller's words", file, worded, "6 bytes cannot fit", 0},
      {"a link where none may be", link, no_link, "open " + link + ": Too many levels of symbolic links", ELOOP},
      {"a FIFO where a file must be", fifo, regular, "read " + fifo + ": not a regular file", 0},
      {"a directory where a file must be", dir, regular, "read " + dir + ": not a regular file", 0},
      {"the caller's check", file, checked, "mode 0640 refused", 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> got = ReadWholeFile(c.path, c.options);
    // Limit, regular-only and caller-check refusals carry errno 0. A directory opens but fails at
    // read with EISDIR, and O_NOFOLLOW on a link fails at open with ELOOP.
    EXPECT_EQ(got.err.message(), c.error);
    EXPECT_EQ(got.err.errno_value(), c.errno_value);
    // Every refusal leaves the value empty.
    EXPECT_TRUE(got.value.empty());
  }
  // With default options, a missing file is recognised through IsNotExist.
  EXPECT_TRUE(ReadWholeFile(missing).err.IsNotExist());
}

// A stream states no size: it is cut off once it has given more than the
// limit, and the caller hears how much that was.
TEST_F(ReadFileTest, StopsAStreamPastTheLimit) {
  // A pipe reached through /proc/self/fd states no size, so the limit is applied while reading.
  // With 100 bytes against a limit of 10, too_large gets the count read so far: above 10 and at
  // most 100.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string content(100, 'p');
  // All 100 bytes are written and the write end is closed before reading, so the reader meets end
  // of file instead of blocking.
  ASSERT_EQ(write(fds[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
  close(fds[1]);
  std::optional<int64_t> told;
  ReadFileOptions options;
  options.max_bytes = 10;
  options.too_large = [&told](int64_t size) {
    told = size;
    return Error::New("too large");
  };
  Result<std::string> got = ReadWholeFile("/proc/self/fd/" + std::to_string(fds[0]), options);
  close(fds[0]);
  EXPECT_EQ(got.err.message(), "too large");
  ASSERT_TRUE(told.has_value());
  EXPECT_GT(*told, 10);
  EXPECT_LE(*told, 100);
}

}  // namespace
}  // namespace shiftpost
