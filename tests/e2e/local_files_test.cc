// The files shiftpost keeps beside other users: the host-address cache and
// the debug log, through the built binary inside the sandbox. What another
// local user plants (a link, a FIFO) is planted by a second, unprivileged
// uid; the run as root must neither write through it nor wait on it. Also
// the debug log's own failures: a folder that cannot hold it, and a full
// disk.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testutil.h"

namespace shiftpost::e2e {
namespace {

// The unprivileged second user of every test here.
const char kHostile[] = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
// A file only root may read or write, visible as /tmp/precious in the sandbox.
const char kPrecious[] = "root only\n";

class LocalFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "shiftpost-local-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    // The second user must reach the shared folders below.
    fs::permissions(root_, fs::perms(0755));
    fs::create_directories(root_ / "tmp");
    fs::permissions(root_ / "tmp", fs::perms(0755));
    fs::create_directories(root_ / "vardin/var");
    WriteFile(root_ / "tmp/precious", kPrecious);
    fs::permissions(root_ / "tmp/precious", fs::perms(0600));
    WriteFile(root_ / "tmp/report", "report\n");
  }
  void TearDown() override { fs::remove_all(root_); }

  // `script` run by sh inside a sandbox whose /tmp is root_/tmp and whose
  // /usr/local/vardin is root_/vardin, with umask 022.
  std::unique_ptr<Process> Start(const std::string& script) const {
    std::vector<std::string> argv = {SandboxScript(), "--tmp", root_ / "tmp", "--vardin", root_ / "vardin", "--"};
    for (std::string& a : CleanEnvCommand()) argv.push_back(std::move(a));
    argv.insert(argv.end(), {"SHIFTPOST=" + ShiftpostBinary(), "sh", "-c", "umask 022 && " + script});
    return std::make_unique<Process>(argv);
  }

  // Runs `script` to its end; a run that does not end is a failure (the
  // process is killed when the Process goes).
  Outcome Run(const std::string& script, const std::string& input = "") const {
    std::unique_ptr<Process> p = Start(script);
    p->Write(input);
    p->CloseStdin();
    bool ended = WaitUntil([&] { return !p->Running(); });
    EXPECT_TRUE(ended) << "still running: " << script << "\n" << p->Out();
    if (!ended) return {};
    return p->Wait();
  }

  std::string Precious() const { return ReadFile(root_ / "tmp/precious"); }

  fs::path root_;
};

struct Plant {
  const char* name;
  // Shell command, run as the second user, that puts something at "$1".
  std::string command;
};

const Plant kPlants[] = {
    {"link to a root-only file", "ln -s /tmp/precious \"$1\""},
    {"FIFO without a reader or writer", "mkfifo \"$1\""},
};

// The host-address cache's folder may be writable by others: a link there
// must not make root rewrite its target, and a FIFO must not hang the run.
TEST_F(LocalFilesTest, HostAddressCacheIgnoresWhatAnotherUserPlants) {
  fs::permissions(root_ / "vardin/var", fs::perms(0777));
  for (const Plant& plant : kPlants) {
    SCOPED_TRACE(plant.name);
    fs::remove(root_ / "vardin/var/machine.ip");
    std::string cache = "/usr/local/vardin/var/machine.ip";
    Outcome run = Run(std::string(kHostile) + "sh -c '" + plant.command + "' sh " + cache +
                      " && exec \"$SHIFTPOST\" push-file --filepath=/tmp/report --stage=s --uuid=u");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("push data failed"));  // no agent here
    EXPECT_EQ(Precious(), kPrecious);

    struct stat st;
    ASSERT_EQ(lstat((root_ / "vardin/var/machine.ip").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_THAT(ReadFile(root_ / "vardin/var/machine.ip"), MatchesRegex("[0-9.]*,[0-9]+"));
  }
  // Nothing but the record is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "vardin/var"), fs::directory_iterator()), 1);
}

// A debug-log folder owned by a service account: what that account plants
// at "shiftpost.log" is refused like any log that cannot be opened, and the
// command still does its work.
TEST_F(LocalFilesTest, DebugLogIsNotOpenedThroughWhatAnotherUserPlants) {
  fs::create_directories(root_ / "tmp/debug");
  ASSERT_EQ(chown((root_ / "tmp/debug").c_str(), 65534, 65534), 0);
  const struct {
    const Plant& plant;
    std::string reason;
  } cases[] = {
      {kPlants[0], "Too many levels of symbolic links"},
      {kPlants[1], "No such device or address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plant.name);
    fs::remove(root_ / "tmp/debug/shiftpost.log");
    Outcome run = Run(std::string(kHostile) + "sh -c '" + c.plant.command + "' sh /tmp/debug/shiftpost.log" +
                          " && exec \"$SHIFTPOST\" --debug --debug-log-path=/tmp/debug pipe-stdin --stage=s "
                          "--status=b --uuid=u",
                      "one\ntwo\n");
    EXPECT_EQ(run.status, 1);
    EXPECT_THAT(run.out, HasSubstr("Debug mode is enabled, log file: /tmp/debug/shiftpost.log , log row size: 100\n"
                                   "Error creating log file: open /tmp/debug/shiftpost.log: " +
                                   c.reason + "\n"));
    // The lines were read and their push was tried (there is no agent).
    EXPECT_THAT(run.out, HasSubstr("push data failed"));
    EXPECT_EQ(Precious(), kPrecious);
  }
}

// A debug log that cannot be opened does not stop the command: its input
// is read to the end (the upstream is not killed by SIGPIPE), everything is
// shipped, and the status says the debug log is missing.
TEST(DebugLogFailureTest, UnwritableFolderStillShipsEverythingAndEndsWithOne) {
  Sandbox box;
  WriteFile(box.Path("not-a-folder"), "x");
  box.StartAgent();
  Outcome run =
      box.Run({"bash", "-c",
               "seq 1 200000 | \"$0\" --debug --debug-log-path=\"$1\" --log-row-size=1000 pipe-stdin --stage=s "
               "--status=b --uuid=nolog; echo \"status ${PIPESTATUS[0]} ${PIPESTATUS[1]}\" >&2",
               ShiftpostBinary(), box.Path("not-a-folder")});
  box.StopAgent();
  EXPECT_THAT(run.out, HasSubstr("Error creating log file: open " + box.Path("not-a-folder") +
                                 "/shiftpost.log: Not a directory\n"));
  EXPECT_THAT(run.err, HasSubstr("status 0 1\n"));
  std::string shipped = JoinedValues(EntriesFor(box.Records(), "nolog"));
  EXPECT_EQ(std::count(shipped.begin(), shipped.end(), '\n'), 200000);
  EXPECT_THAT(shipped, ::testing::EndsWith("\n199999\n200000\n"));
}

// A full disk under the debug log: each failed line names the log.
TEST(DebugLogFailureTest, WriteFailureNamesTheLog) {
  Sandbox box;
  Outcome run = box.Run(
      {"sh", "-c",
       "mkdir /var/log/upgrade-lumo/full && mount -t tmpfs -o size=64k full /var/log/upgrade-lumo/full && "
       "(cat /dev/zero > /var/log/upgrade-lumo/full/filler 2>/dev/null; true) && "
       "exec \"$0\" --debug --debug-log-path=/var/log/upgrade-lumo/full pipe-stdin --stage=s --status=b --uuid=u",
       ShiftpostBinary()},
      "one\ntwo\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.out, HasSubstr("Error writing to log file: write /var/log/upgrade-lumo/full/shiftpost.log: "
                                 "No space left on device\n"));
  EXPECT_THAT(run.out, Not(HasSubstr("write : ")));
}

}  // namespace
}  // namespace shiftpost::e2e
