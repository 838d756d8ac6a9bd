// The environment as a seam: code that reads environment variables takes an
// EnvLookup, so the program passes the process environment and tests pass
// a table of their own instead of changing the real one.
//
// The lookup ProcessEnv() gives reads the environment on every call; like
// getenv it must not race with a change of the environment in another
// thread.
#ifndef SHIFTPOST_COMMON_ENV_H_
#define SHIFTPOST_COMMON_ENV_H_

#include <functional>
#include <optional>
#include <string>

namespace shiftpost {

// Looks up one environment variable; nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment.
EnvLookup ProcessEnv();

}  // namespace shiftpost

#endif  // SHIFTPOST_COMMON_ENV_H_
