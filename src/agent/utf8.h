// UTF-8 checks for the agent channel: proto3 string fields must hold valid
// UTF-8 or the receiver rejects the whole message, while file names and
// option values can be any bytes. Pure functions; thread-safe.
#ifndef SHIFTPOST_AGENT_UTF8_H_
#define SHIFTPOST_AGENT_UTF8_H_

#include <string>
#include <string_view>

namespace shiftpost {

// True when `s` is well-formed UTF-8 (no overlongs, surrogates or code
// points above U+10FFFF).
bool IsValidUtf8(std::string_view s);

// `s` with every maximal ill-formed subsequence replaced by one U+FFFD, the
// replacement practice Unicode recommends; valid text comes back unchanged.
std::string ToValidUtf8(std::string_view s);

}  // namespace shiftpost

#endif  // SHIFTPOST_AGENT_UTF8_H_
