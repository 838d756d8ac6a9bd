// Test data: reproducible pseudo-random bytes, names no other test or
// process uses, and the Base64 decoding the simulator's records need.
#ifndef SHIFTPOST_TESTS_TESTING_DATA_H_
#define SHIFTPOST_TESTS_TESTING_DATA_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace shiftpost::testing {

// `size` pseudo-random bytes, the same for the same `seed`.
std::string RandomBytes(size_t size, uint32_t seed);

// "shiftpost-test-<what>-<pid>-<counter>": unique among the tests of every
// running test binary (for semaphore, region and file names).
std::string UniqueName(const std::string& what);

// The bytes of standard Base64 `in`; characters outside the alphabet
// (padding, line breaks) are skipped.
std::string Base64Decode(const std::string& in);

}  // namespace shiftpost::testing

#endif  // SHIFTPOST_TESTS_TESTING_DATA_H_
