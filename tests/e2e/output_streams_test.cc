// The program's own standard streams through the built binary: progress
// lines leave as they are printed, a closed stream is never reused for
// something else, a reader that stops reading never holds up the host agent,
// and output that cannot be written never ends the run.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testutil.h"

namespace shiftpost::e2e {
namespace {

std::string Lines(int n) {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

std::vector<std::string> PipeArgs(const std::string& uuid) {
  return {ShiftpostBinary(), "--log-row-size", "1", "pipe-stdin", "--stage", "s", "--status", "t", "--uuid", uuid};
}

// `argv` run by a shell with `redirect` applied to it, e.g. ">&-".
std::vector<std::string> Shell(const std::string& redirect, const std::vector<std::string>& argv,
                               const std::string& after = "") {
  std::vector<std::string> out = {"bash", "-c", "\"$@\" " + redirect + after, "bash"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

class OutputStreamsTest : public ::testing::Test {
 protected:
  std::vector<json> Entries(const std::string& uuid) { return EntriesFor(box_.Records(), uuid); }

  Sandbox box_;
};

// A line on standard output is in the pipe as soon as it is printed, while
// the run is still going.
TEST_F(OutputStreamsTest, ProgressLinesLeaveWhileTheRunGoesOn) {
  box_.StartAgent();
  auto run = box_.Start(PipeArgs("live"));
  ASSERT_TRUE(run->Write("a\n"));
  ASSERT_TRUE(WaitUntil([&] { return run->Out().find("push data success\n") != std::string::npos; }))
      << "nothing arrived before the end of the input: " << run->Out();
  EXPECT_THAT(run->Out(), ::testing::StartsWith("push data succeed, used_size="));
  EXPECT_TRUE(run->Running());
  EXPECT_EQ(run->Wait().status, 0);
}

// Standard output and standard error into one pipe: every line comes in
// the order it was printed, and "run err" comes after the lines before it.
TEST_F(OutputStreamsTest, BothStreamsKeepTheirOrder) {
  const std::string batch =
      "Failed to get semaphore\n"
      "Failed to get ipc sem id 0\n"
      "push data failed, return = -102\n"
      "push log error:failed to push: -1\n\n";
  Outcome piped = box_.Run(Shell("2>&1", PipeArgs("order")), "a\nb\n");
  EXPECT_EQ(piped.status, 0);
  EXPECT_EQ(piped.out, batch + batch);

  const std::string path = box_.Path("one.txt");
  WriteFile(path, "x");
  Outcome failed =
      box_.Run(Shell("2>&1", {ShiftpostBinary(), "push-file", "--filepath", path, "--stage", "s", "--uuid", "u"}));
  EXPECT_EQ(failed.status, 0);
  EXPECT_EQ(failed.out,
            "Failed to get semaphore\n"
            "Failed to get ipc sem id 0\n"
            "push data failed, return = -102\n"
            "run err: failed to push: -1\n\n");
}

// Started with standard streams closed, the run ships everything intact:
// nothing it prints lands in the agent's region.
TEST_F(OutputStreamsTest, ClosedStandardStreamsAreNotReused) {
  const std::string input = Lines(2000);
  const char* redirects[] = {">&-", "2>&-", ">&- 2>&-"};
  box_.StartAgent();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(redirects[i]);
    const std::string uuid = "closed-" + std::to_string(i);
    Outcome run = box_.Run(Shell(redirects[i], PipeArgs(uuid)), input);
    EXPECT_EQ(run.status, 0);
  }
  box_.StopAgent();
  for (const json& r : box_.Records()) EXPECT_FALSE(r.contains("error")) << r.dump();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(redirects[i]);
    std::vector<json> entries = Entries("closed-" + std::to_string(i));
    EXPECT_EQ(entries.size(), 2000u);
    EXPECT_EQ(JoinedValues(entries), input);
  }
}

// Output that cannot be written (a reader gone, a full device) is dropped:
// the run reads its whole input, ships it and ends normally, so the
// upstream program never dies of a broken pipe.
TEST_F(OutputStreamsTest, FailedOutputNeverEndsTheRun) {
  struct Case {
    const char* uuid;
    std::string redirect;
    bool agent;
  };
  const Case cases[] = {
      {"out-reader-gone", "| true", true},
      {"out-full", ">/dev/full", true},
      {"err-reader-gone", "2>&1 >/dev/null | true", false},
      {"err-full", "2>/dev/full", false},
      {"both-full", ">/dev/full 2>/dev/full", false},
  };
  const std::string input = Lines(3000);
  box_.StartAgent();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    std::vector<std::string> args = PipeArgs(c.uuid);
    // The upstream program writes everything and reports how it ended.
    std::string upstream =
        "{ cat; echo \" upstream=$?\" >&3; } 3>&2 | \"$@\" " + c.redirect + "; echo \" status=${PIPESTATUS[1]}\" >&2";
    std::vector<std::string> argv = {"bash", "-c", upstream, "bash"};
    if (c.agent) {
      argv.insert(argv.end(), args.begin(), args.end());
    } else {
      // No agent objects under this name: every push fails and is reported.
      argv.insert(argv.end(),
                  {"unshare", "-m", "--", "bash", "-c", "mount -t tmpfs none /dev/shm && exec \"$@\"", "inner"});
      argv.insert(argv.end(), args.begin(), args.end());
    }
    Outcome run = box_.Run(argv, input);
    EXPECT_THAT(run.err, HasSubstr(" upstream=0\n"));
    EXPECT_THAT(run.err, HasSubstr(" status=0\n")) << run.err;
  }
  box_.StopAgent();
  for (const Case& c : cases) {
    if (!c.agent) continue;
    SCOPED_TRACE(c.uuid);
    EXPECT_EQ(JoinedValues(Entries(c.uuid)), input);
  }
}

// A reader that stops reading blocks the program in a write; it must not
// block while holding the agent's semaphore, or the agent and every other
// writer on the host would wait with it.
TEST_F(OutputStreamsTest, AStalledReaderDoesNotHoldTheAgent) {
  box_.StartAgent();
  const std::string reader_pid = box_.Path("reader.pid");
  // One push prints about 90 bytes: 3000 pushes fill the pipe many times.
  const std::string input = Lines(3000);
  auto stuck = box_.Start(Shell(
      "| sh -c 'echo $$ > " + reader_pid + ".new && mv " + reader_pid + ".new " + reader_pid + " && exec sleep 100000'",
      PipeArgs("stuck"), "; echo \" status=${PIPESTATUS[0]}\" >&2"));
  ASSERT_TRUE(stuck->Write(input));
  stuck->CloseStdin();
  // Wait until its pushes have stopped coming: it is blocked on its output.
  size_t seen = 0;
  ASSERT_TRUE(WaitUntil([&] {
    size_t now = Entries("stuck").size();
    bool still = now == seen && now > 0;
    seen = now;
    if (!still) std::this_thread::sleep_for(std::chrono::seconds(1));
    return still;
  }));
  ASSERT_LT(seen, 3000u) << "the pipe never filled";

  // Another writer gets through and the agent keeps draining.
  Outcome other = box_.Run(PipeArgs("other"), "free\n");
  EXPECT_EQ(other.status, 0);
  EXPECT_TRUE(WaitUntil([&] { return JoinedValues(Entries("other")) == "free\n"; }));

  // Once the reader goes away, the stuck run finishes its input.
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(reader_pid); }));
  kill(std::stoi(ReadFile(reader_pid)), SIGKILL);
  Outcome end = stuck->Wait();
  EXPECT_THAT(end.err, HasSubstr(" status=0\n"));
  EXPECT_TRUE(WaitUntil([&] { return JoinedValues(Entries("stuck")) == input; }));
}

}  // namespace
}  // namespace shiftpost::e2e
