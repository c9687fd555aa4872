#pragma once
// Firmware files for tests and demos: the 32-byte header the tool reads, then the body.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/device_types.h"
#include "core/product.h"
#include "protocol/messages.h"

namespace orbitrack::emu {

// A body of `size` bytes that repeats for a seed and differs between seeds.
[[nodiscard]] std::vector<std::uint8_t> makeBody(std::size_t size, std::uint32_t seed);

// The version mark: make-firmware ends a body with the file's four numbers, so that the emulated
// target can report after the install the numbers of the image it runs, as real firmware reports
// its own. The body's last 8 bytes are the 4 bytes "OTvn" (4F 54 76 6E), then a, b, c and d, one
// byte each. A body shorter than 8 bytes carries no mark. The tool never reads it: to the tool it
// is image bytes like any other.
inline constexpr std::array<std::uint8_t, 4> kVersionMark = {0x4F, 0x54, 0x76, 0x6E};
inline constexpr std::size_t kVersionMarkSize = kVersionMark.size() + 4;

// makeBody() with the version mark of a.b.c.d as its last 8 bytes when it has room for them; the
// body make-firmware writes.
[[nodiscard]] std::vector<std::uint8_t> makeMarkedBody(std::size_t size, std::uint32_t seed,
                                                       const std::array<int, 4>& version);
// The four numbers of a body's version mark; none without a mark.
[[nodiscard]] std::optional<std::array<int, 4>> markedVersion(const std::vector<std::uint8_t>& body);

// The whole file: version a.b.c at header bytes 1-3, target at 4, model code at 5-7, d at 8 and
// the body length (32-bit little-endian) at 28, then the body.
[[nodiscard]] std::vector<std::uint8_t> firmwareFileBytes(FirmwareTarget target, int a, int b, int c, int d,
                                                          const std::vector<std::uint8_t>& body,
                                                          std::array<std::uint8_t, 3> modelCode = kProduct.modelCode);

// Writes firmwareFileBytes() to `path`; false when the file cannot be written.
[[nodiscard]] bool writeFirmwareFile(const std::string& path, FirmwareTarget target, int a, int b, int c, int d,
                                     const std::vector<std::uint8_t>& body,
                                     std::array<std::uint8_t, 3> modelCode = kProduct.modelCode);

// What make-firmware writes: the file of `version` whose body of `size` bytes, made from `seed`,
// carries the version mark.
[[nodiscard]] bool writeMarkedFirmwareFile(const std::string& path, FirmwareTarget target,
                                           const std::array<int, 4>& version, std::size_t size, std::uint32_t seed);

}  // namespace orbitrack::emu
