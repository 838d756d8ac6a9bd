// The object operations of a store client: the handle through which
// callers store objects. Its operations live with the upload engine; the
// handle itself only knows its client.
//
// Thread-safety: as the client (read-only after construction).
#ifndef SHIFTPOST_KOB_OBJECT_SERVICE_H_
#define SHIFTPOST_KOB_OBJECT_SERVICE_H_

#include "kob/service.h"

namespace shiftpost::kob {

class ObjectService : public service {
 public:
  explicit ObjectService(Client* c) { client = c; }
};

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_OBJECT_SERVICE_H_
