// Hands log records to the host agent: wraps them in one envelope with the
// host's identity, compresses it and appends it to the agent's shared-memory
// region. Called by the log record builder and the whole-file push.
// Stateless; safe to call from several threads when each call passes its
// own attribute map.
#ifndef SHIFTPOST_AGENT_PUSH_H_
#define SHIFTPOST_AGENT_PUSH_H_

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agent/identity.h"
#include "agent/ipc/vardin_ipc.h"
#include "agent/logs.pb.h"
#include "agent/plugin.pb.h"
#include "common/error.h"
#include "common/print.h"

namespace shiftpost::agent {

// Where a push goes, where the identity comes from and where its lines are
// printed; the defaults are the host agent's objects, the system's files and
// the process's streams.
struct VardinTarget {
  std::string sem_name = kVardinSemName;
  std::string shm_name = kVardinShmName;
  IdentityPaths identity;
  FullRegionWait full_wait;
  OutputStreams output;
};

// Returns 0 when the record reached the region, -1 otherwise; prints
// "push data success" or "push data failed, return = <code>" on standard
// output (`target.output.out`), after the region writer's own lines. `attr` receives "ip" and "uuid" (replacing earlier
// values).
int PushLogsData(const std::string& name, const std::string& version, const std::string& secret,
                 std::map<std::string, std::string>* attr, const std::vector<velt::corvane::agent::LogEntry>& entries);
int PushLogsData(const VardinTarget& target, const std::string& name, const std::string& version,
                 const std::string& secret, std::map<std::string, std::string>* attr,
                 const std::vector<velt::corvane::agent::LogEntry>& entries);

// PushLogsData returning the region writer's own code (0, kPushTooLarge,
// kPushRegionFull, ...) instead of -1, for a caller that acts on the reason:
// a record refused as too large can still be sent in smaller parts. Prints
// the same lines.
int32_t PushLogsDataCode(const VardinTarget& target, const std::string& name, const std::string& version,
                         const std::string& secret, std::map<std::string, std::string>* attr,
                         const std::vector<velt::corvane::agent::LogEntry>& entries);

// Serialises and compresses `data` and appends it to the region: 0 or -1,
// with the line above. A region that is full is waited for a short while
// (`target.full_wait`, see PushVardinDataWaiting).
int pushToVardin(const velt::corvane::agent::PluginData& data);
int pushToVardin(const VardinTarget& target, const velt::corvane::agent::PluginData& data);

// One complete zlib stream (level 6, no dictionary, so it starts 0x78 0x9C).
// The error is always empty.
Result<std::string> zlibCompress(std::string_view raw);

// The proto3 encoding of a record, with invalid UTF-8 in its string fields
// replaced so the receiver accepts it; map entries in key order.
std::string SerializeEntry(const velt::corvane::agent::LogEntry& entry);

}  // namespace shiftpost::agent

#endif  // SHIFTPOST_AGENT_PUSH_H_
