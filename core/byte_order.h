#pragma once
// Little-endian loads and stores: the byte order of every number on the wire, in the firmware
// file's header and in the emulator's socket frames. One definition, so no end reads another's
// numbers backwards.
#include <cstddef>
#include <cstdint>

namespace orbitrack::le {

// `count` bytes (0 to 4), as the short items of a HID report descriptor carry their data.
[[nodiscard]] constexpr std::uint32_t load(const std::uint8_t* p, std::size_t count) {
  std::uint32_t value = 0;
  for (std::size_t i = count; i > 0; --i) value = value << 8 | p[i - 1];
  return value;
}
[[nodiscard]] constexpr std::uint16_t load16(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | p[1] << 8);
}
[[nodiscard]] constexpr std::uint32_t load32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(load16(p)) | static_cast<std::uint32_t>(load16(p + 2)) << 16;
}
constexpr void store16(std::uint8_t* p, std::uint32_t value) {
  p[0] = static_cast<std::uint8_t>(value);
  p[1] = static_cast<std::uint8_t>(value >> 8);
}
constexpr void store32(std::uint8_t* p, std::uint32_t value) {
  store16(p, value);
  store16(p + 2, value >> 16);
}

}  // namespace orbitrack::le
