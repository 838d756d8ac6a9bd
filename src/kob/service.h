// The service handles of a store client. Every handle is a view of the one
// client it belongs to; the object operations (put, multipart uploads,
// upload orchestration) are methods of ObjectService, declared with the
// upload engine. The other handles have no operations in this program.
//
// Handles are plain back-references, valid while their client lives, and as
// safe for concurrent use as the client itself.
#ifndef SHIFTPOST_KOB_SERVICE_H_
#define SHIFTPOST_KOB_SERVICE_H_

namespace shiftpost::kob {

class Client;

struct service {
  Client* client = nullptr;
};

using ServiceService = service;
using BucketService = service;
using BatchService = service;
using CIService = service;

}  // namespace shiftpost::kob

#endif  // SHIFTPOST_KOB_SERVICE_H_
