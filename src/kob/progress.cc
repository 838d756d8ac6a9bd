/*
 * Builds progress events field by field and hands them to a listener, doing nothing when no
 * listener is set.
 */
#include "kob/progress.h"

#include <utility>

namespace shiftpost::kob {

ProgressEvent newProgressEvent(ProgressEventType type, int64_t rw_bytes, int64_t consumed, int64_t total, Error err) {
  return ProgressEvent{type, rw_bytes, consumed, total, std::move(err)};
}

void progressCallback(ProgressListener* listener, const ProgressEvent& event) {
  if (listener != nullptr) listener->ProgressChangedCallback(event);
}

}  // namespace shiftpost::kob
