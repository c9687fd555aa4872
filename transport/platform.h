#pragma once
// What the device logic takes from its surroundings: the transport, the clock and the report key.
#include <vector>

#include "core/clock.h"
#include "core/device_types.h"
#include "transport/hid_transport.h"

namespace orbitrack {

struct Platform {
  hid::Backend* transport = nullptr;  // not owned; outlives everything that uses it
  Clock* clock = nullptr;             // not owned
  TeaKey reportKey{};
  std::vector<DeviceEntry> supportedDevices;  // the receivers looked for
};

// The table of supported receivers: the product's.
std::vector<DeviceEntry> buildSupportedDevices();

// The process's platform: processBackend(), the steady clock, the build's key and receivers.
Platform defaultPlatform();

}  // namespace orbitrack
