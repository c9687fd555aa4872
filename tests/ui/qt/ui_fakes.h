#pragma once
// What the window tests stand the window on: a HID back end with nothing plugged in (so no real
// hidraw device is touched), and a folder of firmware files.
#include <QDir>
#include <QTemporaryDir>

#include <array>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/product.h"
#include "support/fake_transport.h"
#include "support/test_platform.h"
#include "transport/platform.h"

namespace orbitrack::uitest {

// A machine with nothing plugged in: the shared fake back end with no interfaces.
using EmptyBackend = testing::FakeBackend;

// Writes a usable firmware file of the supported model: the 32-byte header and a 16-byte body.
// version: header offsets 1, 2, 3 and 8; target: 1 device, 2 dongle.
inline bool writeFirmwareHeader(const std::string& path, std::array<std::uint8_t, 4> version, std::uint8_t target) {
  constexpr std::uint8_t kBodyLength = 16;
  std::array<std::uint8_t, 32 + kBodyLength> file{};
  file[1] = version[0];
  file[2] = version[1];
  file[3] = version[2];
  file[4] = target;
  std::copy(kProduct.modelCode.begin(), kProduct.modelCode.end(), file.begin() + 5);
  file[8] = version[3];
  file[28] = kBodyLength;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

// A folder with a device image 1.2.4.0 and a dongle image 2.0.0.2.
class FirmwareFolder {
 public:
  FirmwareFolder() {
    ok_ = dir_.isValid() && writeFirmwareHeader(file("device.bin"), {1, 2, 4, 0}, 1) &&
          writeFirmwareHeader(file("dongle.bin"), {2, 0, 0, 2}, 2);
  }
  [[nodiscard]] bool ok() const { return ok_; }
  // Ends in '/'.
  [[nodiscard]] std::string path() const { return QDir(dir_.path()).absolutePath().toStdString() + "/"; }
  [[nodiscard]] std::string file(const std::string& name) const { return path() + name; }

 private:
  QTemporaryDir dir_;
  bool ok_ = false;
};

}  // namespace orbitrack::uitest
