#pragma once
// Types shared by every layer of the tool.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace orbitrack {

// One supported receiver (its IDs), or one discovered receiver interface (its protocol variant).
struct DeviceEntry {
  std::int32_t vendorId = 0;
  std::int32_t productId = 0;
  std::int32_t protocolVariant = 0;
};

// What a firmware image is for; byte 4 of a firmware file's header and the key of upgradeImages.
using FirmwareTarget = std::int32_t;
inline constexpr FirmwareTarget kTargetDevice = 1;
inline constexpr FirmwareTarget kTargetDongle = 2;

// The report key: four 32-bit words k0..k3.
using TeaKey = std::array<std::uint32_t, 4>;

}  // namespace orbitrack
