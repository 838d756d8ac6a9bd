// Text forms that several messages of this program share: a string in double
// quotes with escapes (the "%q" of the messages), and a byte list printed as
// its decimal values in brackets ("%v" of raw bytes).
#ifndef SHIFTPOST_COMMON_QUOTE_H_
#define SHIFTPOST_COMMON_QUOTE_H_

#include <string>
#include <string_view>

namespace shiftpost {

// `s` in double quotes; quotes and backslashes escaped, control bytes as
// \a \b \f \n \r \t \v or \xNN, invalid UTF-8 bytes as \xNN, other
// non-printable code points as \uNNNN or \UNNNNNNNN, printable UTF-8 kept.
std::string Quote(std::string_view s);

// "[" + the byte values in decimal separated by blanks + "]".
std::string ByteList(std::string_view bytes);

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_QUOTE_H_
