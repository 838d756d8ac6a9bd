// The command line through the built binary: exit statuses, the debug-mode
// lines and files, and what reaches standard output and error.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Filled by RunShiftpost: status is the exit code, or 128 plus the signal number when a signal
// ended the child; out and err hold the whole of each stream.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs the binary with `args`, an empty standard input and umask 022.
Outcome RunShiftpost(const std::vector<std::string>& args) {
  // There is one pipe per stream, so that standard output and standard error can be told apart
  // afterwards.
  int out[2], err[2];
  pipe(out);
  pipe(err);
  pid_t pid = fork();
  if (pid == 0) {
    // In the child, standard input is /dev/null, so a command that reads input sees end of file at
    // once instead of waiting on the test's terminal.
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    close(out[0]);
    close(err[0]);
    // A fixed umask makes the mode checks exact: a directory asked for as 0750 stays 0750 & ~022 =
    // 0750, and a file asked for as 0644 stays 0644.
    umask(022);
    std::vector<char*> argv;
    std::string bin = SHIFTPOST_BINARY_DIR "/shiftpost";
    argv.push_back(bin.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv returns only if it fails, and 127 then marks a child that could not start the binary.
    execv(bin.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop its own write ends, or read would never report end of file while the
  // parent itself still holds a writer.
  close(out[1]);
  close(err[1]);
  Outcome r;
  // Both read ends are polled together so neither pipe fills and stalls the child while the parent
  // blocks on the other.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0 && poll(fds, 2, -1) > 0) {
    for (int i = 0; i < 2; ++i) {
      // A retired slot has fd -1, which poll ignores. POLLHUP is included so a closed writer still
      // leads to the read that returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      // End of file or a read error retires that stream, and the loop ends once both are retired.
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      } else {
        (i == 0 ? r.out : r.err).append(buf, n);
      }
    }
  }
  int st = 0;
  waitpid(pid, &st, 0);
  // For example, a child killed by SIGPIPE (13) reports 141, as a shell would.
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

class BinaryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/clibinXXXXXX";
    // mkdtemp fills in the XXXXXX of tmpl in place, and dir_ copies the name before tmpl goes out
    // of scope.
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }
  std::string dir_;
};

TEST_F(BinaryTest, VersionLine) {
  Outcome r = RunShiftpost({"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "shiftpost version v1.0.11\n");
}

TEST_F(BinaryTest, MissingRequiredOptionIsReportedWithStatusZero) {
  Outcome r = RunShiftpost({"push-file", "--stage=s", "--uuid=u"});
  // The failed run still exits 0; the command's help goes to standard output and the reason to
  // standard error.
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, StartsWith("NAME:\n   shiftpost push-file"));
  EXPECT_EQ(r.err, "run err: Required flag \"filepath\" not set\n");
}

TEST_F(BinaryTest, UnknownCommandExitsThree) {
  Outcome r = RunShiftpost({"push-nothing"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.err, "No help topic for 'push-nothing'\n");
}

TEST_F(BinaryTest, DebugModeCreatesDirectoryAndLog) {
  std::string logdir = dir_ + "/a/b";
  Outcome r = RunShiftpost(
      {"--debug", "--debug-log-path=" + logdir + "//", "--log-row-size=20", "push-dir", "--dirpath=", "--uuid=u"});
  EXPECT_EQ(r.status, 0);
  // push-dir does not apply the row-size option.
  EXPECT_THAT(r.out, StartsWith("Debug mode is enabled, log file: " + logdir + "/shiftpost.log , log row size: 100\n"));
  struct stat st;
  ASSERT_EQ(stat(logdir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u & ~022u);
  ASSERT_EQ(stat((logdir + "/shiftpost.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST_F(BinaryTest, RowSizeRuleShowsInDebugLine) {
  struct Case {
    std::string given;
    std::string applied;
  };
  // 50 and 999999 are kept as given, while 1000000, 0 and -5 each fall back to 100.
  const Case cases[] = {{"50", "50"}, {"999999", "999999"}, {"1000000", "100"}, {"0", "100"}, {"-5", "100"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    Outcome r = RunShiftpost({"--debug", "--debug-log-path=" + dir_, "--log-row-size=" + c.given, "pipe-stdin",
                              "--stage=s", "--status=b", "--uuid=u"});
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.out, HasSubstr(", log row size: " + c.applied + "\n"));
  }
}

// The command still runs without its debug log (the pipeline test in the
// end-to-end suite shows its work); the status says the log is missing.
TEST_F(BinaryTest, UnopenableLogExitsOne) {
  std::string file = dir_ + "/plainfile";
  std::ofstream(file) << "x";
  Outcome r =
      RunShiftpost({"--debug", "--debug-log-path=" + file, "pipe-stdin", "--stage=s", "--status=b", "--uuid=u"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Debug mode is enabled, log file: " + file +
                       "/shiftpost.log , log row size: 100\n"
                       "Error creating log file: open " +
                       file + "/shiftpost.log: Not a directory\n");
  // Both the notice and the failure go to standard output, never to standard error.
  EXPECT_EQ(r.err, "");
}

TEST_F(BinaryTest, ClosedStandardOutputDoesNotEndTheRun) {
  // Every push fails here (no agent) and prints a line on standard output,
  // whose reader is gone; the run must still read all of its input and end
  // normally.
  std::string cmd = "seq 300000 | " SHIFTPOST_BINARY_DIR
                    "/shiftpost --log-row-size=1000 pipe-stdin "
                    "--stage=s --status=b --uuid=u 2>/dev/null | true; echo \"${PIPESTATUS[1]}\"";
  FILE* p = popen(("bash -c '" + cmd + "'").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[64] = {0};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  // "0" means a normal exit; death by SIGPIPE would print 141.
  EXPECT_STREQ(buf, "0\n");
}

TEST_F(BinaryTest, LogPathWithoutDebugHasNoEffect) {
  std::string logdir = dir_ + "/never";
  Outcome r = RunShiftpost({"--debug-log-path=" + logdir, "push-dir", "--dirpath=", "--uuid=u"});
  EXPECT_EQ(r.status, 0);
  EXPECT_THAT(r.out, ::testing::Not(HasSubstr("Debug mode")));
  // access fails, so without --debug the directory was never created.
  EXPECT_NE(access(logdir.c_str(), F_OK), 0);
}

}  // namespace
