// UTF-8 checks. File names and option values can be any bytes, while
// proto3 string fields of the agent channel must hold valid UTF-8 (or the
// receiver rejects the whole message) and zip readers decode a name as
// UTF-8 only when its entry says so. Pure functions; thread-safe.
#ifndef SHIFTPOST_COMMON_UTF8_H_
#define SHIFTPOST_COMMON_UTF8_H_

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

#endif  // SHIFTPOST_COMMON_UTF8_H_
