// Hands log records to the host agent: wraps them in one envelope with the
// host's identity, compresses it and appends it to the agent's shared-memory
// region. Stateless; safe to call from several threads when each call passes
// its own attribute map.
#ifndef SHIFTPOST_AGENT_PUSH_H_
#define SHIFTPOST_AGENT_PUSH_H_

#include <map>
#include <string>
#include <vector>

#include "agent/logs.pb.h"
#include "agent/plugin.pb.h"

namespace shiftpost {

// Returns 0 when the record reached the region, -1 otherwise; prints
// "push data success" or "push data failed, return = <code>" on standard
// output. `attr` receives "ip" and "uuid" (replacing earlier values).
int PushLogsData(const std::string& name, const std::string& version, const std::string& secret,
                 std::map<std::string, std::string>* attr,
                 const std::vector<velt::corvane::agent::LogEntry>& entries);

}  // namespace shiftpost

#endif  // SHIFTPOST_AGENT_PUSH_H_
