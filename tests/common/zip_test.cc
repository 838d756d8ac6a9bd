#include "common/zip.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/memory_stream.h"
#include "testing/process.h"

namespace shiftpost {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::RunCommand;

// Reads an archive back with Python's zipfile, a reader independent of the
// writer under test: every entry with its method, size, Unix mode, DOS date
// and content, plus the name of the first entry whose CRC does not match.
constexpr char kReaderScript[] = R"(import json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
bad = z.testzip()
out = []
for i in z.infolist():
    out.append({"name": i.filename, "method": i.compress_type, "size": i.file_size,
                "mode": i.external_attr >> 16, "date": list(i.date_time),
                "data": z.read(i).decode("latin-1")})
print(json.dumps({"bad": bad, "entries": out}))
)";

struct Entry {
  std::string name;
  int method;
  uint64_t size;
  unsigned mode;
  std::vector<int> date;
  std::string data;
};

// Writes `content` to `path`, making its folders, with permission `mode`.
void WriteFile(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  testing::WriteFile(path, content);
  chmod(path.c_str(), mode);
}

// Text that compresses like a log but is not trivially repetitive.
std::string LogText(size_t bytes, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out;
  while (out.size() < bytes) {
    out += "2024-05-0" + std::to_string(rng() % 9 + 1) + " worker[" + std::to_string(rng() % 997) + "] step " +
           std::to_string(rng()) + " done\n";
  }
  out.resize(bytes);
  return out;
}

std::string RandomBytes(size_t bytes) {
  std::mt19937 rng(7);
  std::string out(bytes, '\0');
  for (char& c : out) c = static_cast<char>(rng());
  return out;
}

class ZipFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = fs::temp_directory_path() / "zip_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    WriteFile(dir_ / "reader.py", kReaderScript);
    zip_ = (dir_ / "out" / "shiftpost-1700000000.zip").string();
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // ZipFiles' result and what it printed; written_ is the archive made.
  Error Zip(const std::vector<std::string>& sources, std::string* printed = nullptr) {
    shiftpost::testing::MemoryStream out;
    Result<std::string> zipped = ZipFiles(zip_, sources, nullptr, out.get());
    if (printed != nullptr) *printed = out.Text();
    written_ = zipped.value;
    return zipped.err;
  }

  std::vector<Entry> Entries() {
    std::string text = RunCommand("python3 '" + (dir_ / "reader.py").string() + "' '" + zip_ + "'");
    auto json = nlohmann::json::parse(text, nullptr, false);
    EXPECT_FALSE(json.is_discarded()) << text;
    if (json.is_discarded()) return {};
    EXPECT_TRUE(json["bad"].is_null()) << "CRC mismatch in " << json["bad"];
    std::vector<Entry> entries;
    for (const auto& e : json["entries"]) {
      entries.push_back({e["name"], e["method"], e["size"], e["mode"], e["date"].get<std::vector<int>>(), e["data"]});
    }
    return entries;
  }

  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const Entry& e : Entries()) names.push_back(e.name);
    return names;
  }

  // The entry names as Info-ZIP's lister reads them, one per line.
  std::string UnzipNames() { return RunCommand("unzip -Z1 '" + zip_ + "' 2>&1"); }

  std::string Path(const std::string& rel) const { return (dir_ / rel).string(); }

  fs::path dir_;
  std::string zip_;
  std::string written_;
};

TEST_F(ZipFilesTest, TreeAndSingleFileInVisitingOrder) {
  // Names chosen so that byte order differs from case-folded or natural
  // order: "B" < "a", "a-b" < "a.log" < "a.log.1" < "sub".
  const std::string big = LogText(300 * 1024, 1);  // spans several write blocks
  WriteFile(dir_ / "leapp/a.log", "alpha\n", 0600);
  WriteFile(dir_ / "leapp/a.log.1", big);
  WriteFile(dir_ / "leapp/a-b", "");
  WriteFile(dir_ / "leapp/B.log", "bravo\n");
  WriteFile(dir_ / "leapp/sub/b.log", "sub b\n");
  WriteFile(dir_ / "etc/hosts", "127.0.0.1 localhost\n");
  chmod(Path("leapp/sub").c_str(), 0750);

  // A fixed local modification time, checked against the DOS date.
  struct tm when = {};
  when.tm_year = 2021 - 1900;
  when.tm_mon = 5;
  when.tm_mday = 15;
  when.tm_hour = 12;
  when.tm_min = 34;
  when.tm_sec = 56;
  when.tm_isdst = -1;
  struct timespec times[2] = {{mktime(&when), 0}, {mktime(&when), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, Path("leapp/a.log").c_str(), times, 0), 0);

  std::string printed;
  Error err = Zip({Path("leapp"), "", Path("etc/hosts")}, &printed);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(printed, "");

  std::vector<Entry> entries = Entries();
  struct Want {
    std::string name;
    int method;
    unsigned mode;
    std::string data;
  };
  const std::vector<Want> want = {
      {"leapp/", 0, S_IFDIR | 0755, ""},
      {"leapp/B.log", 8, S_IFREG | 0644, "bravo\n"},
      {"leapp/a-b", 8, S_IFREG | 0644, ""},
      {"leapp/a.log", 8, S_IFREG | 0600, "alpha\n"},
      {"leapp/a.log.1", 8, S_IFREG | 0644, big},
      {"leapp/sub/", 0, S_IFDIR | 0750, ""},
      {"leapp/sub/b.log", 8, S_IFREG | 0644, "sub b\n"},
      {"hosts", 8, S_IFREG | 0644, "127.0.0.1 localhost\n"},
  };
  ASSERT_EQ(entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].method, want[i].method);
    EXPECT_EQ(entries[i].mode, want[i].mode);
    EXPECT_EQ(entries[i].size, want[i].data.size());
    EXPECT_TRUE(entries[i].data == want[i].data);
  }
  EXPECT_EQ(entries[3].date, (std::vector<int>{2021, 6, 15, 12, 34, 56}));
  EXPECT_EQ(UnzipNames(),
            "leapp/\nleapp/B.log\nleapp/a-b\nleapp/a.log\nleapp/a.log.1\nleapp/sub/\n"
            "leapp/sub/b.log\nhosts\n");
}

TEST_F(ZipFilesTest, RelativeSourcesAreNamedByTheirLastElement) {
  WriteFile(dir_ / "work/leapp/a.log", "a\n");
  WriteFile(dir_ / "work/hosts", "h\n");
  fs::path old = fs::current_path();
  fs::current_path(dir_ / "work");
  Error err = Zip({"leapp", "./leapp/../hosts", "leapp/a.log"});
  fs::current_path(old);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(Names(), (std::vector<std::string>{"leapp/", "leapp/a.log", "hosts", "a.log"}));
}

TEST_F(ZipFilesTest, SourcesWithTheSameLastElementAreBothKept) {
  WriteFile(dir_ / "one/logs/a.log", "first\n");
  WriteFile(dir_ / "two/logs/b.log", "second\n");
  ASSERT_TRUE(Zip({Path("one/logs"), Path("two/logs"), Path("one/logs")}).ok());
  std::vector<Entry> entries = Entries();
  std::vector<std::string> names;
  for (const Entry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"logs/", "logs/a.log", "logs/", "logs/b.log", "logs/", "logs/a.log"}));
  EXPECT_EQ(entries[3].data, "second\n");
}

TEST_F(ZipFilesTest, MissingSourcesArePrintedAndTheEmptyArchiveIsValid) {
  fs::path old = fs::current_path();
  fs::current_path(dir_);
  std::string printed;
  Error err = Zip({Path("nope"), "", "rel/missing", Path("gone/")}, &printed);
  fs::current_path(old);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(printed, "source path does not exist: " + Path("nope") + "\n" + "source path does not exist: " +
                         Path("rel/missing") + "\n" + "source path does not exist: " + Path("gone") + "\n");
  // Python's reader opens it; it holds only the end record.
  EXPECT_TRUE(Entries().empty());
  EXPECT_EQ(fs::file_size(zip_), 22u);
}

// Readers decode a name as UTF-8 only when its entry carries the UTF-8
// flag, in the central directory and in the local header alike (Python's
// reader refuses a member whose two headers disagree).
TEST_F(ZipFilesTest, Utf8NamesAreFlaggedOtherBytesAreNot) {
  WriteFile(dir_ /
                "names/Gr\xc3\xbc\xc3\x9f"
                "e.log",
            "umlaut\n");
  WriteFile(dir_ / "names/caf\xe9.log", "latin-1\n");
  WriteFile(dir_ / "names/plain.log", "ascii\n");
  ASSERT_TRUE(Zip({Path("names")}).ok());
  WriteFile(dir_ / "flags.py", R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
for i in z.infolist():
    utf8 = bool(i.flag_bits & 0x800)
    raw = i.filename.encode("utf-8" if utf8 else "cp437")
    z.read(i)
    print(int(utf8), raw.hex())
)");
  std::string got = RunCommand("python3 '" + Path("flags.py") + "' '" + zip_ + "' 2>&1");
  auto hex = [](std::string_view s) {
    std::string out;
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  EXPECT_EQ(got, "0 " + hex("names/") + "\n" +  //
                     "1 " +
                     hex("names/Gr\xc3\xbc\xc3\x9f"
                         "e.log") +
                     "\n" +                                    //
                     "0 " + hex("names/caf\xe9.log") + "\n" +  //
                     "0 " + hex("names/plain.log") + "\n");
}

TEST_F(ZipFilesTest, LinkToAFileIsStoredWithTheTargetsContent) {
  WriteFile(dir_ / "leapp/real.log", "target content\n", 0640);
  ASSERT_EQ(symlink("real.log", Path("leapp/link.log").c_str()), 0);
  ASSERT_TRUE(Zip({Path("leapp")}).ok());
  std::vector<Entry> entries = Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[1].name, "leapp/link.log");
  EXPECT_EQ(entries[1].data, "target content\n");
  EXPECT_EQ(entries[1].method, 8);
  // Stored as a plain file, so unpacking gives the content and not a link
  // whose target text is that content.
  EXPECT_EQ(entries[1].mode, S_IFREG | 0640u);
}

// Links that cannot be stored as files are skipped with a line; the rest of
// the sources is packed.
TEST_F(ZipFilesTest, LinksToDirectoriesAndDanglingLinksAreSkipped) {
  WriteFile(dir_ / "logs/a.log", "a\n");
  fs::create_directories(dir_ / "elsewhere");
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("logs/z-dir").c_str()), 0);
  ASSERT_EQ(symlink(Path("elsewhere").c_str(), Path("dirlink").c_str()), 0);
  WriteFile(dir_ / "dangling/a.log", "a\n");
  ASSERT_EQ(symlink("missing", Path("dangling/b.log").c_str()), 0);

  struct Case {
    std::string source;
    std::string printed;
    std::vector<std::string> names;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {Path("logs"), "skipping symbolic link to a directory: " + Path("logs/z-dir") + "\n",
       {"logs/", "logs/a.log", "a.log"}},
      {Path("dirlink"), "skipping symbolic link to a directory: " + Path("dirlink") + "\n", {"a.log"}},
      {Path("dangling"),
       "skipping entry that cannot be read: " + Path("dangling/b.log") + ": stat: No such file or directory\n",
       {"dangling/", "dangling/a.log", "a.log"}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    fs::remove(zip_);
    std::string printed;
    Error err = Zip({c.source, Path("logs/a.log")}, &printed);
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_EQ(printed, c.printed);
    EXPECT_EQ(Names(), c.names);
  }
}

TEST_F(ZipFilesTest, TheArchiveInsideAPackedTreeIsSkipped) {
  zip_ = Path("logs/shiftpost-1700000000.zip");
  WriteFile(dir_ / "logs/a.log", "a\n");
  WriteFile(dir_ / "logs/old.zip", "PK older archive");
  // Another name for the archive: a link to it is skipped too.
  ASSERT_EQ(symlink("shiftpost-1700000000.zip", Path("logs/latest.zip").c_str()), 0);
  ASSERT_TRUE(Zip({Path("logs")}).ok());
  EXPECT_EQ(Names(), (std::vector<std::string>{"logs/", "logs/a.log", "logs/old.zip"}));
}

TEST_F(ZipFilesTest, SpecialFilesAreSkippedWithALine) {
  WriteFile(dir_ / "logs/a.log", "a\n");
  ASSERT_EQ(mkfifo(Path("logs/pipe").c_str(), 0600), 0);
  std::string printed;
  Error err = Zip({Path("logs")}, &printed);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(printed, "skipping special file: " + Path("logs/pipe") + "\n");
  EXPECT_EQ(Names(), (std::vector<std::string>{"logs/", "logs/a.log"}));
}

// The archive's name in /tmp is predictable: what someone else put there
// under that name is neither followed nor emptied, and the archive goes to
// a fresh name beside it, readable by its owner only.
TEST_F(ZipFilesTest, ATakenArchiveNameGivesAFreshOne) {
  WriteFile(dir_ / "logs/a.log", "a\n");
  WriteFile(dir_ / "victim", "precious\n");
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
  };
  const std::vector<Case> cases = {
      {"link", [&](const std::string& p) { ASSERT_EQ(symlink(Path("victim").c_str(), p.c_str()), 0); }},
      {"dangling link", [&](const std::string& p) { ASSERT_EQ(symlink(Path("new").c_str(), p.c_str()), 0); }},
      {"hard link", [&](const std::string& p) { ASSERT_EQ(link(Path("victim").c_str(), p.c_str()), 0); }},
      {"other owner",
       [&](const std::string& p) {
         WriteFile(p, "precious\n");
         ASSERT_EQ(chown(p.c_str(), geteuid() + 1, getegid()), 0);
       }},
      {"our own earlier archive", [&](const std::string& p) { WriteFile(p, "precious\n", 0600); }},
      {"directory", [&](const std::string& p) { fs::create_directories(p); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(zip_);
    c.plant(zip_);
    Error err = Zip({Path("logs")});
    ASSERT_TRUE(err.ok()) << err.message();
    EXPECT_NE(written_, zip_);
    EXPECT_EQ(fs::path(written_).parent_path(), fs::path(zip_).parent_path());
    EXPECT_TRUE(fs::path(written_).filename().string().starts_with("shiftpost-1700000000-")) << written_;
    EXPECT_TRUE(written_.ends_with(".zip")) << written_;
    struct stat st;
    ASSERT_EQ(lstat(written_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ReadFile(dir_ / "victim"), "precious\n");
    EXPECT_FALSE(fs::exists(Path("new")));
    std::swap(zip_, written_);
    EXPECT_EQ(Names(), (std::vector<std::string>{"logs/", "logs/a.log"}));
    std::swap(zip_, written_);
    fs::remove(written_);
  }
  fs::remove_all(zip_);
  EXPECT_EQ(ZipFiles(Path("no/such/dir/x.zip"), {Path("logs")}).err.message(),
            "failed to create zip file " + Path("no/such/dir/x.zip") + ": open " + Path("no/such/dir/x.zip") +
                ": No such file or directory");
}

TEST_F(ZipFilesTest, AFreeNameIsKeptAndTheArchiveIsPrivate) {
  WriteFile(dir_ / "logs/a.log", "a\n");
  mode_t old = umask(0);
  Error err = Zip({Path("logs")});
  umask(old);
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(written_, zip_);
  struct stat st;
  ASSERT_EQ(lstat(zip_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Runs ZipFiles in a child with its own mount namespace, the archive's
// folder being a tmpfs of `tmpfs_bytes`; returns the error text, or a
// "skip:" text when the namespace cannot be made.
std::string ZipOnTinyDisk(const std::string& mount_dir, size_t tmpfs_bytes, const std::string& zip_path,
                          const std::vector<std::string>& sources) {
  int fds[2];
  if (pipe(fds) != 0) return "skip: pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string msg;
    std::string size = "size=" + std::to_string(tmpfs_bytes);
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", mount_dir.c_str(), "tmpfs", 0, size.c_str()) != 0) {
      msg = "skip: no private mount namespace";
    } else {
      msg = ZipFiles(zip_path, sources).err.message();
      // A failed call removes its partial archive.
      if (access(zip_path.c_str(), F_OK) == 0) msg += " [partial archive left]";
    }
    (void)!write(fds[1], msg.data(), msg.size());
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

TEST_F(ZipFilesTest, FullDiskIsAnErrorNotATruncatedArchive) {
  // Small entries with long names: everything fits the writer's buffer, so
  // the disk fills only when the archive is finished.
  for (int i = 0; i < 60; ++i) {
    WriteFile(dir_ / "small" / (std::string(120, 'n') + std::to_string(i)), "x\n");
  }
  WriteFile(dir_ / "big/random.bin", RandomBytes(512 * 1024));
  const std::string zip = Path("out/shiftpost-1.zip");
  struct Case {
    std::string source;
    std::string error;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {Path("small"), "failed to finish zip file " + zip + ": write " + zip +
                          ": No space left on device"},
      {Path("big"), "failed to write file " + Path("big/random.bin") + " to zip: write " + zip +
                        ": No space left on device"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    std::string got = ZipOnTinyDisk(Path("out"), 8192, zip, {c.source});
    if (got.rfind("skip:", 0) == 0) GTEST_SKIP() << got;
    EXPECT_EQ(got, c.error);
  }
}

}  // namespace
}  // namespace shiftpost
