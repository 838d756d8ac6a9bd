// What a fleet rollout relies on, through the built binary inside the
// sandbox: the check command against the simulator and the local store,
// the opt-in strict exit status, push-dir refusing an archive with no
// entry, and the warnings on standard error (unknown settings key, the
// ignored signal and the hint line at a terminal). The secret key must
// show in no output of any run.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testutil.h"

namespace shiftpost::e2e {
namespace {

// A secret key the local store does not accept; it reaches the binary only through
// SHIFTPOST_KOB_SECRET_KEY, and like the real key it must appear in no output.
const char kWrongSecret[] = "WRONGsecretKEYneverSHOWN0000000";
// Written to the host-address cache in SetUp, so the check output, the JSON facts and the object
// key all show this address.
const char kHostIp[] = "10.20.30.40";
const char kUuid[] = "task-9";
// Nothing listens on port 1 of the loopback address.
const char kRefusingEndpoint[] = "http://127.0.0.1:1";

using Env = std::map<std::string, std::string>;

// Checks both standard output and standard error against both keys. Shiftpost calls it on every
// run; runs on a pseudo-terminal repeat the check by hand because their output is not an Outcome.
void ExpectNoSecret(const Outcome& o) {
  for (const char* secret : {kStoreSecretKey, kWrongSecret}) {
    EXPECT_THAT(o.out, Not(HasSubstr(secret)));
    EXPECT_THAT(o.err, Not(HasSubstr(secret)));
  }
}

// The names of the items a check run printed as FAIL.
std::set<std::string> FailedItems(const std::string& out) {
  // A set, so an item printed as FAIL twice counts once and the comparison ignores order.
  std::set<std::string> failed;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("FAIL ")) continue;
    // The name runs from offset 5 to the first colon, so "FAIL store: refused" gives "store". A
    // FAIL line with no colon makes find return npos, and substr then keeps the rest of the line.
    failed.insert(line.substr(5, line.find(':') - 5));
  }
  return failed;
}

class RolloutTest : public ::testing::Test {
 protected:
  // Runs before each test, after box_ and store_ are constructed, so the sandbox and the store's
  // endpoint already exist.
  void SetUp() override {
    // The host address comes from the cache, as on a host the agent runs on.
    box_.Run({"sh", "-c",
              "mkdir -p /usr/local/vardin/var && printf '%s,%s' " + std::string(kHostIp) + " " +
                  std::to_string(std::time(nullptr)) + " > /usr/local/vardin/var/machine.ip"});
    // Must be set before WriteSettings, which writes to this path.
    settings_ = box_.Path("kob.yaml");
    // The endpoint is the local store's own, so without further changes every run talks to store_
    // with accepted credentials.
    WriteSettings("bucket_name: " + std::string(kStoreBucket) + "\nsecret_id: " + kStoreSecretId +
                  "\nsecret_key: " + kStoreSecretKey + "\nendpoint: " + store_.endpoint() + "\n");
  }

  // The mode is set after writing, so it holds whatever mode WriteFile leaves. The default 0600 is
  // the mode check reports as ok for a file that holds the key.
  void WriteSettings(const std::string& text, mode_t mode = 0600) {
    WriteFile(settings_, text);
    chmod(settings_.c_str(), mode);
  }

  // shiftpost with `args` inside the sandbox, with a clean environment, the
  // settings file and `env`.
  std::vector<std::string> Command(const std::vector<std::string>& args, const Env& env = {}) const {
    // The settings path and the NAME=value words go between the clean-environment prefix and the
    // binary. The binary therefore sees only those variables, and each case can add or override
    // one, such as the secret key or SHIFTPOST_STRICT_EXIT.
    std::vector<std::string> argv = CleanEnvCommand();
    argv.push_back("SHIFTPOST_KOB_CONFIG=" + settings_);
    for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
    argv.push_back(ShiftpostBinary());
    argv.insert(argv.end(), args.begin(), args.end());
    // The whole command line is wrapped to run inside the sandbox, so paths such as
    // /tmp/rollout-in refer to the sandbox's files.
    return box_.Inside(argv);
  }

  // Every run through the test's process helper is checked for leaked keys before its Outcome is
  // returned.
  Outcome Shiftpost(const std::vector<std::string>& args, const Env& env = {}, std::string_view input = "") {
    Outcome o = RunProcess(Command(args, env), input);
    ExpectNoSecret(o);
    return o;
  }

  // The sandbox holds the cache, the debug-log folder, /dev/shm and the agent. store_ records
  // every request and object, which lets tests count what was sent.
  Sandbox box_;
  LocalStore store_;
  std::string settings_;
};

// ---- check --------------------------------------------------------------

TEST_F(RolloutTest, CheckPassesAgainstTheSimulatorAndTheLocalStore) {
  // The agent is started so that the agent semaphore and agent region items can pass.
  box_.StartAgent();
  Outcome o = Shiftpost({"check"});
  EXPECT_EQ(o.status, 0) << o.out;
  EXPECT_EQ(o.err, "");
  EXPECT_THAT(FailedItems(o.out), ::testing::IsEmpty()) << o.out;
  EXPECT_THAT(o.out,
              AllOf(HasSubstr("ok   settings file: " + settings_ + ", mode 0600\n"),
                    HasSubstr("ok   bucket URL: " + store_.endpoint()),
                    HasSubstr("ok   store: reachable, credentials accepted"), HasSubstr("secret_key=(set, hidden)"),
                    HasSubstr("ok   host identity: address 10.20.30.40 (from the cache "
                              "/usr/local/vardin/var/machine.ip)"),
                    HasSubstr("used-size word 4"), HasSubstr("\ncheck: all 11 items ok\n")));
  // The listing is the one request, and it is read-only.
  json requests = store_.Requests();
  // Counted before the --json run, so exactly one request means the whole text check made only a
  // single listing call.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].at("method"), "GET");

  Outcome j = Shiftpost({"check", "--json"});
  EXPECT_EQ(j.status, 0);
  json doc = json::parse(j.out);
  EXPECT_EQ(doc.at("ok"), true);
  EXPECT_EQ(doc.at("total"), 11);
  // Items keep a fixed order: index 3 carries the secret_key fact and index 9 the host address.
  EXPECT_EQ(doc.at("items").at(3).at("facts").at("secret_key"), "(set, hidden)");
  EXPECT_EQ(doc.at("items").at(9).at("facts").at("address"), kHostIp);
  // Nothing of the check stays behind in the debug-log folder.
  EXPECT_EQ(box_.Run({"ls", "-A", "/var/log/upgrade-lumo"}).out, "");
}

TEST_F(RolloutTest, CheckNamesWhatFails) {
  box_.StartAgent();
  const std::string good = "bucket_name: " + std::string(kStoreBucket) + "\nsecret_id: " + kStoreSecretId +
                           "\nsecret_key: " + kStoreSecretKey + "\n";
  // These seven items all fail when the settings file is world-writable, so that case's summary
  // reads "7 of 11 items FAIL (".
  const std::set<std::string> settings_items = {"settings file", "settings keys", "unknown keys", "settings values",
                                                "bucket URL",    "CA bundle",     "store"};
  // Each case rewrites the settings with its own mode and runs check twice, as text and as JSON.
  // Both runs must exit 1 and agree on the failed count.
  struct Case {
    const char* name;
    std::string settings;
    mode_t mode;
    Env env;
    std::set<std::string> failed;
    std::string reason;
  };
  // clang-format off
  const Case cases[] = {
      {"store down", good + "endpoint: " + kRefusingEndpoint + "\n", 0600, {}, {"store"}, "FAIL store: "},
      {"wrong secret", good + "endpoint: " + store_.endpoint() + "\n", 0600,
       {{"SHIFTPOST_KOB_SECRET_KEY", kWrongSecret}}, {"store"}, "SignatureDoesNotMatch"},
      {"world-writable settings", good + "endpoint: " + store_.endpoint() + "\n", 0666, {}, settings_items,
       "lets group or others write it"},
      {"readable settings holding the key", good + "endpoint: " + store_.endpoint() + "\n", 0644, {},
       {"settings file"}, "group or others can read it: make it 0600"},
      {"misspelt key", "bucketname: x\n" + good + "endpoint: " + store_.endpoint() + "\n", 0600, {},
       {"unknown keys"}, "FAIL unknown keys: bucketname in " + settings_},
      {"no secret", "bucket_name: " + std::string(kStoreBucket) + "\nendpoint: " + store_.endpoint() + "\n", 0600,
       {}, {"settings keys", "store"}, "missing secret_id, secret_key"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings, c.mode);
    Outcome o = Shiftpost({"check"}, c.env);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(FailedItems(o.out), c.failed) << o.out;
    EXPECT_THAT(o.out, HasSubstr(c.reason));
    // The count comes from the expected set. For example, "no secret" expects two items, so the
    // line must read "check: 2 of 11 items FAIL (".
    EXPECT_THAT(o.out, HasSubstr("\ncheck: " + std::to_string(c.failed.size()) + " of 11 items FAIL ("));
    Outcome j = Shiftpost({"check", "--json"}, c.env);
    EXPECT_EQ(j.status, 1);
    json doc = json::parse(j.out);
    EXPECT_EQ(doc.at("ok"), false);
    EXPECT_EQ(doc.at("failed"), c.failed.size());
  }
}

// No agent is started, so only the two agent items may fail while the settings and store items
// pass.
TEST_F(RolloutTest, CheckWithoutTheAgent) {
  Outcome o = Shiftpost({"check"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(FailedItems(o.out), (std::set<std::string>{"agent semaphore", "agent region"})) << o.out;
  EXPECT_THAT(o.out, HasSubstr("(is the host agent running?)"));
  // Looking created nothing.
  EXPECT_EQ(box_.Run({"ls", "-A", "/dev/shm"}).out, "");
}

// ---- push-dir with nothing to archive ------------------------------------

TEST_F(RolloutTest, PushDirWithNoEntryKeepsTheStoredArchive) {
  // A first successful push-dir stores one archive, which the later runs must leave alone.
  box_.Run({"sh", "-c", "mkdir -p /tmp/rollout-in/logs && echo hello > /tmp/rollout-in/logs/a.log"});
  Outcome first = Shiftpost({"push-dir", "--dirpath", "/tmp/rollout-in/logs", "--uuid", kUuid});
  ASSERT_THAT(first.out, HasSubstr("kob_upload_uri:")) << first.err;
  std::string key = std::string("/os-migration/upgrade-logs/") + kUuid + "/" + kHostIp + "/shiftpost.zip";
  json objects = store_.Objects();
  ASSERT_EQ(objects.size(), 1u);
  // Kept so the final comparison can prove the object was neither replaced nor removed.
  json stored = objects[0];

  // The first value lists two missing paths. The second is only a separator, so it lists no path
  // and prints no "does not exist" line.
  for (const std::string dirpath : {"/tmp/rollout-in/missing;/tmp/rollout-in/gone", ";"}) {
    SCOPED_TRACE(dirpath);
    Outcome o = Shiftpost({"push-dir", "--dirpath", dirpath, "--uuid", kUuid});
    // Without the strict variable, refusing to archive nothing still exits 0; the refusal shows
    // only on standard error.
    EXPECT_EQ(o.status, 0);
    std::string expected = "push dirs: " + dirpath + "\n";
    if (dirpath != ";") {
      expected +=
          "source path does not exist: /tmp/rollout-in/missing\n"
          "source path does not exist: /tmp/rollout-in/gone\n";
    }
    EXPECT_EQ(o.out, expected);
    EXPECT_THAT(o.err, StartsWith("run err: nothing to upload: none of the source paths exist"));
  }
  // The archive of the first run is still the one stored, and only it was sent.
  EXPECT_EQ(store_.Objects(), json::array({stored}));
  // One request in all means the refused runs sent nothing to the store.
  EXPECT_EQ(store_.Requests().size(), 1u);
}

// ---- strict exit status --------------------------------------------------

TEST_F(RolloutTest, StrictExitStatus) {
  // Each case runs three times with "a line" on standard input. Plain status is 0 except for an
  // unknown command (3). Strict status is 4 when the command failed or an option is missing, and 5
  // when a path or source was skipped or the push to the agent failed.
  box_.Run({"sh", "-c", "mkdir -p /tmp/rollout-in && echo hello > /tmp/rollout-in/a.log"});
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool agent;
    int plain;   // without the variable
    int strict;  // with SHIFTPOST_STRICT_EXIT=1
  };
  // clang-format off
  const Case cases[] = {
      {"all uploaded", {"push-file-kob", "--filepath", "/tmp/rollout-in/a.log", "--uuid", kUuid}, false, 0, 0},
      {"a path skipped",
       {"push-file-kob", "--filepath", "/tmp/rollout-in/a.log;/tmp/rollout-in/none", "--uuid", kUuid}, false, 0, 5},
      {"a source skipped",
       {"push-dir", "--dirpath", "/tmp/rollout-in/a.log;/tmp/rollout-in/none", "--uuid", kUuid}, false, 0, 5},
      {"command failed", {"push-dir", "--dirpath", "/tmp/rollout-in/none", "--uuid", kUuid}, false, 0, 4},
      {"missing option", {"push-dir", "--uuid", kUuid}, false, 0, 4},
      {"unknown command", {"push-everything"}, false, 3, 3},
      {"push to the agent failed",
       {"pipe-stdin", "--stage", "s", "--status", "begin", "--uuid", kUuid}, false, 0, 5},
      {"pushed to the agent", {"pipe-stdin", "--stage", "s", "--status", "begin", "--uuid", kUuid}, true, 0, 0},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent runs only for the case that needs a successful push; without it, the same
    // pipe-stdin command fails to push and exits 5 in strict mode.
    if (c.agent) box_.StartAgent();
    EXPECT_EQ(Shiftpost(c.args, {}, "a line\n").status, c.plain);
    EXPECT_EQ(Shiftpost(c.args, {{"SHIFTPOST_STRICT_EXIT", "1"}}, "a line\n").status, c.strict);
    // Only exactly "1" asks for it.
    EXPECT_EQ(Shiftpost(c.args, {{"SHIFTPOST_STRICT_EXIT", "yes"}}, "a line\n").status, c.plain);
    // Stopped again so that no later case finds an agent running.
    if (c.agent) box_.StopAgent();
  }
}

// ---- warnings -------------------------------------------------------------

TEST_F(RolloutTest, UnknownSettingsKeyIsNamedOnStandardError) {
  box_.Run({"sh", "-c", "mkdir -p /tmp/rollout-in && echo hello > /tmp/rollout-in/a.log"});
  // The misspelt key comes first and the real keys follow, so the upload still succeeds. Standard
  // error must then hold exactly the one warning line.
  WriteSettings("bucketname: wrong\nbucket_name: " + std::string(kStoreBucket) + "\nsecret_id: " + kStoreSecretId +
                "\nsecret_key: " + kStoreSecretKey + "\nendpoint: " + store_.endpoint() + "\n");
  Outcome o = Shiftpost({"push-file-kob", "--filepath", "/tmp/rollout-in/a.log", "--uuid", kUuid});
  EXPECT_EQ(o.err, "warning: kob settings " + settings_ + ": unknown key \"bucketname\" is ignored\n");
  EXPECT_THAT(o.out, HasSubstr("kob_upload_uri:"));
}

// A child on a new pseudo-terminal: its standard input, output and error.
class Terminal {
 public:
  // The master end has O_CLOEXEC, so the child does not keep it after exec. The argument pointers
  // refer to strings in argv, which outlive the exec.
  explicit Terminal(const std::vector<std::string>& argv) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) throw std::runtime_error("pty");
    std::string slave = ptsname(master_);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      // A new session with no controlling terminal. Opening the slave without O_NOCTTY then makes
      // it the child's controlling terminal, so terminal checks and Ctrl-D behave as at a real
      // terminal.
      setsid();
      int fd = open(slave.c_str(), O_RDWR);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execvp(args[0], args.data());
      // Reached only if exec fails; 127 is the shell's status for a command that cannot be run.
      _exit(127);
    }
  }
  // A child still running is killed, then Wait drains the output and reaps it so no zombie is
  // left.
  ~Terminal() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(master_);
  }

  pid_t pid() const { return pid_; }
  // Bytes written to the master arrive as typed input on the child's standard input; a short or
  // failed write is ignored.
  void Type(std::string_view text) { (void)!write(master_, text.data(), text.size()); }

  // Reads until `text` has appeared (true) or the terminal closed (false).
  bool ReadUntil(const std::string& text) {
    auto until = std::chrono::steady_clock::now() + kPatience;
    while (seen_.find(text) == std::string::npos) {
      pollfd p{master_, POLLIN, 0};
      // The deadline is kPatience from the start of the call, and each poll waits at most 100 ms.
      // A timeout or a poll error ends with false.
      if (std::chrono::steady_clock::now() > until || poll(&p, 1, 100) < 0) return false;
      // POLLHUP and POLLERR also lead to the read, which then returns 0 or an error and ends the
      // loop.
      if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      char buf[4096];
      ssize_t n = read(master_, buf, sizeof buf);
      if (n <= 0) return false;  // EIO once the child is gone
      seen_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  const std::string& seen() const { return seen_; }

  int Wait() {
    // Searches for a NUL byte not expected in the output, so reading goes on until the terminal
    // closes or time runs out.
    ReadUntil(std::string(1, '\0'));  // everything, to the end
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A signal death is reported as 128 plus the signal number, as shells do, so a killed child
    // never reads as exit 0.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string seen_;
};

TEST_F(RolloutTest, SignalAtATerminalIsSaidToBeIgnoredOnce) {
  box_.StartAgent();
  Terminal t(Command({"pipe-stdin", "--stage", "s", "--status", "begin", "--uuid", kUuid}));
  t.Type("first line\n");
  // Waiting for the first push ensures the signals arrive while the child is reading its input.
  ASSERT_TRUE(t.ReadUntil("push data success")) << t.seen();
  kill(t.pid(), SIGINT);
  // The terminal turns the child's newline into \r\n, so the hint must be matched with the
  // carriage return.
  ASSERT_TRUE(t.ReadUntil("press Ctrl-D to end the input\r\n")) << t.seen();
  kill(t.pid(), SIGTERM);
  kill(t.pid(), SIGHUP);
  t.Type("second line\n");
  // Ctrl-D at the start of a line ends the input at a terminal, which is the only way this run
  // should end.
  t.Type("\x04");
  EXPECT_EQ(t.Wait(), 0);
  EXPECT_THAT(t.seen(), HasSubstr("shiftpost: SIGINT ignored"));
  size_t first = t.seen().find("ignored (");
  // Three signals were sent, but "ignored (" may appear only once.
  EXPECT_EQ(t.seen().find("ignored (", first + 1), std::string::npos) << t.seen();
  // Both lines were shipped: the signals ended nothing.
  EXPECT_TRUE(WaitUntil([&] { return JoinedValues(EntriesFor(box_.Records(), kUuid)) == "first line\nsecond line\n"; }))
      << JoinedValues(EntriesFor(box_.Records(), kUuid));
}

// The same three failing uploads run twice: on a pseudo-terminal the hint line must appear, and
// with piped output it must not. Both runs exit 0 because strict mode is off.
TEST_F(RolloutTest, HintAfterRunErrAtATerminalOnly) {
  box_.Run({"sh", "-c", "mkdir -p /tmp/rollout-in && echo hello > /tmp/rollout-in/a.log"});
  StoreOptions tls;
  tls.https = true;
  // An HTTPS store whose certificate the binary is not configured to trust, to produce the
  // certificate hint.
  LocalStore https_store(tls);
  const std::string base = "bucket_name: " + std::string(kStoreBucket) + "\nsecret_id: " + kStoreSecretId +
                           "\nsecret_key: " + kStoreSecretKey + "\n";
  struct Case {
    const char* name;
    std::string settings;
    Env env;
    std::string hint;
  };
  // clang-format off
  const Case cases[] = {
      {"wrong secret", base + "endpoint: " + store_.endpoint() + "\n", {{"SHIFTPOST_KOB_SECRET_KEY", kWrongSecret}},
       "hint: the store refused the signature: check secret_key"},
      {"untrusted certificate", base + "endpoint: " + https_store.endpoint() + "\n", {},
       "hint: the store's certificate is not trusted: set ca_file in the settings or SHIFTPOST_KOB_CA_FILE"},
      {"refused connection", base + "endpoint: " + kRefusingEndpoint + "\n", {},
       "hint: the store refused the connection: check endpoint"},
  };
  // clang-format on
  const std::vector<std::string> args = {"push-file-kob", "--filepath", "/tmp/rollout-in/a.log", "--uuid", kUuid};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteSettings(c.settings);
    // Standard output and standard error share the terminal, so t.seen() holds both, and the key
    // checks below cover them together.
    Terminal t(Command(args, c.env));
    EXPECT_EQ(t.Wait(), 0);
    EXPECT_THAT(t.seen(), HasSubstr("run err: "));
    EXPECT_THAT(t.seen(), HasSubstr(c.hint));
    EXPECT_THAT(t.seen(), Not(HasSubstr(kWrongSecret)));
    EXPECT_THAT(t.seen(), Not(HasSubstr(kStoreSecretKey)));
    // Standard error read by a program: the specified lines only.
    Outcome o = Shiftpost(args, c.env);
    EXPECT_THAT(o.err, HasSubstr("run err: "));
    EXPECT_THAT(o.err, Not(HasSubstr("hint:")));
  }
}

}  // namespace
}  // namespace shiftpost::e2e
