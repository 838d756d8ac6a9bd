// One "hint:" line after "run err: ..." for the failures a person at a
// terminal can fix at once: a signature the store refused (the secret key),
// a certificate that is not trusted (a CA bundle), a refused connection
// (the endpoint). Only when standard error is a terminal: callers that read
// standard error see the specified lines and nothing more.
#ifndef SHIFTPOST_CLI_HINTS_H_
#define SHIFTPOST_CLI_HINTS_H_

#include <cstdio>
#include <string>

#include "common/error.h"

namespace shiftpost::cli {

// The hint for `err` without the "hint: " prefix; empty when none applies.
std::string HintFor(const Error& err);

// Prints "hint: <text>" on `out` when `out` is a terminal and a hint applies.
void PrintHint(const Error& err, FILE* out);

}  // namespace shiftpost::cli

#endif  // SHIFTPOST_CLI_HINTS_H_
