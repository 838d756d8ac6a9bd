/*
 * Table tests for the path helpers: the lexical CleanPath, BaseName and DirName, JoinPath and
 * RelPath, AbsPath against the working directory, IsValidPath against a real temporary tree, and
 * Split. Each row runs under SCOPED_TRACE so that a failure names its input. Only AbsPath and
 * IsValidPath touch the file system.
 */
#include "common/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace shiftpost {
namespace {

namespace fs = std::filesystem;

// PathCase pairs an input with its expected output, and both the CleanPath and AbsPath tables use
// it.
struct PathCase {
  std::string in;
  std::string want;
};

// Rules traced by the rows: empty input becomes ".", and repeated slashes and "." elements go.
// ".." cancels the name before it, and at the root it is dropped, so "/../abc" gives "/abc". In a
// relative path an unmatched ".." is kept, so "abc/def/../../.." gives "..".
TEST(PathsTest, CleanPath) {
  const std::vector<PathCase> cases = {
      {"", "."},
      {".", "."},
      {"./", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"..", ".."},
      {"../..", "../.."},
      {"../../", "../.."},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc//", "/abc"},
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/../..", "."},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/../abc", "/abc"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/../../././../def", "../../def"},
      {"abc//./../def", "def"},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

// A trailing slash is ignored by BaseName. DirName instead keeps everything before the last slash
// and cleans it, so "x/" has dir "x" and "/var/log/leapp/" has dir "/var/log/leapp".
TEST(PathsTest, BaseNameAndDirName) {
  struct Case {
    std::string in;
    std::string base;
    std::string dir;
  };
  const std::vector<Case> cases = {
      {"", ".", "."},
      {".", ".", "."},
      {"/", "/", "/"},
      {"////", "/", "/"},
      {"/.", ".", "/"},
      {"/foo", "foo", "/"},
      {"x/", "x", "x"},
      {"abc", "abc", "."},
      {"abc/def", "def", "abc"},
      {"/var/log/leapp/", "leapp", "/var/log/leapp"},
      {"a/b/.x", ".x", "a/b"},
      {"a//b/c.x", "c.x", "a/b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(BaseName(c.in), c.base);
    EXPECT_EQ(DirName(c.in), c.dir);
  }
}

// The joined result is cleaned, so "a" + "../b" gives "b". An empty side adds nothing, and two
// empty sides give "", not ".".
TEST(PathsTest, JoinPath) {
  struct Case {
    std::string a, b, want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"", "", ""},     {"a", "", "a"},        {"", "b", "b"},         {"a", "b", "a/b"},
      {"a/", "b", "a/b"}, {"/", "a", "/a"},    {"/", "/a", "/a"},      {"/", "", "/"},
      {"/tmp", "shiftpost-1.zip", "/tmp/shiftpost-1.zip"}, {"a", "../b", "b"},
      {"/a", "/b/", "/a/b"}, {"", "/b//c", "/b/c"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " + " + c.b);
    EXPECT_EQ(JoinPath(c.a, c.b), c.want);
  }
}

// Elements are compared whole, not as prefixes, so going from "/ab/cd" to "/ab/cde" needs
// "../cde". An "err" row has a base climbing through ".." that target cannot match, or mixes an
// absolute path with a relative one.
TEST(PathsTest, RelPath) {
  struct Case {
    std::string base, target, want;  // want "err": no lexical answer
  };
  const std::vector<Case> cases = {
      {"/a/b", "/a/b", "."},
      {"/a/b/.", "/a/b", "."},
      {"/ab/cd", "/ab/cde", "../cde"},
      {"/ab/cd", "/ab/c", "../c"},
      {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/b/../c", "../c"},
      {"/a/b/../c", "/a/b", "../b"},
      {"/a/b/c", "/a/c/d", "../../c/d"},
      {"/a/b/c/d/", "/a/b", "../.."},
      {"/", "/", "."},
      {"/", "/var/log", "var/log"},
      {"/var/log", "/var/log/leapp/a.log", "leapp/a.log"},
      {"/../../a/b", "/../../a/b/c/d", "c/d"},
      {"a/b", "a/b", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "c/d", "../../c/d"},
      {"../../a/b", "../../a/b/c/d", "c/d"},
      {".", "a/b", "a/b"},
      {".", "..", ".."},
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base + " -> " + c.target);
    Result<std::string> got = RelPath(c.base, c.target);
    if (c.want == "err") {
      // The expected message names the target first and the base second.
      EXPECT_EQ(got.err.message(), "Rel: can't make " + c.target + " relative to " + c.base);
    } else {
      EXPECT_TRUE(got.ok()) << got.err.message();
      EXPECT_EQ(got.value, c.want);
    }
  }
}

TEST(PathsTest, AbsPathTakesRelativePathsFromTheWorkingDirectory) {
  fs::path old = fs::current_path();
  std::string tmpl = fs::temp_directory_path() / "paths_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  fs::current_path(tmpl);
  const std::vector<PathCase> cases = {
      {"", tmpl},
      {"leapp", tmpl + "/leapp"},
      {"./a/../b/", tmpl + "/b"},
      {"/x/../y//", "/y"},
  };
  // An absolute input such as "/x/../y//" is only cleaned and does not depend on the working
  // directory.
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = AbsPath(c.in);
    EXPECT_TRUE(got.ok());
    EXPECT_EQ(got.value, c.want);
  }
  fs::current_path(old);
  fs::remove_all(tmpl);
}

// The tree holds a file and a symlink to a missing name. The dangling link counts as absent, so
// IsValidPath follows links.
TEST(PathsTest, IsValidPathIsFalseOnlyForWhatDoesNotExist) {
  std::string tmpl = fs::temp_directory_path() / "paths_test.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const std::string file = tmpl + "/file";
  std::ofstream(file) << "x";
  // The link target "missing" is relative, so it resolves inside tmpl, where no such file exists.
  ASSERT_EQ(symlink("missing", (tmpl + "/dangling").c_str()), 0);
  struct Case {
    std::string path;
    bool want;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {tmpl, true},
      {file, true},
      {tmpl + "/missing", false},
      {tmpl + "/missing/below", false},
      {tmpl + "/dangling", false},
      // Status fails, but not because the path is absent.
      {file + "/below", true},                       // not a directory
      {tmpl + "/" + std::string(300, 'n'), true},  // name too long
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(IsValidPath(c.path), c.want);
  }
  fs::remove_all(tmpl);
}

// Empty pieces between and after separators are kept, and an empty input yields one empty piece,
// not none.
TEST(PathsTest, SplitKeepsEmptyPieces) {
  EXPECT_EQ(Split("", ';'), (std::vector<std::string>{""}));
  EXPECT_EQ(Split("/a;/b", ';'), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(Split("/a;;/b;", ';'), (std::vector<std::string>{"/a", "", "/b", ""}));
}

}  // namespace
}  // namespace shiftpost
