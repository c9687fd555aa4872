#pragma once
// The screen's events as a front end's thread receives them, in the order the device side raised
// them (ScreenEventAdapter hands them over).
#include <cstdint>
#include <string>

#include "core/device_types.h"
#include "core/upgrade_failure.h"

namespace orbitrack {

class ScreenEvents {
 public:
  virtual ~ScreenEvents() = default;
  virtual void onConnectionChanged(bool opened, std::int32_t protocolVariant) = 0;
  virtual void onLinkStateChanged(std::int32_t linkState) = 0;
  virtual void onDongleVersionChanged(const std::string& versionText) = 0;
  // fastPace: the connection's fastPace flag when the listener operation was called.
  virtual void onDeviceVersionChanged(const std::string& versionText, bool fastPace) = 0;
  virtual void onProgress(std::int32_t percent) = 0;
  virtual void onUpgradeFinished() = 0;
  virtual void onUpgradeFailed(const UpgradeFailure& failure) = 0;
};

}  // namespace orbitrack
