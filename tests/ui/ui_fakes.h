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
#include "support/fake_transport.h"
#include "transport/platform.h"

namespace orbitrack::uitest {

// A machine with nothing plugged in: the shared fake back end with no interfaces.
using EmptyBackend = testing::FakeBackend;

inline Platform idlePlatform(EmptyBackend& backend) {
  Platform platform;
  platform.transport = &backend;
  platform.clock = &steadyClock();
  platform.supportedDevices = buildSupportedDevices();
  return platform;
}

// Writes a firmware file of the supported model: the 32-byte header and no body.
// version: header offsets 1, 2, 3 and 8; target: 1 device, 2 dongle.
inline bool writeFirmwareHeader(const std::string& path, std::array<std::uint8_t, 4> version, std::uint8_t target) {
  std::array<std::uint8_t, 32> header{};
  header[1] = version[0];
  header[2] = version[1];
  header[3] = version[2];
  header[4] = target;
  header[5] = 0x78;
  header[6] = 0x42;
  header[7] = 0x13;
  header[8] = version[3];
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(header.data()), static_cast<std::streamsize>(header.size()));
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
