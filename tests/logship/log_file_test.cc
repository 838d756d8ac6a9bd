/*
 * Tests the log follower in two ways. FollowStopped runs readFile on the calling thread with the
 * stop already raised, then drains its queue. The FollowLogFile fixture runs the follower on its
 * own thread, with a pipe standing in for standard input and a FakeAgent taking the pushes. Start
 * must come before EndInput: closing the pipe's write end is what ends the follower, and the join
 * makes the agent's and the output's contents final before a test reads them.
 */
#include "logship/log_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_agent.h"
#include "pipe_feed.h"
#include "test_env.h"
#include "testing/memory_stream.h"

namespace shiftpost::logship {
namespace {

using namespace std::chrono_literals;
using testing::CapturedOutput;
using testing::DebugLogCapture;
using testing::FakeAgent;
using testing::MemoryStream;
using testing::PipeFeed;
using testing::TempDir;

// Every wait is 20 ms and there is no pause on stop, so the growing-file test's 100 ms sleep
// covers several failed opens.
FollowTimings Fast() {
  FollowTimings t;
  t.open_retry = 20ms;
  t.poll = 20ms;
  t.stop_pause = 0ms;
  t.flush = 20ms;
  return t;
}

// Runs the follower alone, with the stop already raised, and returns what
// it queued; what it printed goes to `err`.
std::vector<std::string> FollowStopped(const std::string& path, std::FILE* err = stderr) {
  LineQueue queue(1000);
  std::atomic<bool> stop{true};
  // readFile returns on this thread because stop is already true, so it makes one pass over the
  // file. The queue is read only after it returns.
  readFile(stop, path, &queue, Fast(), err);
  std::vector<std::string> lines;
  // Each kItems round adds up to 1000 lines to `lines`. The 60 s deadline only bounds a drain that
  // would otherwise wait.
  while (queue.PopUntil(LineQueue::Clock::now() + 60s, 1000, &lines) == LineQueue::PopStatus::kItems) {
  }
  return lines;
}

TEST(ReadFileTest, QueuesEveryLineAsWrittenAndEndsTheLastOne) {
  TempDir dir;
  DebugLogCapture debug(dir);
  std::string path = dir.File("leapp.log");
  testing::WriteFile(path, "a\n\nb\r\nc");

  EXPECT_EQ(FollowStopped(path), (std::vector<std::string>{"a\n", "\n", "b\r\n", "c\n"}))
      << "an empty line counts, a carriage return stays, a last line gets its newline";
  // There is one "pipe exit" message per queued line, four here for "a", the empty line, "b\r" and
  // "c", between the open and done messages.
  EXPECT_EQ(debug.Messages(), (std::vector<std::string>{
                                  "read file " + path + " success",
                                  "pipe exit, read file " + path,
                                  "pipe exit, read file " + path,
                                  "pipe exit, read file " + path,
                                  "pipe exit, read file " + path,
                                  "read file done:" + path,
                              }));
}

TEST(ReadFileTest, FileThatCannotBeFollowed) {
  TempDir dir;
  std::string missing = dir.File("missing.log");
  struct Case {
    const char* name;
    std::string path;
    std::string stderr_text;
    std::string debug_first;
  };
  // clang-format off
  const Case cases[] = {
      {"missing: one try even though the stop is raised", missing,
       "Error open file: open " + missing + ": No such file or directory\n",
       "read file " + missing + " error: open " + missing + ": No such file or directory"},
      {"a directory opens but cannot be read", dir.path(),
       "Error reading file: read " + dir.path() + ": Is a directory\n",
       "read file " + dir.path() + " success"},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own capture. It is destroyed at the end of the iteration, closing the
    // debug file before the file is removed below.
    DebugLogCapture debug(dir);
    MemoryStream err;
    std::vector<std::string> lines = FollowStopped(c.path, err.get());
    EXPECT_EQ(err.Text(), c.stderr_text);
    EXPECT_TRUE(lines.empty());
    std::vector<std::string> messages = debug.Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(), c.debug_first);
    EXPECT_EQ(messages.back(), "read file done:" + c.path);
    // Removing the file keeps the next case's messages.front() from being this case's first
    // message.
    std::remove(dir.File("shiftpost.log").c_str());
  }
}

class FollowLogFileTest : public ::testing::Test {
 protected:
  void Start(const std::string& path) {
    logWorker w = NewLogWorker("leapp.log", "upgrade", "begin", "u", "", "", "");
    w.push = agent_.Func();
    w.output = output_.streams();
    // The lambda takes the worker by value, so the thread owns its copy. The run must still return
    // ok after the input ends.
    runner_ = std::thread([this, path, w] { EXPECT_TRUE(FollowLogFile(path, input_.read_fd(), w, Fast()).ok()); });
  }
  void EndInput() {
    // Closing the write end is the only signal of end of input. join() waits for the follower's
    // final flush.
    input_.CloseWrite();
    runner_.join();
  }

  TempDir dir_;
  FakeAgent agent_;
  CapturedOutput output_;
  PipeFeed input_;
  // A std::thread that is still joinable terminates the process when destroyed, so every test must
  // join it through EndInput or runner_.join().
  std::thread runner_;
};

// The whole life of a followed log: it appears late, grows while the
// writer runs, holds a line that is still being written and one of several
// megabytes, and ends when standard input closes.
TEST_F(FollowLogFileTest, FollowsAGrowingFileUntilTheInputEnds) {
  std::string path = dir_.File("leapp.log");
  Start(path);
  // Bytes on standard input are read but never shipped.
  input_.Write("upstream output is ignored\n");
  // The file does not exist yet, so each 20 ms retry prints an open error to err.
  std::this_thread::sleep_for(100ms);  // several failed opens

  testing::WriteFile(path, "one\ntwo\npart");
  // "part" has no newline yet, so it is held back until the next write completes it as "partial".
  ASSERT_TRUE(agent_.WaitForText("one\ntwo\n")) << agent_.Joined();

  // 5 << 20 is a 5,242,880-byte line, far longer than any single read.
  const std::string big(5 << 20, 'B');
  testing::WriteFile(path, "ial\n" + big + "\nno newline yet", std::ios::app);
  ASSERT_TRUE(agent_.WaitForText("one\ntwo\npartial\n" + big + "\n"));

  testing::WriteFile(path, " - done", std::ios::app);
  EndInput();
  std::string err = output_.err.Text();

  // At end of input the unterminated last line is shipped with a newline added.
  EXPECT_EQ(agent_.Joined(), "one\ntwo\npartial\n" + big + "\nno newline yet - done\n");
  const std::string open_err = "Error open file: open " + path + ": No such file or directory\n";
  ASSERT_GE(err.size(), open_err.size());
  // err must hold only whole copies of the open error, as many as there were retries, and at least
  // one.
  for (std::size_t at = 0; at < err.size(); at += open_err.size()) {
    ASSERT_EQ(err.substr(at, open_err.size()), open_err) << err;
  }
  for (const testing::Push& p : agent_.pushes()) EXPECT_EQ(p.entries[0].name(), "leapp.log");
}

TEST_F(FollowLogFileTest, EverythingWrittenBeforeTheInputEndsIsShipped) {
  std::string path = dir_.File("leapp.log");
  std::string content;
  for (int i = 0; i < 5000; ++i) content += "line " + std::to_string(i) + "\n";
  testing::WriteFile(path, content);
  // With the write end closed first, the follower sees the end at once and must still ship all
  // 5000 lines.
  input_.CloseWrite();  // the stop is raised before the follower has looked
  Start(path);
  runner_.join();
  EXPECT_EQ(agent_.Joined(), content);
}

TEST_F(FollowLogFileTest, KeepsReadingTheFileItOpened) {
  std::string path = dir_.File("leapp.log");
  // The writer keeps the original file open. After the rename the path names a different file,
  // whose "new\n" must never be shipped.
  std::ofstream writer(path, std::ios::binary);
  writer << "old 1\n" << std::flush;
  Start(path);
  ASSERT_TRUE(agent_.WaitForText("old 1\n"));

  testing::WriteFile(dir_.File("new.log"), "new\n");
  ASSERT_EQ(std::rename(dir_.File("new.log").c_str(), path.c_str()), 0);
  writer << "old 2\n" << std::flush;
  ASSERT_TRUE(agent_.WaitForText("old 1\nold 2\n"));
  EndInput();
  EXPECT_EQ(agent_.Joined(), "old 1\nold 2\n");
}

// Standard input is only watched for its end: a line of any length on it
// neither stops the follower nor ends the run.
TEST_F(FollowLogFileTest, InputContentNeverStopsTheFollower) {
  std::string path = dir_.File("leapp.log");
  testing::WriteFile(path, "kept\n");
  Start(path);
  // 70000-byte lines, the second left unterminated, must neither end the run nor print anything to
  // err.
  input_.Write(std::string(70000, 'x') + "\n" + std::string(70000, 'y'));
  ASSERT_TRUE(agent_.WaitForText("kept\n"));
  testing::WriteFile(path, "later\n", std::ios::app);
  ASSERT_TRUE(agent_.WaitForText("kept\nlater\n"));
  EndInput();
  EXPECT_EQ(output_.err.Text(), "");
  EXPECT_EQ(agent_.Joined(), "kept\nlater\n");
}

}  // namespace
}  // namespace shiftpost::logship
