// The one-line text form of a LogEntry, as the debug log records each
// record it sends ("agentPushLog: " + EntryText(entry)).
//
// The form is the Protocol Buffers text format in single-line mode: set
// fields in field-number order ("ts_ns: 12 seq: 3 name: \"x\" "), each
// followed by one space; map entries as "tags { key: \"k\" value: \"v\" } "
// in key order; string and byte values in double quotes with C escapes
// (\n \r \t \" \' \\ and three-digit octal for every other byte outside
// printable ASCII). Fields at their proto3 default are left out.
//
// The binary links the lite protobuf runtime, which has no text printer;
// this keeps the debug log's text identical to the full runtime's printer
// without carrying its descriptors and reflection.
#ifndef SHIFTPOST_AGENT_ENTRY_TEXT_H_
#define SHIFTPOST_AGENT_ENTRY_TEXT_H_

#include <string>

#include "agent/logs.pb.h"

namespace shiftpost::agent {

std::string EntryText(const velt::corvane::agent::LogEntry& entry);

}  // namespace shiftpost::agent

#endif  // SHIFTPOST_AGENT_ENTRY_TEXT_H_
