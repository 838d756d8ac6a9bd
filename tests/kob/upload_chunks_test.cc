// Chunk arithmetic of uploads, on sparse files so that sizes of hundreds of
// gigabytes cost no disk space.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "kob/upload.h"

namespace shiftpost::kob {
namespace {

namespace fs = std::filesystem;

// The part size that automatic splitting starts from, before any doubling.
constexpr int64_t k16MiB = 16 * kMiB;

// Each test gets a fresh directory from mkdtemp, and the whole directory is removed afterwards.
class SparseDir : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "chunks-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer itself, which is why dir_ is taken from tmpl only
    // after the call.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file of `size` bytes that holds no data blocks.
  std::string Sparse(int64_t size) {
    // Named by size, so two calls with the same size reopen and truncate the same file.
    std::string path = (dir_ / ("f" + std::to_string(size))).string();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    // Extending an empty file with ftruncate allocates no data blocks, so even 10,000 MiB costs no
    // disk space.
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }

  fs::path dir_;
};

// The chunk list covers the file exactly: numbers 1..n in order, each chunk
// starting where the previous ended, the last ending at the file's end.
void ExpectCovers(const SplitResult& r, int64_t size) {
  ASSERT_EQ(r.part_count, static_cast<int>(r.chunks.size()));
  int64_t offset = 0;
  for (size_t i = 0; i < r.chunks.size(); ++i) {
    const Chunk& c = r.chunks[i];
    ASSERT_EQ(c.Number, static_cast<int>(i + 1));
    ASSERT_EQ(c.OffSet, offset);
    ASSERT_GT(c.Size, 0);
    ASSERT_FALSE(c.Done);
    offset += c.Size;
  }
  EXPECT_EQ(offset, size);
}

// Worked example: 20,000 × 16 MiB + 5 at 32 MiB gives 10,000 full parts, too many, so the size
// doubles to 64 MiB, giving 5,000 full parts plus 5 bytes, 5,001 in all.
TEST_F(SparseDir, SplitsByTheAutomaticAndTheExplicitPartSize) {
  struct Case {
    const char* name;
    int64_t size;
    // An explicit part size is used as given and never doubled, as the 1 MiB case with 10,000
    // parts shows.
    int64_t part_size;  // 0: automatic
    int parts;
    int64_t first_size;
    int64_t last_size;
  };
  const Case cases[] = {
      {"empty file", 0, 0, 0, 0, 0},
      {"one byte", 1, 0, 1, 1, 1},
      {"exactly 16 MiB", k16MiB, 0, 1, k16MiB, k16MiB},
      {"16 MiB and one byte", k16MiB + 1, 0, 2, k16MiB, 1},
      {"9,999 x 16 MiB + 1", 9999 * k16MiB + 1, 0, 10000, k16MiB, 1},
      {"10,000 x 16 MiB doubles to 32 MiB", 10000 * k16MiB, 0, 5000, 2 * k16MiB, 2 * k16MiB},
      {"19,998 x 16 MiB + 5 doubles once", 19998 * k16MiB + 5, 0, 10000, 2 * k16MiB, 5},
      {"20,000 x 16 MiB + 5 doubles twice", 20000 * k16MiB + 5, 0, 5001, 4 * k16MiB, 5},
      {"1 MiB parts on 9,999 MiB + 1", 9999 * kMiB + 1, kMiB, 10000, kMiB, 1},
      {"explicit 5 MiB on 12 MiB", 12 * kMiB, 5 * kMiB, 3, 5 * kMiB, 2 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitResult r = SplitFileIntoChunks(Sparse(c.size), c.part_size);
    ASSERT_TRUE(r.err.ok()) << r.err.message();
    EXPECT_EQ(r.total, c.size);
    EXPECT_EQ(r.part_count, c.parts);
    ExpectCovers(r, c.size);
    if (c.parts > 0) {
      EXPECT_EQ(r.chunks.front().Size, c.first_size);
      EXPECT_EQ(r.chunks.back().Size, c.last_size);
    }
  }
}

// 1 MiB on 10,000 MiB means 10,000 full parts and is refused, while the 9,999 MiB + 1 case above
// passes with 10,000 parts, 9,999 of them full.
TEST_F(SparseDir, RefusesBadPathsAndPartSizes) {
  struct Case {
    const char* name;
    std::string path;
    int64_t part_size;
    std::string message;
  };
  const std::string missing = (dir_ / "missing").string();
  const Case cases[] = {
      {"empty path", "", 0, "filePath invalid"},
      {"missing file", missing, 0, "open " + missing + ": No such file or directory"},
      {"part size one byte under 1 MiB", Sparse(10), kMiB - 1, "partSize>=1048576 is required"},
      {"part size of one byte", Sparse(11), 1, "partSize>=1048576 is required"},
      {"1 MiB parts on 10,000 MiB", Sparse(10000 * kMiB), kMiB, "Too many parts, out of 10000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SplitResult r = SplitFileIntoChunks(c.path, c.part_size);
    EXPECT_EQ(r.err.message(), c.message);
    // On any error, no chunks are returned at all.
    EXPECT_TRUE(r.chunks.empty());
  }
}

// part_count counts only full parts: 9,999 × 16 MiB plus 16 MiB − 1 gives 9,999, because the
// remainder is left out.
TEST(DividePart, DoublesUntilAtMost9999FullParts) {
  struct Case {
    int64_t size;
    int64_t parts;
    int64_t part_size;
  };
  const Case cases[] = {
      {0, 0, k16MiB},
      {9999 * k16MiB + (k16MiB - 1), 9999, k16MiB},
      {10000 * k16MiB, 5000, 2 * k16MiB},
      {9999 * 4 * k16MiB + 1, 9999, 4 * k16MiB},
      {10000 * 4 * k16MiB, 5000, 8 * k16MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    // Starts from 16, which the expected sizes show as k16MiB. 10,000 × 64 MiB would be 10,000
    // full parts, so it doubles to 128 MiB and 5,000 parts.
    DivideResult d = DividePart(c.size, 16);
    EXPECT_EQ(d.part_count, c.parts);
    EXPECT_EQ(d.part_size, c.part_size);
  }
}

}  // namespace
}  // namespace shiftpost::kob
