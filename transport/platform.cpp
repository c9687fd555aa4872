#include "transport/platform.h"

#include "build_settings.h"

namespace orbitrack {

std::vector<DeviceEntry> buildSupportedDevices() {
  DeviceEntry entry;
  entry.vendorId = settings::kVendorId;
  entry.productId = settings::kProductId;
  entry.modelCode = kModelCodeText;
  entry.productName = "Orbitrack QX510 RZ 2.4GHz";
  entry.protocolVariant = 0;
  return {entry};
}

Platform defaultPlatform() {
  Platform platform;
  platform.transport = &hid::processBackend();
  platform.clock = &steadyClock();
  platform.reportKey = settings::kReportKey;
  platform.supportedDevices = buildSupportedDevices();
  return platform;
}

}  // namespace orbitrack
