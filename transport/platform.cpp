/*
 * Builds the default Platform, whose receiver table has a single entry made from the product's
 * vendor and product IDs.
 */
#include "transport/platform.h"

#include "build_settings.h"
#include "core/product.h"

namespace orbitrack {

std::vector<DeviceEntry> buildSupportedDevices() {
  DeviceEntry entry;
  entry.vendorId = kProduct.vendorId;
  entry.productId = kProduct.productId;
  return {entry};
}

Platform defaultPlatform() {
  Platform platform;
  // Platform keeps plain pointers here and for the clock, so its copies share both objects.
  platform.transport = &hid::processBackend();
  platform.clock = &steadyClock();
  platform.reportKey = settings::kReportKey;
  platform.supportedDevices = buildSupportedDevices();
  return platform;
}

}  // namespace orbitrack
