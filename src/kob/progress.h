// Progress events of uploads: what a caller's listener hears while a body
// is read (single put, one part) and while a multipart upload collects its
// parts.
//
// The put path (object_put.h) and the upload engine (upload.h) raise
// events; callers supply a ProgressListener through their options. Events
// are delivered only when a listener is set. A listener shared by requests
// that run at the same time is called from several tasks at once and must
// guard its own state.
#ifndef SHIFTPOST_KOB_PROGRESS_H_
#define SHIFTPOST_KOB_PROGRESS_H_

#include <cstdint>
#include <memory>

#include "common/error.h"

namespace shiftpost::kob {

enum ProgressEventType : int {
  ProgressBegin = 0,
  ProgressAdvance = 1,
  ProgressFinish = 2,
  ProgressFail = 3,
};

struct ProgressEvent {
  ProgressEventType EventType = ProgressBegin;
  // Bytes moved by the step that caused the event.
  int64_t RWBytes = 0;
  // Bytes moved so far.
  int64_t ConsumedBytes = 0;
  // Expected total.
  int64_t TotalBytes = 0;
  // Set only for ProgressFail.
  Error Err;
};

class ProgressListener {
 public:
  virtual ~ProgressListener() = default;
  virtual void ProgressChangedCallback(const ProgressEvent& event) = 0;
};

ProgressEvent newProgressEvent(ProgressEventType type, int64_t rw_bytes, int64_t consumed, int64_t total,
                               Error err = Error());

// Delivers `event` to `listener` when there is one.
void progressCallback(ProgressListener* listener, const ProgressEvent& event);

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_PROGRESS_H_
