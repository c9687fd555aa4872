#pragma once
// The emulated receiver that the upgrade tests install new firmware on.
#include "emulator/emulator.h"

namespace orbitrack::testing {

// A receiver at dongle 1.0.0.1 and device 1.2.3.1 that comes back from an upgrade as a.b.c.3
// (dongle) and a.b.c.7 (device), with short restarts.
inline emu::ReceiverConfig upgradeReceiver() {
  emu::ReceiverConfig config;
  config.newDongleFourth = 3;
  config.newDeviceFourth = 7;
  config.restartDelayMs = 300;
  config.deviceRestartMs = 100;
  return config;
}

}  // namespace orbitrack::testing
