/*
 * Draws one live progress line on a terminal stream for zipping and uploading, rewriting it in
 * place. ForTerminal hands out a drawer only when the stream is a terminal, so callers get null
 * and skip progress otherwise. Upload events and zip updates are formatted by UploadLine or
 * ZipLine, then Draw limits redraws to five a second under a mutex unless forced. A last draw ends
 * the line, and End or the destructor ends any line left open.
 */
#include "logship/upload_progress.h"

#include <fmt/format.h>
#include <unistd.h>

#include <chrono>

namespace shiftpost::logship {

namespace {

// A terminal redrawn more often than this only flickers.
constexpr double kRedrawInterval = 0.2;
// Longer names keep their end, where the file name is.
constexpr size_t kNameWidth = 32;

// Divides by 1024 until below it or at TiB: 1536 gives "1.5 KiB", 500 gives "500 B", and anything
// past TiB stays in TiB.
std::string Bytes(double n) {
  static const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (n >= 1024 && unit < 4) {
    n /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} B", n) : fmt::format("{:.1f} {}", n, kUnits[unit]);
}

// Rounds to whole seconds; 75.4 gives "1:15", and 3725 gives "1:02:05" once an hour is reached.
std::string Duration(double seconds) {
  auto s = static_cast<int64_t>(seconds + 0.5);
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

// A 40-character name keeps its last 29 characters behind "...", making exactly 32.
std::string ShortName(const std::string& name) {
  if (name.size() <= kNameWidth) return name;
  return "..." + name.substr(name.size() - (kNameWidth - 3));
}

double MonotonicSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

TerminalProgress::TerminalProgress(FILE* out, std::string name, Clock now)
    : out_(out), name_(std::move(name)), now_(std::move(now)), start_(now_()) {}

TerminalProgress::~TerminalProgress() { End(); }

std::shared_ptr<TerminalProgress> TerminalProgress::ForStderr(const std::string& name) {
  return ForTerminal(stderr, name);
}

std::shared_ptr<TerminalProgress> TerminalProgress::ForTerminal(FILE* err, const std::string& name) {
  int fd = fileno(err);
  if (fd < 0 || isatty(fd) != 1) return nullptr;
  return std::make_shared<TerminalProgress>(err, name, MonotonicSeconds);
}

// Percent uses integer division, and an empty total counts as 100%. For example, 1536 of 3072
// bytes after 2 s gives 50%, 768 B/s, and "0:02 left".
std::string TerminalProgress::UploadLine(const std::string& name, int64_t sent, int64_t total, double seconds) {
  std::string line =
      fmt::format("{}  {} of {}", ShortName(name), Bytes(static_cast<double>(sent)), Bytes(static_cast<double>(total)));
  int percent = total > 0 ? static_cast<int>(sent * 100 / total) : 100;
  line += fmt::format("  {:3}%", percent);
  if (seconds <= 0 || sent <= 0) return line + "  --/s  --:-- left";
  double rate = static_cast<double>(sent) / seconds;
  line += fmt::format("  {}/s", Bytes(rate));
  if (sent >= total) return line + fmt::format("  done in {}", Duration(seconds));
  return line + fmt::format("  {} left", Duration(static_cast<double>(total - sent) / rate));
}

std::string TerminalProgress::ZipLine(const std::string& name, const ZipProgress& p, double seconds) {
  std::string line = fmt::format("zipping {}  {} entries  {} read  {} written", ShortName(name), p.entries,
                                 Bytes(static_cast<double>(p.bytes_in)), Bytes(static_cast<double>(p.bytes_out)));
  if (seconds > 0) line += fmt::format("  {}/s", Bytes(static_cast<double>(p.bytes_in) / seconds));
  return line;
}

void TerminalProgress::ProgressChangedCallback(const kob::ProgressEvent& event) {
  double elapsed = now_() - start_;
  std::string line = UploadLine(name_, event.ConsumedBytes, event.TotalBytes, elapsed);
  switch (event.EventType) {
    case kob::ProgressBegin: Draw(line, true, false); break;
    // Reaching the total forces the draw, so the full count is shown even inside the redraw
    // interval.
    case kob::ProgressAdvance: Draw(line, event.ConsumedBytes >= event.TotalBytes, false); break;
    case kob::ProgressFinish: Draw(line, true, true); break;
    case kob::ProgressFail: Draw(line + "  failed", true, true); break;
  }
}

void TerminalProgress::Zipped(const ZipProgress& progress, bool last) {
  Draw(ZipLine(name_, progress, now_() - start_), last, last);
}

void TerminalProgress::End() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!open_) return;
  std::fputs("\n", out_);
  std::fflush(out_);
  open_ = false;
}

void TerminalProgress::Draw(const std::string& text, bool force, bool last) {
  std::lock_guard<std::mutex> lock(mu_);
  double now = now_();
  // Skipped only when unforced, a line is already open, and under 0.2 s has passed since the last
  // draw.
  if (!force && open_ && now - last_draw_ < kRedrawInterval) return;
  last_draw_ = now;
  // Back to the line's start, the new text, and the rest of the old cleared.
  std::fprintf(out_, "\r%s\x1b[K%s", text.c_str(), last ? "\n" : "");
  std::fflush(out_);
  // A last draw already wrote "\n", so End then has nothing to add.
  open_ = !last;
}

}  // namespace shiftpost::logship
