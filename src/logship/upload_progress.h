// The live progress line of the upload commands on a terminal: push-dir's
// zip stage (entries and bytes) and each upload (name, bytes sent of the
// total, percent, rate, time left), one line per stage, redrawn in place.
//
// Only for an operator watching: the commands make one only when standard
// error is a terminal (ForStderr), so what callers read on standard output
// and standard error stays as it is. Redraws are limited to a few a second;
// the first and the last state are always drawn, and the line is ended
// with a newline when its stage ends.
//
// A TerminalProgress serves one stage (one zip, or one upload) and is safe
// to call from several threads at once: the upload engine may deliver
// events from its tasks.
#ifndef SHIFTPOST_LOGSHIP_UPLOAD_PROGRESS_H_
#define SHIFTPOST_LOGSHIP_UPLOAD_PROGRESS_H_

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/zip.h"
#include "kob/progress.h"

namespace shiftpost::logship {

class TerminalProgress : public kob::ProgressListener {
 public:
  // Seconds on a monotonic clock.
  using Clock = std::function<double()>;

  // Draws on `out` for the stage called `name`; `now` is the clock the rate
  // and the redraw limit use.
  TerminalProgress(FILE* out, std::string name, Clock now);
  ~TerminalProgress() override;

  // One for standard error when it is a terminal; nullptr otherwise.
  static std::shared_ptr<TerminalProgress> ForStderr(const std::string& name);
  // One for `err` when it is a terminal; nullptr otherwise (also for a
  // stream without a descriptor).
  static std::shared_ptr<TerminalProgress> ForTerminal(FILE* err, const std::string& name);

  // Upload events.
  void ProgressChangedCallback(const kob::ProgressEvent& event) override;
  // The zip stage's state; `last` draws it whatever the redraw limit and
  // ends the line.
  void Zipped(const ZipProgress& progress, bool last = false);
  // Ends the line if it is still open (a stage that stopped early).
  void End();

  // The text of an upload line and of a zip line, without redraw controls.
  static std::string UploadLine(const std::string& name, int64_t sent, int64_t total, double seconds);
  static std::string ZipLine(const std::string& name, const ZipProgress& progress, double seconds);

 private:
  void Draw(const std::string& text, bool force, bool last);

  std::mutex mu_;
  FILE* out_;
  std::string name_;
  Clock now_;
  double start_;
  double last_draw_ = -1;
  bool open_ = false;
};

}  // namespace shiftpost::logship

#endif  // SHIFTPOST_LOGSHIP_UPLOAD_PROGRESS_H_
