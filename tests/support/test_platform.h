#pragma once
// The platform a test hands the device logic: the test's back end and clock, the build's report
// key unless the test's receiver holds another, and the product's receiver to look for.
#include "build_settings.h"
#include "core/clock.h"
#include "transport/platform.h"

namespace orbitrack::testing {

inline Platform testPlatform(hid::Backend& backend, Clock& clock = steadyClock(),
                             const TeaKey& reportKey = settings::kReportKey) {
  Platform platform;
  platform.transport = &backend;
  platform.clock = &clock;
  platform.reportKey = reportKey;
  platform.supportedDevices = buildSupportedDevices();
  return platform;
}

}  // namespace orbitrack::testing
