// The progress line's text and how it is redrawn: in place, a few times a
// second, the first and last states always, the line ended once.
#include "logship/upload_progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>

#include <algorithm>

namespace shiftpost::logship {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// In the second case, 1 MiB in 2 s is 512 KiB/s, and the remaining 2 MiB at that rate is "0:04".
// In the fourth, a zero total reads as 100%. In the last, 5 GiB in 3600 s is about 1.4 MiB/s, and
// the 5 GiB left takes "1:00:00".
TEST(UploadProgressTest, UploadLineText) {
  struct Case {
    int64_t sent, total;
    double seconds;
    std::string want;
  } cases[] = {
      {0, 3 << 20, 0, "f.log  0 B of 3.0 MiB    0%  --/s  --:-- left"},
      {1 << 20, 3 << 20, 2, "f.log  1.0 MiB of 3.0 MiB   33%  512.0 KiB/s  0:04 left"},
      {3 << 20, 3 << 20, 6, "f.log  3.0 MiB of 3.0 MiB  100%  512.0 KiB/s  done in 0:06"},
      {0, 0, 1, "f.log  0 B of 0 B  100%  --/s  --:-- left"},
      {int64_t{5} << 30, int64_t{10} << 30, 3600, "f.log  5.0 GiB of 10.0 GiB   50%  1.4 MiB/s  1:00:00 left"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(TerminalProgress::UploadLine("f.log", c.sent, c.total, c.seconds), c.want);
  }
  // A long path keeps its end.
  std::string name(60, 'd');
  // The 66-character path is cut to "..." plus its last 29 characters, 32 columns, followed by the
  // two-space separator.
  EXPECT_EQ(TerminalProgress::UploadLine(name + "/x.log", 0, 1, 0).substr(0, 34),
            "..." + std::string(23, 'd') + "/x.log  ");
}

TEST(UploadProgressTest, ZipLineText) {
  // The rate comes from bytes read: 3 MiB in 2 s is 1.5 MiB/s.
  EXPECT_EQ(TerminalProgress::ZipLine("a.zip", ZipProgress{12, 3 << 20, 1 << 20}, 2),
            "zipping a.zip  12 entries  3.0 MiB read  1.0 MiB written  1.5 MiB/s");
}

class Screen {
 public:
  // open_memstream gives a growing in-memory FILE, so the drawn bytes can be read back.
  Screen() : out_(open_memstream(&buf_, &size_)) {}
  ~Screen() {
    // fclose runs before free because the stream owns and updates buf_ until it is closed.
    std::fclose(out_);
    std::free(buf_);
  }
  FILE* out() { return out_; }
  std::string Text() {
    // buf_ and size_ are only brought up to date by a flush.
    std::fflush(out_);
    return std::string(buf_, size_);
  }

 private:
  char* buf_ = nullptr;
  size_t size_ = 0;
  FILE* out_;
};

// Every event reports a total of 100 bytes.
kob::ProgressEvent Event(kob::ProgressEventType type, int64_t consumed) {
  return kob::newProgressEvent(type, 0, consumed, 100);
}

TEST(UploadProgressTest, RedrawsInPlaceAFewTimesASecondAndEndsTheLineOnce) {
  Screen screen;
  double now = 0;
  {
    // The injected clock lets the test decide how much time passes between redraws.
    TerminalProgress p(screen.out(), "f", [&] { return now; });
    p.ProgressChangedCallback(Event(kob::ProgressBegin, 0));
    now = 0.05;
    p.ProgressChangedCallback(Event(kob::ProgressAdvance, 10));  // too soon: not drawn
    now = 0.5;
    p.ProgressChangedCallback(Event(kob::ProgressAdvance, 50));
    now = 0.55;
    // 0.05 s after the last draw would be too soon, but a complete transfer is drawn anyway.
    p.ProgressChangedCallback(Event(kob::ProgressAdvance, 100));  // the end is always drawn
    p.ProgressChangedCallback(Event(kob::ProgressFinish, 100));
  }  // nothing more when it goes away
  std::string text = screen.Text();
  // Four in-place redraws (begin, 50%, 100% and finish) and a single line end.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\r'), 4);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
  EXPECT_THAT(text, Not(HasSubstr(" 10%")));
  EXPECT_THAT(text, HasSubstr(" 50%"));
  // 100 B over 0.55 s is about 182 B/s. "\x1b[K" erases what a longer earlier state left to the
  // right.
  EXPECT_TRUE(text.ends_with("100%  182 B/s  done in 0:01\x1b[K\n")) << text;
  EXPECT_THAT(text, HasSubstr("\x1b[K"));
}

TEST(UploadProgressTest, AFailureOrAnEarlyEndStillEndsTheLine) {
  Screen failed, dropped;
  double now = 0;
  {
    TerminalProgress p(failed.out(), "f", [&] { return now; });
    p.ProgressChangedCallback(Event(kob::ProgressBegin, 0));
    // A failure is drawn as "failed" and still ends the line.
    p.ProgressChangedCallback(Event(kob::ProgressFail, 40));
  }
  EXPECT_TRUE(failed.Text().ends_with("failed\x1b[K\n")) << failed.Text();
  {
    TerminalProgress p(dropped.out(), "a.zip", [&] { return now; });
    p.Zipped(ZipProgress{1, 0, 0});
    // At the same clock value the second count is dropped. The destructor still ends the line that
    // the first count drew.
    p.Zipped(ZipProgress{2, 0, 0});  // too soon
  }
  std::string text = dropped.Text();
  EXPECT_THAT(text, HasSubstr("1 entries"));
  EXPECT_THAT(text, Not(HasSubstr("2 entries")));
  EXPECT_TRUE(text.ends_with("\n"));
}

TEST(UploadProgressTest, NothingForStderrThatIsNotATerminal) {
  // Test runs have standard error on a pipe or a file.
  if (isatty(STDERR_FILENO) == 1) GTEST_SKIP() << "standard error is a terminal";
  // A null result means no progress output at all.
  EXPECT_EQ(TerminalProgress::ForStderr("f"), nullptr);
}

}  // namespace
}  // namespace shiftpost::logship
