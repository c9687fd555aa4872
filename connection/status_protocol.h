#pragma once
// Status and version protocol: request payloads and the version texts built from answers.
#include <cstdint>
#include <string>

#include "core/device_types.h"

namespace orbitrack::status {

// The request payload of a status, version or end-of-upgrade command code (2, 3, 5, 64, 65, 66).
[[nodiscard]] Message requestPayload(std::int32_t code);

// The 15-byte version block B0..B14 as 30 upper-case hex digits.
[[nodiscard]] std::string versionHex(const std::uint8_t* block);
// Dongle: B6.B7.B8.B14. Device: B6.B7.B8, and .B14 only when B14 is not 0.
[[nodiscard]] std::string dongleVersionText(const std::uint8_t* block);
[[nodiscard]] std::string deviceVersionText(const std::uint8_t* block);

}  // namespace orbitrack::status
