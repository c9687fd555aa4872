#pragma once
// Reports as the bed's control port writes them: two lower-case hex digits a byte. Shared by the
// bed (Linux) and the test that drives it (Windows).
#include <cstdint>
#include <string>
#include <vector>

namespace orbitrack::testing {

inline std::string hexOf(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::uint8_t b : bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return text;
}

}  // namespace orbitrack::testing
