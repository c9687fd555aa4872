#pragma once
// Firmware files for tests and demos: the 32-byte header the tool reads, then the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/device_types.h"
#include "protocol/messages.h"

namespace orbitrack::emu {

inline constexpr std::array<std::uint8_t, 3> kDefaultModelCode = {0x78, 0x42, 0x13};

// A body of `size` bytes that repeats for a seed and differs between seeds.
[[nodiscard]] std::vector<std::uint8_t> makeBody(std::size_t size, std::uint32_t seed);

// The whole file: version a.b.c at header bytes 1-3, target at 4, model code at 5-7, d at 8 and
// the body length (32-bit little-endian) at 28, then the body.
[[nodiscard]] std::vector<std::uint8_t> firmwareFileBytes(FirmwareTarget target, int a, int b, int c, int d,
                                                          const std::vector<std::uint8_t>& body,
                                                          std::array<std::uint8_t, 3> modelCode = kDefaultModelCode);

// Writes firmwareFileBytes() to `path`; false when the file cannot be written.
[[nodiscard]] bool writeFirmwareFile(const std::string& path, FirmwareTarget target, int a, int b, int c, int d,
                                     const std::vector<std::uint8_t>& body,
                                     std::array<std::uint8_t, 3> modelCode = kDefaultModelCode);

}  // namespace orbitrack::emu
