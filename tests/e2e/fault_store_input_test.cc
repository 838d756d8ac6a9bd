// Untidy file names and paths that change under push-dir and push-file-kob,
// through the built binary and the local object store, inside the sandbox.
//
// Names are compared as bytes: archives are read back by Python's zipfile
// and store keys through the store's own listing, both turned into hex so
// that no text conversion hides a changed byte. Paths are changed at an
// exact point of the run by holding the process at its open or read of a
// file (FileGate), never by racing it.
#include <fcntl.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "fault_store.h"
#include "fault_util.h"
#include "testutil.h"

namespace shiftpost::e2e {
namespace {

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

struct Entry {
  std::string name;
  std::string content;
  bool operator==(const Entry&) const = default;
};

void PrintTo(const Entry& e, std::ostream* os) {
  *os << ::testing::PrintToString(e.name) << ": " << e.content.size() << " bytes";
}

// The entries of the archive at `path` as raw bytes; fails the test when an
// entry's CRC is wrong.
std::vector<Entry> ZipEntries(const std::string& path) {
  static const char kLister[] =
      "import json, sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "raw = lambda i: i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
      "print(json.dumps({'bad': z.testzip(),\n"
      "    'entries': [[raw(i).hex(), z.read(i).hex()] for i in z.infolist()]}))\n";
  json listing = json::parse(Capture({"python3", "-c", kLister, path}));
  EXPECT_TRUE(listing.at("bad").is_null()) << listing.dump();
  std::vector<Entry> out;
  for (const json& e : listing.at("entries")) out.push_back({FromHex(e.at(0)), FromHex(e.at(1))});
  return out;
}

// Every stored object's key (as the bytes the store decoded from the
// request) and MD5 ETag, read with Python so that keys that are not UTF-8
// survive.
std::map<std::string, std::string> StoredKeys(const LocalStore& store) {
  static const char kLister[] =
      "import json, sys, urllib.request\n"
      "opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))\n"
      "objs = json.loads(opener.open(sys.argv[1] + '/_admin/objects').read())\n"
      "print(json.dumps([[o['key'].encode('utf-8', 'surrogateescape').hex(), o['etag'].strip('\"')]\n"
      "                  for o in objs]))\n";
  std::map<std::string, std::string> out;
  for (const json& o : json::parse(Capture({"python3", "-c", kLister, store.endpoint()}))) {
    out[FromHex(o.at(0))] = o.at(1);
  }
  return out;
}

std::string Md5Hex(const std::string& path) {
  std::string out = Capture(
      {"python3", "-c", "import hashlib, sys; print(hashlib.md5(open(sys.argv[1], 'rb').read()).hexdigest())", path});
  return out.substr(0, out.find('\n'));
}

class StoreInputTest : public ::testing::Test {
 protected:
  // Runs shiftpost with `args` to its end; checks the promises every run
  // keeps: status 0 and no secret in any output.
  Outcome Run(const std::vector<std::string>& args) {
    Outcome out = run_.Start(args)->Wait();
    EXPECT_EQ(out.status, 0);
    EXPECT_THAT(out.out + out.err, Not(HasSubstr(kStoreSecretKey)));
    return out;
  }

  // The one archive push-dir left in /tmp.
  std::string Archive() {
    std::vector<std::string> archives = run_.Archives();
    EXPECT_EQ(archives.size(), 1u);
    return archives.empty() ? "" : archives[0];
  }

  StoreRunner run_;
};

// ---- names -------------------------------------------------------------

struct OddName {
  std::string name;
  std::string escaped;  // as the key's last element travels in the request path
};

const std::vector<OddName>& OddNames() {
  static const std::vector<OddName> names = {
      {"with space.log", "with%20space.log"},
      {"new\nline.log", "new%0Aline.log"},
      {"bad\xff\xfe.log", "bad%FF%FE.log"},
      {"caf\xc3\xa9.log", "caf%C3%A9.log"},
      {"plus+percent%25.log", "plus%2Bpercent%2525.log"},
      {"#hash?query&amp=.log", "%23hash%3Fquery%26amp%3D.log"},
      {"(marks)!~*'.log", "(marks)!~*'.log"},
  };
  return names;
}

TEST_F(StoreInputTest, PushFileKobKeysKeepEveryByteOfTheName) {
  std::string filepath;
  for (const OddName& n : OddNames()) {
    run_.Put("/tmp/in/" + n.name, "content of " + n.name);
    filepath += (filepath.empty() ? "" : ";") + ("/tmp/in/" + n.name);
  }
  Outcome out = Run({"push-file-kob", "--filepath", filepath, "--uuid", kUuid});

  std::string want_out = "push files: " + filepath + "\n";
  for (const OddName& n : OddNames()) want_out += kPrefix + n.name + "\n";
  EXPECT_EQ(out.out, want_out + "kob_upload_uri: " + kPrefix + "\n");
  EXPECT_EQ(out.err, "");

  std::vector<std::string> paths, want_paths;
  for (const json& r : run_.store().Requests()) paths.push_back(r.at("path"));
  for (const OddName& n : OddNames()) {
    want_paths.push_back("/%2Fos-migration%2Fupgrade-logs%2Ffault-task%2F10.20.30.40%2F" + n.escaped);
  }
  EXPECT_THAT(paths, ElementsAreArray(want_paths));
  std::map<std::string, std::string> stored = StoredKeys(run_.store());
  EXPECT_EQ(stored.size(), OddNames().size());
  for (const OddName& n : OddNames()) {
    SCOPED_TRACE(::testing::PrintToString(n.name));
    std::string key = kPrefix + n.name;
    ASSERT_TRUE(stored.contains(key));
    EXPECT_EQ(stored[key], Md5Hex(run_.Host("/tmp/in/" + n.name)));
  }
}

TEST_F(StoreInputTest, PushDirEntriesKeepEveryByteOfTheName) {
  std::vector<Entry> want = {{"odd dir/", ""}};
  for (const OddName& n : OddNames()) {
    run_.Put("/tmp/in/odd dir/" + n.name, "content of " + n.name);
  }
  run_.Put("/tmp/in/odd dir/sub\xff dir/inner\nfile", std::string("\0\xff\n", 3));
  // The walk goes in byte order of the names.
  std::map<std::string, std::string> sorted;
  for (const OddName& n : OddNames()) sorted["odd dir/" + n.name] = "content of " + n.name;
  sorted["odd dir/sub\xff dir/"] = "";
  sorted["odd dir/sub\xff dir/inner\nfile"] = std::string("\0\xff\n", 3);
  for (const auto& [name, content] : sorted) want.push_back({name, content});

  Outcome out = Run({"push-dir", "--dirpath", "/tmp/in/odd dir", "--uuid", kUuid});
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(out.out, "push dirs: /tmp/in/odd dir\nkob_upload_uri: " + std::string(kPrefix) + "\n");
  std::string archive = Archive();
  EXPECT_THAT(ZipEntries(archive), ElementsAreArray(want));
  std::optional<std::string> stored = run_.Stored(std::string(kPrefix) + "shiftpost.zip");
  ASSERT_TRUE(stored.has_value());
  EXPECT_TRUE(*stored == ReadFile(archive));
}

// ---- paths that change while zipped ------------------------------------

// Each case holds the zipper at its first access of `gated` (an open, or a
// read of the file's data), changes the tree, and lets it go on.
TEST_F(StoreInputTest, PathsChangingWhileZipped) {
  const std::string big(1 << 20, 'z');
  struct Case {
    const char* name;
    std::string gated;
    uint64_t event;
    std::function<void()> change;
    bool ok;
    std::string says;            // the run error when not ok, the skip lines when ok
    std::vector<Entry> entries;  // the archive, when ok
  };
  const std::string tree = "/tmp/in/tree";
  auto setup = [&] {
    fs::remove_all(run_.Host(tree));
    run_.Put(tree + "/a.log", "a\n");
    run_.Put(tree + "/b.log", "b\n");
    run_.Put(tree + "/c.log", big);
    run_.Put(tree + "/d/e.log", "e\n");
  };
  // clang-format off
  const Case cases[] = {
      {"a later file removed after its folder was listed", tree + "/a.log", FAN_OPEN_PERM,
       [&] { fs::remove(run_.Host(tree + "/b.log")); }, true,
       "skipping entry that cannot be read: /tmp/in/tree/b.log: lstat: No such file or directory\n",
       {{"tree/", ""}, {"tree/a.log", "a\n"}, {"tree/c.log", big}, {"tree/d/", ""}, {"tree/d/e.log", "e\n"}}},
      {"a later folder removed after its parent was listed", tree + "/a.log", FAN_OPEN_PERM,
       [&] { fs::remove_all(run_.Host(tree + "/d")); }, true,
       "skipping entry that cannot be read: /tmp/in/tree/d: lstat: No such file or directory\n",
       {{"tree/", ""}, {"tree/a.log", "a\n"}, {"tree/b.log", "b\n"}, {"tree/c.log", big}}},
      {"a later file swapped for a link after its folder was listed", tree + "/a.log", FAN_OPEN_PERM,
       [&] {
         fs::remove(run_.Host(tree + "/b.log"));
         fs::create_symlink("/etc/hostname", run_.Host(tree + "/b.log"));
         // Planted by another user.
         (void)!lchown(run_.Host(tree + "/b.log").c_str(), 65534, 65534);
       },
       true,
       "skipping symbolic link not owned by root or by its target's owner: /tmp/in/tree/b.log\n",
       {{"tree/", ""}, {"tree/a.log", "a\n"}, {"tree/c.log", big}, {"tree/d/", ""}, {"tree/d/e.log", "e\n"}}},
      {"a file removed once the zipper has it open", tree + "/b.log", FAN_OPEN_PERM,
       [&] { fs::remove(run_.Host(tree + "/b.log")); }, true, "",
       {{"tree/", ""}, {"tree/a.log", "a\n"}, {"tree/b.log", "b\n"}, {"tree/c.log", big}, {"tree/d/", ""},
        {"tree/d/e.log", "e\n"}}},
      {"a file truncated before its data is read", tree + "/c.log", FAN_ACCESS_PERM,
       [&] { fs::resize_file(run_.Host(tree + "/c.log"), 0); }, true, "",
       {{"tree/", ""}, {"tree/a.log", "a\n"}, {"tree/b.log", "b\n"}, {"tree/c.log", ""}, {"tree/d/", ""},
        {"tree/d/e.log", "e\n"}}},
      {"a file growing while its data is read", tree + "/c.log", FAN_ACCESS_PERM,
       [&] { WriteFile(run_.Host(tree + "/c.log"), "more", std::ios::app); }, true, "",
       {{"tree/", ""}, {"tree/a.log", "a\n"}, {"tree/b.log", "b\n"}, {"tree/c.log", big}, {"tree/d/", ""},
        {"tree/d/e.log", "e\n"}}},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setup();
    run_.RemoveArchives();
    run_.store().Reset();
    Outcome out;
    {
      FileGate gate(run_.Host(c.gated), c.event);
      auto proc = run_.Start({"push-dir", "--dirpath", tree, "--uuid", kUuid});
      ASSERT_TRUE(gate.Wait());
      c.change();
      gate.Release();
      out = proc->Wait();
    }
    EXPECT_EQ(out.status, 0);
    std::string first = "push dirs: " + tree + "\n";
    std::string key = std::string(kPrefix) + "shiftpost.zip";
    if (c.ok) {
      EXPECT_EQ(out.err, "");
      EXPECT_EQ(out.out, first + c.says + "kob_upload_uri: " + kPrefix + "\n");
      EXPECT_THAT(ZipEntries(Archive()), ElementsAreArray(c.entries));
      std::optional<std::string> stored = run_.Stored(key);
      ASSERT_TRUE(stored.has_value());
      EXPECT_TRUE(*stored == ReadFile(Archive()));
    } else {
      if (!c.says.empty()) {
        EXPECT_EQ(out.err, c.says);
      }
      EXPECT_THAT(out.err, StartsWith("run err: failed to zip directory: "));
      EXPECT_EQ(out.out, first);
      EXPECT_THAT(run_.store().Requests(), IsEmpty());
    }
  }
}

// ---- paths that change while uploaded ----------------------------------

// An upload opens its file once and reads the whole-file CRC-64, every
// attempt of the put and every part from that one descriptor, up to the
// size the file had when it was opened. The cases change the file by name
// while its open is held, or make it grow at its first read.
TEST_F(StoreInputTest, PathsChangingWhileUploaded) {
  struct Case {
    const char* name;
    std::string file;
    int size;
    json rules;
    uint64_t event;
    std::function<void(const std::string& host_path)> change;
  };
  // clang-format off
  const Case cases[] = {
      {"removed as it is opened, with a put that fails once", "/tmp/in/one.log", 1000,
       json::parse(R"([{"method": "PUT", "action": "status", "status": 503, "times": 1}])"), FAN_OPEN_PERM,
       [](const std::string& p) { fs::remove(p); }},
      {"replaced by another file as it is opened", "/tmp/in/parts.bin", (16 << 20) + 4096, json::array(),
       FAN_OPEN_PERM,
       [](const std::string& p) {
         WriteFile(p + ".new", "another file");
         fs::rename(p + ".new", p);
       }},
      {"a log growing once its size was taken", "/tmp/in/growing.log", 1000, json::array(), FAN_ACCESS_PERM,
       [](const std::string& p) { WriteFile(p, "more lines\n", std::ios::app); }},
      {"a large log growing once its size was taken", "/tmp/in/growing.bin", (16 << 20) + 4096, json::array(),
       FAN_ACCESS_PERM, [](const std::string& p) { WriteFile(p, "more lines\n", std::ios::app); }},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    run_.store().Reset();
    run_.store().SetFaults(c.rules);
    std::string host_path = run_.Host(c.file);
    run_.Put(c.file, RandomBytes(c.size, 5));
    std::string before = ReadFile(host_path);
    Outcome out;
    {
      FileGate gate(host_path, c.event);
      auto proc = run_.Start({"push-file-kob", "--filepath", c.file, "--uuid", kUuid});
      ASSERT_TRUE(gate.Wait());
      c.change(host_path);
      gate.Release();
      out = proc->Wait();
    }
    std::string key = std::string(kPrefix) + fs::path(c.file).filename().string();
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.err, "");
    EXPECT_EQ(out.out, "push files: " + c.file + "\n" + key + "\nkob_upload_uri: " + kPrefix + "\n");
    std::optional<std::string> stored = run_.Stored(key);
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(*stored == before) << stored->size() << " bytes stored, " << before.size() << " expected";
    EXPECT_EQ(run_.Uploads().size(), 0u);
  }
}

}  // namespace
}  // namespace shiftpost::e2e
