// The sandbox script other tests and the demo rely on, and the program's
// fixed names and paths exercised inside it.
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent/push.h"
#include "testing/data.h"
#include "testing/files.h"

namespace shiftpost {
namespace {

using testing::ReadFile;
using testing::TempDir;

const std::string kRunSh = std::string(SHIFTPOST_SOURCE_DIR) + "/tools/sandbox/run.sh";

// Uses lstat, so a dangling symlink still counts as existing.
bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Returns -1 when the shell did not exit normally, for instance when killed by a signal.
int RunStatus(const std::string& cmd) {
  int status = std::system(cmd.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SandboxTest, PrivateMountsAndExitStatus) {
  // Taken before running the script, so the checks below show the sandbox neither created nor
  // removed these host paths.
  bool vardin_on_host = Exists("/usr/local/vardin");
  bool upgrade_log_on_host = Exists("/var/log/upgrade-lumo");
  TempDir tmp, vardin;
  std::string marker = testing::UniqueName("marker");

  // Inside: fresh /dev/shm, writable fixed directories, --tmp and --vardin
  // bound, the rest of /usr/local still visible; the status comes back.
  std::string inner = "test -z \"$(ls -A /dev/shm)\" && touch /dev/shm/" + marker +
                      " && touch /usr/local/vardin/v /var/log/upgrade-lumo/l /tmp/t"
                      " && test -d /usr/local/bin && exit 7";
  // The inner script exits 7 only if every test and touch before it succeeded, so 7 shows the
  // whole chain ran inside; a failure stops the chain with a different status.
  EXPECT_EQ(RunStatus(kRunSh + " --tmp " + tmp.path() + " --vardin " + vardin.path() + " -- bash -c '" + inner + "'"),
            7);

  // The marker missing on the host shows /dev/shm was private; the files found in tmp and vardin
  // show both bind mounts.
  EXPECT_FALSE(Exists("/dev/shm/" + marker));
  EXPECT_TRUE(Exists(tmp.File("t")));
  EXPECT_TRUE(Exists(vardin.File("v")));
  EXPECT_EQ(Exists("/usr/local/vardin"), vardin_on_host);
  EXPECT_EQ(Exists("/var/log/upgrade-lumo"), upgrade_log_on_host);
  EXPECT_EQ(RunStatus(kRunSh + " -- true"), 0);
  EXPECT_EQ(RunStatus(kRunSh + " 2>/dev/null"), 2) << "usage error";
}

// Run by PushesWithFixedNamesAndPaths inside the sandbox only.
TEST(SandboxedChild, DISABLED_PushWithDefaults) {
  // Runs only in the child launched by the test below, with disabled tests enabled; expects the
  // push to return 0.
  std::map<std::string, std::string> attr;
  velt::corvane::agent::LogEntry e;
  e.set_seq(1);
  e.set_name("defaults");
  e.set_value("pushed with the fixed names\n");
  EXPECT_EQ(agent::PushLogsData("shiftpost", "v1.0.11", "", &attr, {e}), 0);
}

TEST(SandboxTest, PushesWithFixedNamesAndPaths) {
  TempDir dir;
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string sim = std::string(SHIFTPOST_BINARY_DIR) + "/agent-sim";
  // set -e aborts at any failing step; the simulator runs in the background inside the sandbox,
  // this same binary runs the child test once the ready file appears, and a failed child kills the
  // simulator and exits 3. SIGTERM makes the simulator drain its last records before wait returns.
  std::string script = "set -e; umask 022; d=" + dir.path() + "\n" + sim +
                       " --out $d/records --ready-file $d/ready & sim=$!\n"
                       "while [ ! -e $d/ready ]; do sleep 0.01; done\n" +
                       self +
                       " --gtest_filter=SandboxedChild.* --gtest_also_run_disabled_tests > $d/child.log 2>&1"
                       " || { kill $sim; exit 3; }\n"
                       "cp /usr/local/vardin/var/machine.ip $d/cache\n"
                       "stat -c %a /usr/local/vardin/var /usr/local/vardin/var/machine.ip > $d/modes\n"
                       "kill -TERM $sim; wait $sim\n";
  ASSERT_EQ(RunStatus(kRunSh + " -- bash -c '" + script + "'"), 0) << ReadFile(dir.File("child.log"));

  std::string cache = ReadFile(dir.File("cache"));
  // The IP is the cache text up to the first comma, or all of it when there is none.
  std::string ip = cache.substr(0, cache.find(','));
  EXPECT_EQ(ReadFile(dir.File("modes")), "755\n755\n");
  // The records file is parsed as one JSON value, so exactly one drained record line is expected.
  auto rec = nlohmann::json::parse(ReadFile(dir.File("records")));
  EXPECT_EQ(rec["envelope"]["ip"], ip);
  EXPECT_EQ(rec["envelope"]["attr"]["ip"], ip);
  EXPECT_EQ(rec["envelope"]["data"][0]["name"], "defaults");
}

}  // namespace
}  // namespace shiftpost
