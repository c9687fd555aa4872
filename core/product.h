#pragma once
// The one product the tool upgrades, written once: the receiver's USB IDs (the build settings', so
// that a package for real hardware names its own), the model code its firmware carries, and its
// names. Discovery, the firmware scan, the screen, the emulated receiver and the tests read it here.
#include <array>
#include <cstdint>
#include <string>

#include "build_settings.h"

namespace orbitrack {

struct Product {
  std::uint16_t vendorId;
  std::uint16_t productId;
  // Bytes 5-7 of a firmware file's header, and bytes 2-4 of the targets' version blocks.
  std::array<std::uint8_t, 3> modelCode;
  const char* name;          // the window title's and the messages' name of the product
  const char* receiverName;  // the USB product string of the receiver's interfaces
};

inline constexpr Product kProduct{
    settings::kVendorId, settings::kProductId, {0x78, 0x42, 0x13}, "Orbitrack QX510", "Orbitrack QX510 RZ 2.4GHz"};

// A model code as the messages show it: six upper-case hex digits, "784213".
[[nodiscard]] inline std::string modelCodeText(const std::array<std::uint8_t, 3>& code) {
  constexpr const char* kDigits = "0123456789ABCDEF";
  std::string text;
  for (const std::uint8_t byte : code) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
  }
  return text;
}

}  // namespace orbitrack
