// Small text helpers shared by the subsystems: ASCII case folding and
// trimming. They work on bytes, not on characters: only the ASCII letters
// change case, and only the ASCII white space named below is trimmed, so
// UTF-8 text passes through unchanged. Pure functions, safe anywhere.
#ifndef SHIFTPOST_COMMON_STRINGS_H_
#define SHIFTPOST_COMMON_STRINGS_H_

#include <string>
#include <string_view>

namespace shiftpost {

// `s` with the ASCII letters A-Z in lower case.
std::string Lower(std::string_view s);

// `s` without leading and trailing blanks and line ends (" \t\r\n"), the
// white space of protocol lines and values.
std::string_view Trim(std::string_view s);

// `s` without leading and trailing white space in the sense of C's isspace
// (" \t\n\v\f\r"), as text read from a system file may carry.
std::string_view TrimSpace(std::string_view s);

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_STRINGS_H_
