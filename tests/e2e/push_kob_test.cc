// push-dir and push-file-kob through the built binary, against the local
// object store, inside the sandbox: /tmp is the test's own folder (so the
// archives land there), the host-address cache is seeded with a known
// address, and the store settings come from the environment or a settings
// file the test writes. Archives are read back with Python's zipfile, an
// independent reader. The secret key must show in no output, debug line or
// error text of any run.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "testutil.h"

namespace shiftpost::e2e {
namespace {

const char kHostIp[] = "10.20.30.40";
const char kUuid[] = "task-7";
const char kPrefix[] = "/os-migration/upgrade-logs/task-7/10.20.30.40/";
const char kDebugLog[] = "/tmp/debug/shiftpost.log";

// One archive entry as an independent reader sees it.
struct Entry {
  std::string name;
  int method = -1;  // 0 stored, 8 deflated
  std::string content;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
  *os << "{" << e.name << ", " << e.method << ", " << ::testing::PrintToString(e.content) << "}";
}

Entry Dir(const std::string& name) { return {name, 0, ""}; }
Entry File(const std::string& name, const std::string& content) { return {name, 8, content}; }

// Every entry of the archive at `path`, in order; fails the test when the
// archive is not a valid zip or an entry's CRC is wrong.
std::vector<Entry> ZipEntries(const std::string& path) {
  static const char kLister[] =
      "import json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "print(json.dumps({'bad': z.testzip(), 'entries': [[i.filename, i.compress_type,\n"
      "    z.read(i).decode('latin-1')] for i in z.infolist()]}))\n";
  json listing = json::parse(Capture({"python3", "-c", kLister, path}));
  EXPECT_TRUE(listing.at("bad").is_null()) << listing.dump();
  std::vector<Entry> out;
  for (const json& e : listing.at("entries")) {
    std::string latin1 = e.at(2).get<std::string>();
    std::string bytes;  // back from the reader's latin-1 text to raw bytes
    for (size_t i = 0; i < latin1.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(latin1[i]);
      if (c < 0x80) {
        bytes += static_cast<char>(c);
      } else {
        bytes += static_cast<char>(((c & 0x03) << 6) | (latin1[++i] & 0x3f));
      }
    }
    out.push_back({e.at(0).get<std::string>(), e.at(1).get<int>(), bytes});
  }
  return out;
}

// Standard output without the debug-mode banner, which belongs to the
// command line.
std::string Progress(const std::string& out) {
  std::string kept;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("Debug mode is enabled")) kept += line + "\n";
  }
  return kept;
}

// The messages of the debug log, without their time stamps.
std::vector<std::string> DebugMessages(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream in(log);
  std::string line;
  while (std::getline(in, line)) {
    size_t sep = line.find(" : ");
    out.push_back(sep == std::string::npos ? line : line.substr(sep + 3));
  }
  return out;
}

struct CommandRun {
  Outcome outcome;
  std::string debug;  // the debug log after the run
};

class PushKobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "tmp/in");
    fs::create_directories(root_ / "vardin/var");
    SeedHostAddress(kHostIp);
    UseStore(*store_);
  }

  void TearDown() override { EXPECT_THAT(ReadFile(store_->log_path()), Not(HasSubstr(kStoreSecretKey))); }

  // Writes the host-address cache the way the host agent keeps it.
  void SeedHostAddress(const std::string& ip) {
    WriteFile(root_ / "vardin/var/machine.ip", ip + "," + std::to_string(std::time(nullptr)));
  }

  // Settings through the environment only, for `store`.
  void UseStore(const LocalStore& store) {
    env_ = {{"SHIFTPOST_KOB_CONFIG", "/nonexistent/kob.yaml"},
            {"SHIFTPOST_KOB_BUCKET_NAME", kStoreBucket},
            {"SHIFTPOST_KOB_SECRET_ID", kStoreSecretId},
            {"SHIFTPOST_KOB_SECRET_KEY", kStoreSecretKey},
            {"SHIFTPOST_KOB_ENDPOINT", store.endpoint()}};
  }

  // A file under the sandbox's /tmp; `path` is as the command sees it.
  void Put(const std::string& path, const std::string& content) {
    std::string host = Host(path);
    fs::create_directories(fs::path(host).parent_path());
    WriteFile(host, content);
  }
  // A settings file, kept the way the settings ask: mode 0600.
  void PutSettings(const std::string& path, const std::string& content) {
    Put(path, content);
    fs::permissions(Host(path), fs::perms(0600));
  }
  void Link(const std::string& target, const std::string& path) {
    fs::create_directories(fs::path(Host(path)).parent_path());
    fs::create_symlink(target, Host(path));
  }
  // The host path of a path under the sandbox's /tmp.
  std::string Host(const std::string& path) const {
    EXPECT_TRUE(path.starts_with("/tmp/")) << path;
    return root_ / path.substr(1);
  }

  // shiftpost with debug mode and `args`, inside the sandbox, from `cwd`,
  // with exactly the settings variables of env_; in the network namespace
  // of `netns_pid` when given.
  CommandRun Shiftpost(const std::vector<std::string>& args, const std::string& cwd = "/", pid_t netns_pid = 0) {
    std::vector<std::string> argv;
    if (netns_pid > 0) argv = {"nsenter", "-n", "-t", std::to_string(netns_pid), "--"};
    argv.insert(argv.end(), {SandboxScript(), "--tmp", root_ / "tmp", "--vardin", root_ / "vardin", "--"});
    for (std::string& a : CleanEnvCommand()) argv.push_back(std::move(a));
    for (const auto& [name, value] : env_) argv.push_back(name + "=" + value);
    std::string tail = inner_after_.empty() ? "exec \"$@\"" : "\"$@\"; " + inner_after_;
    // On a terminal, standard output goes to kTerminalStdout so that the
    // outcome's output is what the terminal showed.
    if (stderr_on_terminal_) tail = "exec >" + std::string(kTerminalStdout) + "; " + tail;
    argv.insert(argv.end(), {"sh", "-c", inner_setup_ + "cd \"$0\" && " + tail, cwd, ShiftpostBinary(), "--debug",
                             "--debug-log-path", "/tmp/debug"});
    argv.insert(argv.end(), args.begin(), args.end());
    if (stderr_on_terminal_) argv = OnTerminal(argv);
    CommandRun run{RunProcess(argv), ReadFile(Host(kDebugLog))};
    fs::remove(Host(kDebugLog));
    EXPECT_EQ(run.outcome.status, 0) << run.outcome.err;
    for (const std::string* text : {&run.outcome.out, &run.outcome.err, &run.debug}) {
      EXPECT_THAT(*text, Not(HasSubstr(kStoreSecretKey)));
    }
    return run;
  }

  // The archives left in the sandbox's /tmp.
  std::vector<std::string> Archives() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root_ / "tmp")) {
      std::string name = e.path().filename();
      if (RE2::FullMatch(name, R"(shiftpost-[0-9]+(-[A-Za-z0-9]{6})?\.zip)")) out.push_back(e.path());
    }
    return out;
  }

  std::vector<Entry> StoredArchive(const LocalStore& store, const std::string& key) {
    store.SaveObject(key, root_ / "stored.zip");
    return ZipEntries(root_ / "stored.zip");
  }

  // `argv` run by script(1) on a fresh pseudo-terminal.
  static std::vector<std::string> OnTerminal(const std::vector<std::string>& argv) {
    std::string command;
    for (const std::string& a : argv) {
      command += command.empty() ? "'" : " '";
      for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
      command += "'";
    }
    return {"script", "-qec", command, "/dev/null"};
  }
  static constexpr char kTerminalStdout[] = "/tmp/stdout.txt";

  TempDir root_;
  bool stderr_on_terminal_ = false;
  std::unique_ptr<LocalStore> store_ = std::make_unique<LocalStore>();
  std::map<std::string, std::string> env_;
  // Shell commands run inside the sandbox before shiftpost starts, and
  // after it ends (their output follows shiftpost's).
  std::string inner_setup_;
  std::string inner_after_;
};

// ---- push-dir ----------------------------------------------------------

TEST_F(PushKobTest, PushDirZipsTheSourcesAndUploadsOneArchive) {
  Put("/tmp/in/leapp/a.log", "alpha\n");
  Put("/tmp/in/leapp/sub/b.log", std::string(100000, 'b'));
  Put("/tmp/in/hosts", "127.0.0.1 localhost\n");
  std::string dirpath = "/tmp/in/leapp;;/tmp/in/missing;/tmp/in/hosts";

  CommandRun run = Shiftpost({"push-dir", "--dirpath", dirpath, "--uuid", kUuid});

  EXPECT_EQ(run.outcome.err, "");
  EXPECT_EQ(Progress(run.outcome.out), "push dirs: " + dirpath + "\n" +
                                           "source path does not exist: /tmp/in/missing\n" +
                                           "kob_upload_uri: " + kPrefix + "\n");
  std::string key = std::string(kPrefix) + "shiftpost.zip";
  EXPECT_THAT(DebugMessages(run.debug), ElementsAre("pushDir: " + dirpath, "pushDir: " + key));
  json objects = store_->Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("key"), key);
  EXPECT_THAT(StoredArchive(*store_, key),
              ElementsAre(Dir("leapp/"), File("leapp/a.log", "alpha\n"), Dir("leapp/sub/"),
                          File("leapp/sub/b.log", std::string(100000, 'b')), File("hosts", "127.0.0.1 localhost\n")));
  // The archive stays in /tmp, byte for byte what was stored.
  std::vector<std::string> archives = Archives();
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_TRUE(ReadFile(archives[0]) == ReadFile(root_ / "stored.zip"));
  json requests = store_->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method"), "PUT");
  EXPECT_EQ(HeaderValues(requests[0], "content-type"), std::vector<std::string>{"application/octet-stream"});
}

TEST_F(PushKobTest, PushDirEntriesFollowTheSources) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string cwd;
    std::string dirpath;
    std::vector<std::string> skipped;  // the "source path does not exist" paths
    std::vector<Entry> entries;
  };
  // clang-format off
  const Case cases[] = {
      {"relative source",
       [&] { Put("/tmp/in/rel/logs/x.log", "x"); },
       "/tmp/in/rel",
       "logs",
       {},
       {Dir("logs/"), File("logs/x.log", "x")}},
      {"same last element twice",
       [&] {
         Put("/tmp/in/one/var/a.log", "first");
         Put("/tmp/in/two/var/a.log", "second");
       },
       "/",
       "/tmp/in/one/var;/tmp/in/two/var",
       {},
       {Dir("var/"), File("var/a.log", "first"), Dir("var/"), File("var/a.log", "second")}},
      {"only missing sources", [] {}, "/", "/tmp/in/gone1;/tmp/in/gone2", {"/tmp/in/gone1", "/tmp/in/gone2"}, {}},
      {"link to a file inside a tree",
       [&] {
         Put("/tmp/in/linked/target.txt", "target bytes");
         Link("../target.txt", "/tmp/in/linked/tree/alias.txt");
       },
       "/",
       "/tmp/in/linked/tree",
       {},
       {Dir("tree/"), File("tree/alias.txt", "target bytes")}},
      {"cleaned source", [&] { Put("/tmp/in/clean/d/f", "f"); }, "/", "/tmp/in/clean/./d/../d/", {},
       {Dir("d/"), File("d/f", "f")}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    CommandRun run = Shiftpost({"push-dir", "--dirpath=" + c.dirpath, "--uuid=" + std::string(kUuid)}, c.cwd);
    std::string want = "push dirs: " + c.dirpath + "\n";
    for (const std::string& s : c.skipped) want += "source path does not exist: " + s + "\n";
    // An archive with no entry is not uploaded: the stored one stays.
    if (c.entries.empty()) {
      EXPECT_EQ(Progress(run.outcome.out), want);
      EXPECT_EQ(run.outcome.err,
                "run err: nothing to upload: none of the source paths exist or hold anything to archive\n");
      continue;
    }
    want += "kob_upload_uri: " + std::string(kPrefix) + "\n";
    EXPECT_EQ(Progress(run.outcome.out), want);
    EXPECT_EQ(run.outcome.err, "");
    EXPECT_THAT(StoredArchive(*store_, std::string(kPrefix) + "shiftpost.zip"), ElementsAreArray(c.entries));
  }
}

// Each run leaves its own archive, named after its start second; both go to
// the one key of the task and host, the later replacing the earlier.
TEST_F(PushKobTest, PushDirRunsOfOneTaskShareTheKey) {
  Put("/tmp/in/v.log", "first run");
  Shiftpost({"push-dir", "--dirpath", "/tmp/in/v.log", "--uuid", kUuid});
  std::vector<std::string> first = Archives();
  ASSERT_EQ(first.size(), 1u);
  // The next run must start in a later second to get a name of its own.
  std::string name = fs::path(first[0]).filename();
  int64_t second = std::stoll(name.substr(strlen("shiftpost-")));
  ASSERT_TRUE(WaitUntil([&] { return std::time(nullptr) > second; }));
  Put("/tmp/in/v.log", "second run");
  Shiftpost({"push-dir", "--dirpath", "/tmp/in/v.log", "--uuid", kUuid});

  std::vector<std::string> archives = Archives();
  ASSERT_EQ(archives.size(), 2u);
  std::string key = std::string(kPrefix) + "shiftpost.zip";
  json objects = store_->Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("key"), key);
  EXPECT_THAT(StoredArchive(*store_, key), ElementsAre(File("v.log", "second run")));
  EXPECT_THAT(ZipEntries(first[0]), ElementsAre(File("v.log", "first run")));
}

// A source tree that holds the archive being written: exactly that file is
// left out; an older archive there is packed like any file.
TEST_F(PushKobTest, PushDirOfTheArchiveDirectorySkipsOnlyTheArchive) {
  Put("/tmp/shiftpost-1.zip", "an old archive");
  Put("/tmp/in/a.log", "a");
  CommandRun run = Shiftpost({"push-dir", "--dirpath", "/tmp", "--uuid", kUuid});
  EXPECT_EQ(run.outcome.err, "");
  std::vector<std::string> names;
  for (const Entry& e : StoredArchive(*store_, std::string(kPrefix) + "shiftpost.zip")) names.push_back(e.name);
  std::vector<std::string> archives = Archives();
  ASSERT_EQ(archives.size(), 2u);
  std::string fresh = fs::path(archives[0]).filename() == "shiftpost-1.zip" ? archives[1] : archives[0];
  EXPECT_THAT(names, ElementsAre("tmp/", "tmp/debug/", "tmp/debug/shiftpost.log", "tmp/in/", "tmp/in/a.log",
                                 "tmp/shiftpost-1.zip"));
  EXPECT_THAT(names, Not(::testing::Contains("tmp/" + fs::path(fresh).filename().string())));
}

// An archive that cannot be completed (here: /tmp fills up) is an error of
// the zip stage, and no part of it is uploaded.
TEST_F(PushKobTest, PushDirDoesNotUploadAnArchiveItCouldNotFinish) {
  // The sources sit in the cache directory's folder, as /tmp is replaced by
  // a tiny file system of its own for this run.
  fs::create_directories(root_ / "vardin/src");
  std::string noise(256 << 10, '\0');
  std::mt19937 rng(7);
  for (char& c : noise) c = static_cast<char>(rng());
  WriteFile(root_ / "vardin/src/noise.bin", noise);
  inner_setup_ = "mount -t tmpfs -o size=64k tiny /tmp && ";
  CommandRun run = Shiftpost({"push-dir", "--dirpath", "/usr/local/vardin/src", "--uuid", kUuid});
  EXPECT_EQ(Progress(run.outcome.out), "push dirs: /usr/local/vardin/src\n");
  EXPECT_THAT(run.outcome.err, StartsWith("run err: failed to zip directory: "));
  EXPECT_THAT(run.outcome.err, HasSubstr("No space left on device"));
  EXPECT_THAT(store_->Requests(), IsEmpty());
}

// What push-dir must not open or must not trust is skipped with a line,
// decided from each item's own status: pipes, sockets and devices are
// never opened, a link to a directory is not descended, and a link that a
// local user planted to a file they do not own is not followed. The
// archive is readable by root only.
TEST_F(PushKobTest, PushDirSkipsSpecialFilesAndUntrustedLinks) {
  Put("/tmp/in/real/x.log", "x");
  Put("/tmp/in/secret", "root only\n");
  fs::permissions(Host("/tmp/in/secret"), fs::perms::owner_read | fs::perms::owner_write);
  Put("/tmp/in/tree/a.log", "a\n");
  Link("../real", "/tmp/in/tree/dirlink");
  Link("/tmp/in/secret", "/tmp/in/tree/root-link");
  ASSERT_EQ(chown(Host("/tmp/in/tree").c_str(), 65534, 65534), 0);
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  inner_setup_ = "mkfifo /tmp/in/tree/fifo && mknod /tmp/in/tree/zero c 1 5 && " + nobody +
                 "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('/tmp/in/tree/sock')\" && " + nobody +
                 "ln -s /tmp/in/secret /tmp/in/tree/innocent.log && " + nobody +
                 "sh -c 'echo mine > /tmp/in/tree/own.txt && ln -s own.txt /tmp/in/tree/own-link' && ";
  inner_after_ = "stat -c '%a %U' /tmp/shiftpost-*.zip";

  CommandRun run = Shiftpost({"push-dir", "--dirpath", "/tmp/in/tree;/tmp/in/real", "--uuid", kUuid});

  EXPECT_EQ(run.outcome.err, "");
  EXPECT_EQ(Progress(run.outcome.out),
            "push dirs: /tmp/in/tree;/tmp/in/real\n"
            "skipping symbolic link to a directory: /tmp/in/tree/dirlink\n"
            "skipping special file: /tmp/in/tree/fifo\n"
            "skipping symbolic link not owned by root or by its target's owner: /tmp/in/tree/innocent.log\n"
            "skipping special file: /tmp/in/tree/sock\n"
            "skipping special file: /tmp/in/tree/zero\n"
            "kob_upload_uri: " +
                std::string(kPrefix) +
                "\n"
                "600 root\n");
  EXPECT_THAT(StoredArchive(*store_, std::string(kPrefix) + "shiftpost.zip"),
              ElementsAre(Dir("tree/"), File("tree/a.log", "a\n"), File("tree/own-link", "mine\n"),
                          File("tree/own.txt", "mine\n"), File("tree/root-link", "root only\n"), Dir("real/"),
                          File("real/x.log", "x")));
}

// A link named as a source is taken as named, but a link to a directory is
// still not descended: it is skipped with a line and the rest uploaded.
TEST_F(PushKobTest, PushDirSkipsASourceLinkToADirectory) {
  Put("/tmp/in/real/x.log", "x");
  Put("/tmp/in/f.log", "f");
  Link("real", "/tmp/in/srclink");
  Link("f.log", "/tmp/in/filelink");
  CommandRun run = Shiftpost({"push-dir", "--dirpath", "/tmp/in/srclink;/tmp/in/filelink", "--uuid", kUuid});
  EXPECT_EQ(run.outcome.err, "");
  EXPECT_EQ(Progress(run.outcome.out),
            "push dirs: /tmp/in/srclink;/tmp/in/filelink\n"
            "skipping symbolic link to a directory: /tmp/in/srclink\n"
            "kob_upload_uri: " +
                std::string(kPrefix) + "\n");
  EXPECT_THAT(StoredArchive(*store_, std::string(kPrefix) + "shiftpost.zip"), ElementsAre(File("filelink", "f")));
}

// Names another user planted where the archive would go (the next seconds'
// names, a link to a file of root's) neither stop push-dir nor are written
// through: the archive goes to a fresh name beside them.
TEST_F(PushKobTest, PushDirWithItsArchiveNameTaken) {
  Put("/tmp/in/v.log", "v");
  Put("/tmp/victim", "precious\n");
  fs::permissions(root_ / "tmp", fs::perms::all | fs::perms::sticky_bit);
  const std::string nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  inner_setup_ = nobody +
                 "sh -c 'now=$(date +%s); for i in 0 1 2 3 4 5; do t=$((now + i)); "
                 "ln -s /tmp/victim /tmp/shiftpost-$t.zip; done' && ";
  CommandRun run = Shiftpost({"push-dir", "--dirpath", "/tmp/in/v.log", "--uuid", kUuid});
  EXPECT_EQ(run.outcome.err, "");
  EXPECT_THAT(run.outcome.out, EndsWith("kob_upload_uri: " + std::string(kPrefix) + "\n"));
  EXPECT_EQ(ReadFile(Host("/tmp/victim")), "precious\n");
  std::vector<std::string> fresh;
  for (const std::string& a : Archives()) {
    if (!fs::is_symlink(a)) fresh.push_back(a);
  }
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_TRUE(RE2::FullMatch(fs::path(fresh[0]).filename().string(), R"(shiftpost-[0-9]+-[A-Za-z0-9]{6}\.zip)"))
      << fresh[0];
  EXPECT_EQ(fs::status(fresh[0]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(ZipEntries(fresh[0]), ElementsAre(File("v.log", "v")));
  EXPECT_THAT(StoredArchive(*store_, std::string(kPrefix) + "shiftpost.zip"), ElementsAre(File("v.log", "v")));
}

// Files that vanish while the walk is under way, and paths longer than
// the system lets one open by name, do not end the walk; files that report
// no size (procfs) are read to their end.
TEST_F(PushKobTest, PushDirOfALiveTree) {
  // A tree deeper than PATH_MAX, made relative to each folder.
  Put("/tmp/in/deep/top.log", "top");
  Capture({"python3", "-c",
           "import os, sys\n"
           "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
           "for i in range(40):\n"
           "    os.mkdir('d' * 200, dir_fd=fd)\n"
           "    fd = os.open('d' * 200, os.O_RDONLY, dir_fd=fd)\n"
           "f = os.open('bottom.log', os.O_WRONLY | os.O_CREAT, 0o644, dir_fd=fd)\n"
           "os.write(f, b'bottom')\n",
           Host("/tmp/in/deep")});
  CommandRun deep = Shiftpost({"push-dir", "--dirpath", "/tmp/in/deep;/proc/version", "--uuid", kUuid});
  EXPECT_EQ(deep.outcome.err, "");
  std::vector<Entry> entries = StoredArchive(*store_, std::string(kPrefix) + "shiftpost.zip");
  ASSERT_EQ(entries.size(), 44u);
  std::string bottom = "deep/";
  for (int i = 0; i < 40; ++i) bottom += std::string(200, 'd') + "/";
  EXPECT_EQ(entries[1], Dir(bottom.substr(0, 5 + 201)));
  EXPECT_EQ(entries[41], File(bottom + "bottom.log", "bottom"));
  EXPECT_EQ(entries[42], File("deep/top.log", "top"));
  EXPECT_EQ(entries[43], File("version", ReadFile("/proc/version")));

  // A service that keeps creating and removing files in the folder.
  for (int i = 0; i < 50; ++i) Put("/tmp/in/busy/keep" + std::to_string(i) + ".log", "kept");
  inner_setup_ =
      "(while :; do for i in 0 1 2 3 4 5 6 7 8 9; do mkdir -p /tmp/in/busy/t$i; "
      "echo x > /tmp/in/busy/t$i/f; echo y > /tmp/in/busy/tmp$i; done; "
      "rm -rf /tmp/in/busy/t* /tmp/in/busy/tmp*; done) & ";
  inner_after_ = "kill $!";
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    CommandRun run = Shiftpost({"push-dir", "--dirpath", "/tmp/in/busy", "--uuid", kUuid});
    EXPECT_EQ(run.outcome.err, "");
    EXPECT_THAT(run.outcome.out, EndsWith("kob_upload_uri: " + std::string(kPrefix) + "\n"));
    int kept = 0;
    for (const Entry& e : StoredArchive(*store_, std::string(kPrefix) + "shiftpost.zip")) {
      if (e.name.starts_with("busy/keep")) ++kept;
    }
    EXPECT_EQ(kept, 50);
  }
}

// ---- push-file-kob -----------------------------------------------------

TEST_F(PushKobTest, PushFilesKobUploadsEachFileInOrder) {
  Put("/tmp/in/a/app.log", "from a");
  Put("/tmp/in/b/app.log", "from b, longer");
  Put("/tmp/in/c.txt", "c");
  std::string filepath = "/tmp/in/a/app.log;;/tmp/in/b/app.log;/tmp/in/c.txt;";

  CommandRun run = Shiftpost({"push-file-kob", "--filepath", filepath, "--uuid", kUuid});

  std::string app = std::string(kPrefix) + "app.log", c = std::string(kPrefix) + "c.txt";
  EXPECT_EQ(run.outcome.err, "");
  EXPECT_EQ(Progress(run.outcome.out), "push files: " + filepath + "\n" + app + "\n" + app + "\n" + c + "\n" +
                                           "kob_upload_uri: " + kPrefix + "\n");
  EXPECT_THAT(DebugMessages(run.debug), ElementsAre("pushFilesKob: " + filepath, "pushFilesKob: " + app,
                                                    "pushFilesKob: " + app, "pushFilesKob: " + c));
  // Both files of the same name went to one key, in the given order.
  std::vector<int64_t> bodies;
  for (const json& r : store_->Requests()) bodies.push_back(r.at("body_length"));
  EXPECT_THAT(bodies, ElementsAre(6, 14, 1));
  json objects = store_->Objects();
  ASSERT_EQ(objects.size(), 2u);
  store_->SaveObject(app, root_ / "app.log");
  EXPECT_EQ(ReadFile(root_ / "app.log"), "from b, longer");
}

TEST_F(PushKobTest, PushFilesKobSkipsWhatIsNotAFile) {
  Put("/tmp/in/plain.log", "p");
  Put("/tmp/in/secret", "root only\n");
  fs::permissions(Host("/tmp/in/secret"), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_directories(Host("/tmp/in/shared"));
  fs::permissions(Host("/tmp/in/shared"), fs::perms::all | fs::perms::sticky_bit);
  // Another user's link to a file of root's; a pipe with no writer, a
  // socket and a device that never ends.
  inner_setup_ =
      "mkfifo /tmp/in/fifo && mknod /tmp/in/zero c 1 5 && "
      "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('/tmp/in/sock')\" && "
      "setpriv --reuid=65534 --regid=65534 --clear-groups ln -s /tmp/in/secret /tmp/in/shared/app.log && ";
  std::string filepath =
      "/tmp/in;/tmp/in/missing.log;/tmp/in/plain.log/below;/tmp/in/fifo;/tmp/in/zero;/tmp/in/sock;"
      "/tmp/in/shared/app.log;/tmp/in/plain.log";
  CommandRun run = Shiftpost({"push-file-kob", "--filepath", filepath, "--uuid", kUuid});
  EXPECT_EQ(run.outcome.err, "");
  EXPECT_EQ(Progress(run.outcome.out), "push files: " + filepath + "\n" + "file is a directory /tmp/in\n" +
                                           "file does not exist /tmp/in/missing.log\n" +
                                           "file stat err stat /tmp/in/plain.log/below: Not a directory "
                                           "/tmp/in/plain.log/below\n" +
                                           "file is not a regular file /tmp/in/fifo\n" +
                                           "file is not a regular file /tmp/in/zero\n" +
                                           "file is not a regular file /tmp/in/sock\n" +
                                           "file is a symbolic link not owned by root or by its target's owner "
                                           "/tmp/in/shared/app.log\n" +
                                           kPrefix + "plain.log\n" + "kob_upload_uri: " + kPrefix + "\n");
  json objects = store_->Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("key"), std::string(kPrefix) + "plain.log");
}

// The first failed upload ends the command: files before it stay stored,
// files after it are not looked at, and no prefix line is printed.
TEST_F(PushKobTest, PushFilesKobStopsAtTheFirstFailedUpload) {
  Put("/tmp/in/1.log", "one");
  Put("/tmp/in/2.log", "two");
  Put("/tmp/in/3.log", "three");
  store_->SetFaults(json::parse(R"([{"method": "PUT", "path_re": "2\\.log", "action": "status", "status": 403}])"));
  std::string filepath = "/tmp/in/1.log;/tmp/in/2.log;/tmp/in/3.log";
  CommandRun run = Shiftpost({"push-file-kob", "--filepath", filepath, "--uuid", kUuid});
  std::string one = std::string(kPrefix) + "1.log";
  EXPECT_EQ(Progress(run.outcome.out), "push files: " + filepath + "\n" + one + "\n");
  EXPECT_THAT(run.outcome.err, MatchesRegex("run err: failed to upload file: kob update rsp: "
                                            "&\\{Response:0x[0-9a-f]+\\}, err: .*403.*"));
  EXPECT_THAT(run.outcome.err, EndsWith("\n\n"));
  std::vector<std::string> debug = DebugMessages(run.debug);
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_EQ(debug[2], "pushFilesKob: ");
  EXPECT_THAT(debug[3], StartsWith("pushFilesKob err: kob update rsp: &{Response:0x"));
  json objects = store_->Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("key"), one);
}

TEST_F(PushKobTest, PushFilesKobSendsALargeFileInParts) {
  std::string big(40 << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 2654435761u) >> 13);
  Put("/tmp/in/big.bin", big);
  CommandRun run = Shiftpost({"push-file-kob", "--filepath", "/tmp/in/big.bin", "--uuid", kUuid});
  std::string key = std::string(kPrefix) + "big.bin";
  EXPECT_EQ(run.outcome.err, "");
  EXPECT_EQ(Progress(run.outcome.out), "push files: /tmp/in/big.bin\n" + key + "\nkob_upload_uri: " + kPrefix + "\n");
  json requests = store_->Requests();
  std::vector<std::string> kinds;
  for (const json& r : requests) {
    std::string query = r.at("query");
    std::string kind = r.at("method").get<std::string>() + " " + query.substr(0, query.find('='));
    kinds.push_back(kind);
  }
  EXPECT_THAT(kinds,
              ElementsAre("POST uploads", "PUT partNumber", "PUT partNumber", "PUT partNumber", "POST uploadId"));
  EXPECT_EQ(HeaderValues(requests[0], "content-type"), std::vector<std::string>{"application/octet-stream"});
  store_->SaveObject(key, root_ / "big.back");
  EXPECT_TRUE(ReadFile(root_ / "big.back") == big);
}

// ---- progress on a terminal ------------------------------------------

TEST_F(PushKobTest, ProgressShowsOnATerminalAndNowhereElse) {
  Put("/tmp/in/big.bin", std::string(24 << 20, 'b'));
  Put("/tmp/in/d/a.log", "a");
  const std::string key = std::string(kPrefix) + "big.bin";
  const std::vector<std::string> push_file = {"push-file-kob", "--filepath", "/tmp/in/big.bin", "--uuid", kUuid};
  const std::vector<std::string> push_dir = {"push-dir", "--dirpath", "/tmp/in/d", "--uuid", kUuid};

  stderr_on_terminal_ = true;
  CommandRun file_run = Shiftpost(push_file);
  std::string out = ReadFile(Host(kTerminalStdout));
  EXPECT_EQ(Progress(out), "push files: /tmp/in/big.bin\n" + key + "\nkob_upload_uri: " + kPrefix + "\n");
  // Redrawn in place, ending at the whole size; the terminal shows nothing
  // of standard output.
  EXPECT_THAT(file_run.outcome.out, HasSubstr("\rbig.bin  0 B of 24.0 MiB    0%"));
  EXPECT_THAT(file_run.outcome.out, HasSubstr("\rbig.bin  24.0 MiB of 24.0 MiB  100%"));
  EXPECT_THAT(file_run.outcome.out, Not(HasSubstr("kob_upload_uri")));

  CommandRun dir_run = Shiftpost(push_dir);
  EXPECT_THAT(dir_run.outcome.out, MatchesRegex("(.|\n)*\rzipping shiftpost-[0-9]+\\.zip  2 entries  1 B read(.|\n)*"));
  EXPECT_THAT(dir_run.outcome.out, MatchesRegex("(.|\n)*\rshiftpost-[0-9]+\\.zip  [0-9]+ B of [0-9]+ B  100%(.|\n)*"));
  EXPECT_THAT(ReadFile(Host(kTerminalStdout)), HasSubstr("kob_upload_uri: " + std::string(kPrefix) + "\n"));

  // The same runs with standard error on a pipe: not a byte of it.
  stderr_on_terminal_ = false;
  for (const auto& args : {push_file, push_dir}) {
    CommandRun run = Shiftpost(args);
    EXPECT_EQ(run.outcome.err, "");
    EXPECT_THAT(run.outcome.out, Not(HasSubstr("\r")));
  }
}

// With no address to be found, the address element of every key is empty.
TEST_F(PushKobTest, NoHostAddressLeavesAnEmptyKeyElement) {
  // A network namespace with only a loopback link: discovery finds no
  // address, and the store lives in there too.
  fs::remove(root_ / "vardin/var/machine.ip");
  std::string ready = root_ / "netns-ready";
  Process keeper(
      {"unshare", "-n", "--", "sh", "-c", "ip link set lo up && touch '" + ready + "' && exec sleep 100000"});
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready) || !keeper.Running(); }));
  ASSERT_TRUE(fs::exists(ready)) << keeper.Err();
  LocalStore store(StoreOptions{.netns_pid = keeper.pid()});
  UseStore(store);
  Put("/tmp/in/f.log", "f");

  CommandRun dir = Shiftpost({"push-dir", "--dirpath", "/tmp/in/f.log", "--uuid", "u"}, "/", keeper.pid());
  CommandRun files = Shiftpost({"push-file-kob", "--filepath", "/tmp/in/f.log", "--uuid", "u"}, "/", keeper.pid());

  EXPECT_THAT(dir.outcome.out, EndsWith("kob_upload_uri: /os-migration/upgrade-logs/u//\n"));
  EXPECT_THAT(files.outcome.out, EndsWith("/os-migration/upgrade-logs/u//f.log\n"
                                          "kob_upload_uri: /os-migration/upgrade-logs/u//\n"));
  std::vector<std::string> keys;
  for (const json& o : store.Objects()) keys.push_back(o.at("key"));
  EXPECT_THAT(keys, ElementsAre("/os-migration/upgrade-logs/u//f.log", "/os-migration/upgrade-logs/u//shiftpost.zip"));
  EXPECT_THAT(ReadFile(store.log_path()), Not(HasSubstr(kStoreSecretKey)));
  keeper.Signal(SIGKILL);
}

// ---- store settings ----------------------------------------------------

TEST_F(PushKobTest, SettingsComeFromTheFileAndTheEnvironment) {
  Put("/tmp/in/s.log", "settings");
  std::string yaml = std::string("bucket_name: ") + kStoreBucket + "\nsecret_id: " + kStoreSecretId +
                     "\nsecret_key: " + kStoreSecretKey + "\nendpoint: " + store_->endpoint() + "\n";
  std::string json_file = json({{"bucket_name", kStoreBucket},
                                {"secret_id", kStoreSecretId},
                                {"secret_key", kStoreSecretKey},
                                {"internal", false},
                                {"endpoint", store_->endpoint()}})
                              .dump();
  PutSettings("/tmp/kob.yaml", yaml);
  PutSettings("/tmp/kob.json", json_file);
  PutSettings("/tmp/wrong-id.yaml", yaml + "secret_id: nobody\n");
  const std::map<std::string, std::string> full = env_;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool stored;
  } cases[] = {
      {"environment only", full, true},
      {"YAML file only", {{"SHIFTPOST_KOB_CONFIG", "/tmp/kob.yaml"}}, true},
      {"JSON file only", {{"SHIFTPOST_KOB_CONFIG", "/tmp/kob.json"}}, true},
      {"environment over a wrong file value",
       {{"SHIFTPOST_KOB_CONFIG", "/tmp/wrong-id.yaml"}, {"SHIFTPOST_KOB_SECRET_ID", kStoreSecretId}},
       true},
      {"wrong environment value over the file",
       {{"SHIFTPOST_KOB_CONFIG", "/tmp/kob.yaml"}, {"SHIFTPOST_KOB_SECRET_ID", "nobody"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    size_t before = store_->Requests().size();
    CommandRun run = Shiftpost({"push-file-kob", "--filepath", "/tmp/in/s.log", "--uuid", kUuid});
    json requests = store_->Requests();
    ASSERT_GT(requests.size(), before);
    for (size_t i = before; i < requests.size(); ++i) {
      EXPECT_EQ(requests[i].at("status"), c.stored ? 200 : 403);
    }
    if (c.stored) {
      EXPECT_EQ(run.outcome.err, "");
      EXPECT_THAT(run.outcome.out, EndsWith("kob_upload_uri: " + std::string(kPrefix) + "\n"));
    } else {
      EXPECT_THAT(run.outcome.err, HasSubstr("InvalidAccessKeyId"));
    }
  }
}

// Settings that cannot make a client end both commands with a clear error
// before anything is sent.
TEST_F(PushKobTest, UnusableSettingsSendNothing) {
  Put("/tmp/in/s.log", "settings");
  PutSettings("/tmp/empty-region.yaml",
              std::string("bucket_name: ") + kStoreBucket + "\nregion: \"\"\ninternal: false\n");
  std::map<std::string, std::string> no_secret = env_;
  no_secret.erase("SHIFTPOST_KOB_SECRET_KEY");
  std::map<std::string, std::string> with_file = {{"SHIFTPOST_KOB_CONFIG", "/tmp/empty-region.yaml"},
                                                  {"SHIFTPOST_KOB_SECRET_ID", kStoreSecretId},
                                                  {"SHIFTPOST_KOB_SECRET_KEY", kStoreSecretKey}};
  std::map<std::string, std::string> no_hyphen = env_;
  no_hyphen.erase("SHIFTPOST_KOB_ENDPOINT");
  no_hyphen["SHIFTPOST_KOB_INTERNAL"] = "false";
  no_hyphen["SHIFTPOST_KOB_BUCKET_NAME"] = "nohyphen";
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string err;
  } cases[] = {
      {"missing secret", no_secret,
       "run err: kob settings incomplete: missing secret_key; set them in the settings file "
       "/nonexistent/kob.yaml (not found; SHIFTPOST_KOB_CONFIG names another) or in the environment "
       "variables SHIFTPOST_KOB_SECRET_KEY\n"},
      {"public endpoint, empty region", with_file, "run err: region[] is invalid\n"},
      {"public endpoint, bucket without hyphen", no_hyphen, "run err: bucketName[nohyphen] is invalid\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    env_ = c.env;
    CommandRun files = Shiftpost({"push-file-kob", "--filepath", "/tmp/in/s.log", "--uuid", kUuid});
    EXPECT_EQ(files.outcome.err, c.err);
    EXPECT_EQ(Progress(files.outcome.out), "push files: /tmp/in/s.log\n");
    EXPECT_THAT(DebugMessages(files.debug), ElementsAre("pushFilesKob: /tmp/in/s.log"));

    CommandRun dir = Shiftpost({"push-dir", "--dirpath", "/tmp/in/s.log", "--uuid", kUuid});
    EXPECT_EQ(dir.outcome.err, c.err);
    EXPECT_EQ(Progress(dir.outcome.out), "push dirs: /tmp/in/s.log\n");
    std::string message = c.err.substr(strlen("run err: "), c.err.size() - strlen("run err: ") - 1);
    EXPECT_THAT(DebugMessages(dir.debug), ElementsAre("pushDir: /tmp/in/s.log", "pushDir: " + message));
  }
  EXPECT_THAT(store_->Requests(), IsEmpty());
}

// On the internal endpoint a malformed bucket name only shows when the
// upload is formed, and it is refused before anything goes out.
TEST_F(PushKobTest, InternalEndpointWithAMalformedBucket) {
  Put("/tmp/in/s.log", "settings");
  env_.erase("SHIFTPOST_KOB_ENDPOINT");
  env_["SHIFTPOST_KOB_BUCKET_NAME"] = "Not_A_Bucket";
  CommandRun run = Shiftpost({"push-file-kob", "--filepath", "/tmp/in/s.log", "--uuid", kUuid});
  EXPECT_EQ(Progress(run.outcome.out), "push files: /tmp/in/s.log\n");
  EXPECT_THAT(run.outcome.err, StartsWith("run err: failed to upload file: kob update rsp: <nil>, err: "));
  EXPECT_THAT(run.outcome.err, EndsWith("invalid bucket format, please check your kob.BaseURL\n\n"));
}

TEST_F(PushKobTest, UploadsOverHTTPSWithTheSettingsCAFile) {
  LocalStore tls(StoreOptions{.https = true});
  Put("/tmp/in/t.log", "over tls");
  fs::copy_file(tls.ca_file(), Host("/tmp/ca.pem"));
  std::string settings = std::string("bucket_name: ") + kStoreBucket + "\nsecret_id: " + kStoreSecretId +
                         "\nsecret_key: " + kStoreSecretKey + "\nendpoint: " + tls.endpoint() + "\n";
  PutSettings("/tmp/kob.yaml", settings + "ca_file: /tmp/ca.pem\n");
  PutSettings("/tmp/no-ca.yaml", settings);
  env_ = {{"SHIFTPOST_KOB_CONFIG", "/tmp/kob.yaml"}};
  CommandRun run = Shiftpost({"push-file-kob", "--filepath", "/tmp/in/t.log", "--uuid", kUuid});
  EXPECT_EQ(run.outcome.err, "");
  json objects = tls.Objects();
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].at("key"), std::string(kPrefix) + "t.log");

  // Without the CA file the store's certificate is not trusted.
  env_ = {{"SHIFTPOST_KOB_CONFIG", "/tmp/no-ca.yaml"}};
  CommandRun untrusted = Shiftpost({"push-file-kob", "--filepath", "/tmp/in/t.log", "--uuid", kUuid});
  EXPECT_THAT(untrusted.outcome.err, StartsWith("run err: failed to upload file: kob update rsp: <nil>, err: "));
  EXPECT_EQ(tls.Objects().size(), 1u);
  EXPECT_THAT(ReadFile(tls.log_path()), Not(HasSubstr(kStoreSecretKey)));
}

}  // namespace
}  // namespace shiftpost::e2e
