// The host's identity: its network address (cached for 30 days in a file
// shared with the host agent) and the firmware's product serial number.
// Never fails: what cannot be found comes back empty.
#ifndef SHIFTPOST_AGENT_IDENTITY_H_
#define SHIFTPOST_AGENT_IDENTITY_H_

#include <string>

#include "common/error.h"

namespace shiftpost {

struct IpAndUUID {
  std::string ip;
  std::string uuid;
  Error err;  // always empty
};

// Address and serial number of this host, from the fixed system paths.
IpAndUUID getIpAndUUID();

}  // namespace shiftpost

#endif  // SHIFTPOST_AGENT_IDENTITY_H_
