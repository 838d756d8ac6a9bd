// The release binary (scripts/release.sh) as the hosts run it.
//
// Static: no program interpreter, no needed library, stripped, its debug
// information beside it.
//
// Empty root: the binary copied into a directory tree that holds nothing
// else but /proc, /dev/null, /dev/random, /dev/urandom, the sandbox's
// /dev/shm, an /etc/hosts naming the store's hosts, /etc/resolv.conf and a
// CA bundle at the RHEL path only, run there by chroot in the sandbox's
// private mount namespace. All five commands run end to end against the
// host-agent simulator (outside the root, same namespace) and the local
// object store over HTTPS by host name: one name through the internal
// endpoint's own dialer, one through curl's resolver. What arrives is checked
// byte for byte.
//
// Old kernel: the same, run under tools/old_kernel (system calls 314 and up
// answer ENOSYS, uname says 3.10.0).
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/files.h"
#include "testing/local_store.h"
#include "testing/process.h"
#include "testing/sandbox.h"

namespace shiftpost::e2e {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;
using shiftpost::testing::Capture;
using shiftpost::testing::CleanEnvCommand;
using shiftpost::testing::EntriesFor;
using shiftpost::testing::JoinedValues;
using shiftpost::testing::kStoreBucket;
using shiftpost::testing::kStoreSecretId;
using shiftpost::testing::kStoreSecretKey;
using shiftpost::testing::LocalStore;
using shiftpost::testing::Outcome;
using shiftpost::testing::ReadFile;
using shiftpost::testing::RunProcess;
using shiftpost::testing::Sandbox;
using shiftpost::testing::StoreOptions;
using shiftpost::testing::WriteFile;

std::string ReleaseBinary() { return SHIFTPOST_RELEASE_BINARY; }
std::string OldKernelHelper() { return SHIFTPOST_BINARY_DIR "/old-kernel"; }

const char kHostIp[] = "10.20.30.40";
const char kStoreDomain[] = "store.test";
// The store under a plain name (curl resolves it) and as the internal
// endpoint of kStoreDomain (the scatter dialer resolves it).
const char kPlainHost[] = "kob.example.test";
const std::string kInternalHost = std::string(kStoreBucket) + ".kob-internal.region-1." + kStoreDomain;

TEST(ReleaseBinaryTest, IsStaticStrippedAndKeepsItsDebugInformationBeside) {
  std::string program_headers = Capture({"readelf", "-lW", ReleaseBinary()});
  EXPECT_THAT(program_headers, Not(HasSubstr("INTERP")));
  EXPECT_THAT(program_headers, HasSubstr("LOAD"));
  EXPECT_THAT(Capture({"readelf", "-dW", ReleaseBinary()}), Not(HasSubstr("NEEDED")));
  std::string sections = Capture({"readelf", "-SW", ReleaseBinary()});
  EXPECT_THAT(sections, Not(HasSubstr(".symtab")));
  EXPECT_THAT(sections, Not(HasSubstr(".debug_info")));
  EXPECT_THAT(sections, HasSubstr(".gnu_debuglink"));
  EXPECT_THAT(Capture({"readelf", "-SW", ReleaseBinary() + ".debug"}), HasSubstr(".debug_info"));
}

TEST(OldKernelHelperTest, NewSystemCallsFailAndUnameSaysTheOldRelease) {
  EXPECT_EQ(Capture({OldKernelHelper(), "uname", "-r"}), "3.10.0\n");
  static const char kProbe[] =
      "import os, threading\n"
      "try:\n"
      "    os.getrandom(1)\n"
      "    print('getrandom works')\n"
      "except OSError as e:\n"
      "    print(e.errno == 38)\n"
      "seen = []\n"
      "t = threading.Thread(target=lambda: seen.append(os.uname().release))\n"
      "t.start(); t.join()\n"
      "print(seen[0])\n";
  EXPECT_EQ(Capture({OldKernelHelper(), "python3", "-c", kProbe}), "True\n3.10.0\n");
  EXPECT_EQ(RunProcess({OldKernelHelper(), "sh", "-c", "exit 7"}).status, 7);
}

class EmptyRootTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    root_ = box_.Path("root");
    for (const char* dir :
         {"dev/shm", "proc", "tmp", "etc/pki/tls/certs", "usr/local/vardin/var", "var/log/upgrade-lumo", "logs"}) {
      fs::create_directories(root_ + "/" + dir);
    }
    for (const char* dev : {"null", "random", "urandom"}) WriteFile(root_ + "/dev/" + dev, "");
    fs::copy_file(ReleaseBinary(), root_ + "/shiftpost");
    fs::permissions(root_ + "/shiftpost", fs::perms::owner_all);
    WriteFile(root_ + "/etc/hosts", std::string("127.0.0.1 ") + kPlainHost + " " + kInternalHost + "\n");
    // No server answers there: every name must come from /etc/hosts.
    WriteFile(root_ + "/etc/resolv.conf", "nameserver 127.0.0.9\noptions timeout:1 attempts:1\n");
    fs::copy_file(store_.ca_file(), root_ + "/etc/pki/tls/certs/ca-bundle.crt");
    WriteFile(root_ + "/usr/local/vardin/var/machine.ip", std::string(kHostIp) + "," + std::to_string(time(nullptr)));

    // The simulator's shared memory is the sandbox's /dev/shm; the root sees
    // it through a bind mount, as it sees /proc and the three devices.
    Outcome mounts = box_.Run({"sh", "-c",
                               "set -e; r=$0; mount -t proc proc \"$r/proc\"; mount --bind /dev/shm \"$r/dev/shm\";"
                               "for d in null random urandom; do mount --bind /dev/$d \"$r/dev/$d\"; done",
                               root_});
    ASSERT_EQ(mounts.status, 0) << mounts.err;
    box_.StartAgent();
  }

  // shiftpost inside the root with `args` and the store settings for
  // `host`; `input` is its whole standard input.
  Outcome Shiftpost(const std::string& host, const std::vector<std::string>& args, const std::string& input = "") {
    std::vector<std::string> argv = CleanEnvCommand();
    for (const std::string& setting :
         {std::string("SHIFTPOST_KOB_CONFIG=/nonexistent/kob.yaml"),
          std::string("SHIFTPOST_KOB_BUCKET_NAME=") + kStoreBucket,
          std::string("SHIFTPOST_KOB_SECRET_ID=") + kStoreSecretId,
          std::string("SHIFTPOST_KOB_SECRET_KEY=") + kStoreSecretKey,
          std::string("SHIFTPOST_KOB_STORE_DOMAIN=") + kStoreDomain,
          "SHIFTPOST_KOB_ENDPOINT=https://" + host + ":" + std::to_string(store_.port())}) {
      argv.push_back(setting);
    }
    if (GetParam()) argv.push_back(OldKernelHelper());
    if (!trace_.empty()) {
      argv.insert(argv.end(), {"strace", "-f", "-qq", "-a", "0", "-o", trace_ + "." + std::to_string(++traces_), "-e",
                               "trace=%file"});
    }
    argv.insert(argv.end(), {"chroot", root_, "/shiftpost"});
    argv.insert(argv.end(), args.begin(), args.end());
    Outcome run = box_.Run(argv, input);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(kStoreSecretKey)));
    return run;
  }

  // Writes `content` to `path` inside the root.
  void Put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(root_ + path).parent_path());
    WriteFile(root_ + path, content);
  }

  std::string StoredObject(const std::string& key) {
    std::string path = box_.Path("object");
    store_.SaveObject(key, path);
    return ReadFile(path);
  }

  Sandbox box_;
  LocalStore store_{StoreOptions{.https = true, .cert_names = {kPlainHost, "*.kob-internal.region-1.store.test"}}};
  std::string root_;
  std::string trace_;  // when set, each run is traced (strace) into trace_.N
  int traces_ = 0;
};

// Log lines and files to the agent; a log of every byte value, so that
// nothing on the way (no locale, no conversion) touches the bytes.
TEST_P(EmptyRootTest, AgentCommandsDeliverEveryByte) {
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "line " + std::to_string(i) + " of the upgrade\n";
  std::string binary;
  for (int i = 0; i < 256; ++i) binary += static_cast<char>(i);
  binary += "\n";
  Put("/logs/upgrade.log", lines);
  Put("/logs/report.bin", binary);

  EXPECT_EQ(Shiftpost(kPlainHost, {"--version"}).out, Capture({ReleaseBinary(), "--version"}));
  Outcome pipe = Shiftpost(
      kPlainHost, {"pipe-stdin", "--stage=upgrade", "--status=begin", "--uuid=piped", "--logname=preupgrade"}, lines);
  EXPECT_EQ(pipe.err, "");
  Outcome follow = Shiftpost(
      kPlainHost, {"log-file", "--filepath=/logs/upgrade.log", "--stage=upgrade", "--status=begin", "--uuid=followed"});
  EXPECT_EQ(follow.err, "");
  Outcome file = Shiftpost(kPlainHost, {"push-file", "--filepath=/logs/report.bin", "--stage=precheck", "--uuid=file"});
  EXPECT_EQ(file.err, "");
  EXPECT_THAT(file.out, HasSubstr("push data success\n"));
  box_.StopAgent();

  std::vector<json> records = box_.Records();
  EXPECT_TRUE(JoinedValues(EntriesFor(records, "piped")) == lines);
  EXPECT_TRUE(JoinedValues(EntriesFor(records, "followed")) == lines);
  std::vector<json> pushed = EntriesFor(records, "file");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(pushed[0]["name"], "report.bin");
}

// Both upload commands over HTTPS, trusting the bundle at the RHEL path,
// to a host name resolved from /etc/hosts: push-dir through curl's resolver,
// push-file-kob through the internal endpoint's dialer.
TEST_P(EmptyRootTest, UploadsArriveByteForByte) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += "entry " + std::to_string(i * 7919 % 100003) + "\n";
  // A file name that is not valid UTF-8 in any locale stays bytes.
  const std::string odd_name = "caf\xe9.log";
  Put("/logs/dir/a.log", "alpha\n");
  Put("/logs/dir/sub/" + odd_name, big);
  Put("/logs/single.log", big);

  Outcome dir = Shiftpost(kPlainHost, {"push-dir", "--dirpath=/logs/dir", "--uuid=task-7"});
  EXPECT_EQ(dir.err, "");
  Outcome file = Shiftpost(kInternalHost, {"push-file-kob", "--filepath=/logs/single.log", "--uuid=task-7"});
  EXPECT_EQ(file.err, "");

  const std::string prefix = std::string("/os-migration/upgrade-logs/task-7/") + kHostIp + "/";
  json objects = store_.Objects();
  ASSERT_EQ(objects.size(), 2u) << objects.dump();
  EXPECT_TRUE(StoredObject(prefix + "single.log") == big);

  // The archive left in the root's /tmp is what the store holds, and an
  // independent reader finds every entry with its name's bytes.
  std::string archive;
  for (const auto& e : fs::directory_iterator(root_ + "/tmp")) {
    if (e.path().extension() == ".zip") archive = e.path();
  }
  ASSERT_FALSE(archive.empty());
  std::string stored = StoredObject(prefix + "shiftpost.zip");
  EXPECT_TRUE(stored == ReadFile(archive));
  static const char kLister[] =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "assert z.testzip() is None\n"
      "for i in z.infolist():\n"
      "    n = i.filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')\n"
      "    print(n.hex(), len(z.read(i)))\n";
  auto hex = [](const std::string& s) {
    std::string out;
    static const char kDigits[] = "0123456789abcdef";
    for (unsigned char c : s) out += {kDigits[c >> 4], kDigits[c & 15]};
    return out;
  };
  EXPECT_EQ(Capture({"python3", "-c", kLister, archive}), hex("dir/") + " 0\n" + hex("dir/a.log") + " 6\n" +
                                                              hex("dir/sub/") + " 0\n" + hex("dir/sub/" + odd_name) +
                                                              " " + std::to_string(big.size()) + "\n");
  EXPECT_THAT(ReadFile(store_.log_path()), Not(HasSubstr(kStoreSecretKey)));
}

// Every file the binary opens in the root, traced: no shared object (no
// name service module, no TLS engine or provider), no locale or gconv data,
// no configuration of the build machine's libraries (/usr/lib/ssl). c-ares
// reads /etc/nsswitch.conf for the order of files and DNS; that is a plain
// read, no module follows it.
TEST_P(EmptyRootTest, OpensNoLibraryNorLocaleData) {
  if (GetParam()) GTEST_SKIP() << "the old-kernel helper traces the program itself";
  Put("/logs/traced.log", "traced\n");
  trace_ = box_.Path("trace");
  Outcome upload = Shiftpost(kPlainHost, {"push-file-kob", "--filepath=/logs/traced.log", "--uuid=traced"});
  EXPECT_EQ(upload.err, "");
  Outcome internal = Shiftpost(kInternalHost, {"push-dir", "--dirpath=/logs/traced.log", "--uuid=traced"});
  EXPECT_EQ(internal.err, "");
  Outcome agent = Shiftpost(kPlainHost, {"pipe-stdin", "--stage=s", "--status=t", "--uuid=traced"}, "line\n");
  EXPECT_EQ(agent.err, "");
  // One trace file per run; what the chroot program opened before it
  // started the binary does not count.
  std::string after_exec;
  for (int run = 1; run <= traces_; ++run) {
    std::string trace = ReadFile(trace_ + "." + std::to_string(run));
    size_t start = trace.find("execve(\"/shiftpost\"");
    ASSERT_NE(start, std::string::npos) << trace;
    after_exec += trace.substr(start);
  }
  std::istringstream lines(after_exec);
  std::string line;
  int opens = 0;
  while (std::getline(lines, line)) {
    if (line.find("open") == std::string::npos) continue;
    ++opens;
    EXPECT_THAT(line, Not(::testing::ContainsRegex(R"(\.so[."]|gconv|locale|/usr/lib|/etc/services)"))) << line;
  }
  EXPECT_GT(opens, 0) << "the trace shows the binary's opens";
  EXPECT_THAT(after_exec, HasSubstr("/etc/pki/tls/certs/ca-bundle.crt"));
}

INSTANTIATE_TEST_SUITE_P(Kernels, EmptyRootTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Linux3_10" : "ThisKernel";
                         });

}  // namespace
}  // namespace shiftpost::e2e
