// ZipEntryCount against archives the archiver itself writes, and files
// that are not archives.
#include "common/zip_count.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/zip.h"

namespace shiftpost {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh temporary directory, removed in TearDown. Write puts binary content
// under it.
class ZipCountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "zip-count-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name, std::ios::binary) << content;
  }

  fs::path dir_;
};

// The archives come from ZipFiles, so the counts follow its layout. A directory source adds an
// entry for each directory and file, so "tree" gives tree/, tree/sub/ and tree/sub/b.log, and
// a.log adds one more, 4 in all. Missing sources leave an empty archive that counts 0.
TEST_F(ZipCountTest, CountsTheEntriesOfAnArchive) {
  Write("a.log", "alpha\n");
  fs::create_directories(dir_ / "tree/sub");
  Write("tree/sub/b.log", "beta\n");
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    uint64_t entries;
  };
  const Case cases[] = {
      {"nothing", {}, 0},
      {"only missing sources", {(dir_ / "missing").string()}, 0},
      {"one file", {(dir_ / "a.log").string()}, 1},
      {"a tree and a file", {(dir_ / "tree").string(), (dir_ / "a.log").string()}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string archive = dir_ / (std::string(c.name) + ".zip");
    ASSERT_TRUE(ZipFiles(archive, c.sources).ok());
    Result<uint64_t> n = ZipEntryCount(archive);
    ASSERT_TRUE(n.ok()) << n.err.message();
    EXPECT_EQ(n.value, c.entries);
  }
}

// A two-byte file, 100 bytes of text and an absent path must each fail rather than return a count.
TEST_F(ZipCountTest, RefusesWhatIsNotAnArchive) {
  Write("short", "PK");
  Write("text", std::string(100, 'x'));
  for (const char* name : {"short", "text", "absent"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(ZipEntryCount(dir_ / name).ok());
  }
}

}  // namespace
}  // namespace shiftpost
