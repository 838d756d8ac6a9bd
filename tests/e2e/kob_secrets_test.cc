// The store secret at rest and in memory, through the built binary inside
// the sandbox, against the local object store: who may have written the
// settings file, who may read it, where an http endpoint may point, and
// what another user can read of a running upload.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testutil.h"

namespace shiftpost::e2e {
namespace {

const char kHostile[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
const char kUploaded[] = "/os-migration/upgrade-logs/u/10.20.30.40/s.log\n";

class KobSecretsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "shiftpost-secrets-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::permissions(root_, fs::perms(0755));
    fs::create_directories(root_ / "tmp/shared");
    fs::permissions(root_ / "tmp", fs::perms(0755));
    fs::permissions(root_ / "tmp/shared", fs::perms(0777));
    fs::create_directories(root_ / "vardin/var");
    WriteFile(root_ / "vardin/var/machine.ip", "10.20.30.40," + std::to_string(std::time(nullptr)));
    WriteFile(root_ / "tmp/s.log", "settings");
    fs::permissions(root_ / "tmp/s.log", fs::perms(0644));
  }
  void TearDown() override { fs::remove_all(root_); }

  // The settings of the local store, as a settings file's text.
  std::string Settings(const std::string& endpoint) const {
    return std::string("bucket_name: ") + kStoreBucket + "\nsecret_id: " + kStoreSecretId +
           "\nsecret_key: " + kStoreSecretKey + "\nendpoint: " + endpoint + "\n";
  }

  // argv of `script` (sh) inside the sandbox with /tmp = root_/tmp, with
  // exactly the environment variables of `env` and $SHIFTPOST set.
  // With `offline`, in a network namespace of its own with no link up, so
  // that nothing can leave the machine whatever the run tries.
  std::vector<std::string> Inside(const std::map<std::string, std::string>& env, const std::string& script,
                                  bool offline = false) const {
    std::vector<std::string> argv;
    if (offline) argv = {"unshare", "-n", "--"};
    argv.insert(argv.end(), {SandboxScript(), "--tmp", root_ / "tmp", "--vardin", root_ / "vardin", "--"});
    for (std::string& a : CleanEnvCommand()) argv.push_back(std::move(a));
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    argv.insert(argv.end(), {"SHIFTPOST=" + ShiftpostBinary(), "sh", "-c", "umask 022 && " + script});
    return argv;
  }

  Outcome Upload(const std::map<std::string, std::string>& env, bool offline = false) const {
    Outcome run = RunProcess(Inside(env, "exec \"$SHIFTPOST\" push-file-kob --filepath=/tmp/s.log --uuid=u", offline));
    EXPECT_THAT(run.out + run.err, Not(HasSubstr(kStoreSecretKey)));
    return run;
  }

  fs::path root_;
  LocalStore store_;
};

// Like an ssh key: a settings file that another user could have written is
// refused before anything is sent; one that others can read is used, with a
// warning.
TEST_F(KobSecretsTest, SettingsFileModeAndOwner) {
  const std::string refused = "run err: failed to read kob settings /tmp/shared/kob.yaml: ";
  const std::string warning =
      "warning: kob settings /tmp/shared/kob.yaml hold secret_key and are readable by group or others";
  struct Case {
    const char* name;
    std::string write;  // shell command that writes the file from standard input
    const char* mode;
    std::string err;  // the whole standard error ("" when clean)
    // clang-format off
  } cases[] = {
      {"root's, 0600", "cat >", "600", ""},
      {"root's, 0400", "cat >", "400", ""},
      {"root's, readable by others", "cat >", "644", warning + " (mode 0644); make the file 0600\n"},
      {"root's, readable by the group", "cat >", "640", warning + " (mode 0640); make the file 0600\n"},
      {"writable by the group", "cat >", "660",
       refused + "mode 0660 lets group or others write it; make it 0600\n"},
      {"writable by others", "cat >", "602",
       refused + "mode 0602 lets group or others write it; make it 0600\n"},
      {"another user's, 0600", std::string(kHostile) + "sh -c 'cat > \"$0\"'", "600",
       refused + "owned by uid 65534, neither root nor the effective user (uid 0)\n"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root_ / "tmp/shared/kob.yaml");
    size_t before = store_.Requests().size();
    Outcome write =
        RunProcess(Inside({}, c.write + " /tmp/shared/kob.yaml && chmod " + c.mode + " /tmp/shared/kob.yaml"),
                   Settings(store_.endpoint()));
    ASSERT_EQ(write.status, 0) << write.err;

    Outcome run = Upload({{"SHIFTPOST_KOB_CONFIG", "/tmp/shared/kob.yaml"}});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, c.err);
    bool stored = c.err.empty() || c.err.starts_with("warning");
    EXPECT_EQ(run.out.find(kUploaded) != std::string::npos, stored) << run.out;
    EXPECT_EQ(store_.Requests().size() > before, stored);
  }
}

// An http endpoint sends signatures and data in clear: only to this machine,
// unless the settings say otherwise.
TEST_F(KobSecretsTest, HttpEndpointOnlyOnLoopback) {
  const std::string port = store_.endpoint().substr(store_.endpoint().rfind(':') + 1);
  struct Case {
    const char* name;
    std::string endpoint;
    std::string err;
  } cases[] = {
      {"loopback address", store_.endpoint(), ""},
      {"localhost", "http://localhost:" + port, ""},
      {"another host", "http://store.example.net:" + port,
       "run err: invalid kob setting endpoint \"http://store.example.net:" + port +
           "\": http sends signatures and data in clear; use https, a loopback host, or allow_insecure_http: true\n"},
      {"an address that is not loopback", "http://10.0.0.1:" + port,
       "run err: invalid kob setting endpoint \"http://10.0.0.1:" + port +
           "\": http sends signatures and data in clear; use https, a loopback host, or allow_insecure_http: true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = store_.Requests().size();
    // The hosts that must be refused are tried with no network at all.
    Outcome run = Upload({{"SHIFTPOST_KOB_CONFIG", "/nonexistent"},
                          {"SHIFTPOST_KOB_BUCKET_NAME", kStoreBucket},
                          {"SHIFTPOST_KOB_SECRET_ID", kStoreSecretId},
                          {"SHIFTPOST_KOB_SECRET_KEY", kStoreSecretKey},
                          {"SHIFTPOST_KOB_ENDPOINT", c.endpoint}},
                         !c.err.empty());
    EXPECT_EQ(run.err, c.err);
    EXPECT_EQ(run.out.find(kUploaded) != std::string::npos, c.err.empty()) << run.out;
    if (!c.err.empty()) {
      EXPECT_EQ(store_.Requests().size(), before);
    }
  }
}

// A loopback listener that accepts connections and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listener");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() {
    for (int fd : accepted_) close(fd);
    close(fd_);
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Waits for one connection; false when none came in time.
  bool Accept() {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kPatience).count())) != 1) return false;
    accepted_.push_back(accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    return accepted_.back() >= 0;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::vector<int> accepted_;
};

// While an upload runs (here: held by a store that never answers), another
// process of the same uid cannot read its environment or its memory map (a
// non-dumpable process), and the environment no longer holds the key.
TEST_F(KobSecretsTest, RunningUploadKeepsTheKeyToItself) {
  SilentListener silent;
  // The upload runs as the unprivileged user too, so that the only thing
  // between it and a second process of that user is its dumpable flag.
  Process upload(
      Inside({{"SHIFTPOST_KOB_CONFIG", "/nonexistent"},
              {"SHIFTPOST_KOB_BUCKET_NAME", kStoreBucket},
              {"SHIFTPOST_KOB_SECRET_ID", kStoreSecretId},
              {"SHIFTPOST_KOB_SECRET_KEY", kStoreSecretKey},
              {"SHIFTPOST_KOB_ENDPOINT", silent.endpoint()}},
             std::string("exec ") + kHostile + "\"$SHIFTPOST\" push-file-kob --filepath=/tmp/s.log --uuid=u"));
  // Every step of the sandbox execs, so the pid is the upload's.
  ASSERT_TRUE(silent.Accept()) << upload.Err();
  std::string proc = "/proc/" + std::to_string(upload.pid());
  ASSERT_EQ(fs::read_symlink(proc + "/exe"), fs::path(ShiftpostBinary()));

  std::string environ_block = ReadFile(proc + "/environ");
  EXPECT_THAT(environ_block, HasSubstr("SHIFTPOST_KOB_SECRET_ID="));
  EXPECT_THAT(environ_block, Not(HasSubstr(kStoreSecretKey)));
  for (const char* file : {"environ", "maps"}) {
    SCOPED_TRACE(file);
    Outcome peek = RunProcess(Inside({}, std::string(kHostile) + "head -c 64 " + proc + "/" + file));
    EXPECT_NE(peek.status, 0);
    EXPECT_THAT(peek.out, IsEmpty());
  }
  upload.Signal(SIGKILL);
}

}  // namespace
}  // namespace shiftpost::e2e
