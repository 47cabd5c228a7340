#pragma once
// Test file contents: `size` pseudo-random bytes, the same for the same seed.

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>

namespace tidewell::test {

inline std::string seeded_bytes(std::size_t size, uint64_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (auto& c : bytes) c = static_cast<char>(random() & 0xff);
  return bytes;
}

}  // namespace tidewell::test
