/*
 * Builds the one-line text form of a LogEntry without a protobuf text printer. EntryText appends
 * the set scalar fields, then one block per tag sorted by key, then the value. AppendStringField
 * writes each "name: value " pair and hands the value to AppendQuoted for quoting and escaping.
 */
#include "agent/entry_text.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace shiftpost::agent {

namespace {

// Double-quoted, every byte outside printable ASCII as three octal digits.
void AppendQuoted(std::string* out, std::string_view bytes) {
  out->push_back('"');
  for (unsigned char c : bytes) {
    switch (c) {
      case '\n': out->append("\\n"); break;
      case '\r': out->append("\\r"); break;
      case '\t': out->append("\\t"); break;
      case '"': out->append("\\\""); break;
      case '\'': out->append("\\'"); break;
      case '\\': out->append("\\\\"); break;
      default:
        // Bytes 0x20 to 0x7e pass through unchanged. Other control bytes, DEL (0x7f) and every
        // byte from 0x80 up are written as octal.
        if (c < 0x20 || c >= 0x7f) {
          // Three octal digits taken from the top two, middle three and low three bits: byte 0xE9
          // (233) gives 233>>6=3, (233>>3)&7=5 and 233&7=1, so "\351".
          char oct[4] = {'\\', static_cast<char>('0' + (c >> 6)), static_cast<char>('0' + ((c >> 3) & 7)),
                         static_cast<char>('0' + (c & 7))};
          out->append(oct, sizeof oct);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
  }
  out->push_back('"');
}

void AppendStringField(std::string* out, std::string_view name, std::string_view value) {
  out->append(name);
  out->append(": ");
  AppendQuoted(out, value);
  out->push_back(' ');
}

}  // namespace

std::string EntryText(const velt::corvane::agent::LogEntry& entry) {
  std::string out;
  // Zero counts as unset and is left out, like an empty name or value below.
  if (entry.ts_ns() != 0) fmt::format_to(std::back_inserter(out), "ts_ns: {} ", entry.ts_ns());
  if (entry.seq() != 0) fmt::format_to(std::back_inserter(out), "seq: {} ", entry.seq());
  if (!entry.name().empty()) AppendStringField(&out, "name", entry.name());
  // Map order is unspecified in memory; the text lists entries by key so
  // two runs that send the same record log the same line.
  std::vector<std::pair<std::string_view, std::string_view>> tags(entry.tags().begin(), entry.tags().end());
  // Pairs compare by key first, and map keys are distinct, so the order depends on keys alone. The
  // views point into the entry's map, so they are only valid while `entry` is.
  std::sort(tags.begin(), tags.end());
  for (const auto& [key, value] : tags) {
    out.append("tags { ");
    AppendStringField(&out, "key", key);
    AppendStringField(&out, "value", value);
    out.append("} ");
  }
  if (!entry.value().empty()) AppendStringField(&out, "value", entry.value());
  return out;
}

}  // namespace shiftpost::agent
