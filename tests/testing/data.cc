/*
 * Helpers that build test data: seeded random bytes, names that are unique per process and per
 * call, and a tolerant Base64 decoder.
 */
#include "testing/data.h"

#include <unistd.h>

#include <atomic>
#include <random>

namespace shiftpost::testing {

// Each 32-bit draw fills four bytes, low byte first. The last draw is cut short, so a size of 6
// uses two draws and only two bytes of the second.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(size, '\0');
  for (size_t i = 0; i < size; i += 4) {
    uint32_t v = gen();
    for (size_t j = 0; j < 4 && i + j < size; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

std::string UniqueName(const std::string& what) {
  static std::atomic<int> counter{0};
  // The pid keeps names apart between processes, and the atomic counter keeps them apart between
  // calls, including calls from several threads.
  return "shiftpost-test-" + what + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

// Each valid character adds 6 bits, and a byte is emitted once 8 or more bits are held. Four
// characters give 24 bits, which is three bytes. Leftover bits fewer than 8 are dropped, so
// padding is never needed.
std::string Base64Decode(const std::string& in) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = val(c);
    if (v < 0) continue;
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace shiftpost::testing
