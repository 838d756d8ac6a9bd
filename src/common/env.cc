/*
 * Each call of the returned lookup reads getenv afresh and copies the value into a string.
 */
#include "common/env.h"

#include <cstdlib>

namespace shiftpost {

EnvLookup ProcessEnv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

}  // namespace shiftpost
