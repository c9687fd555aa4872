#pragma once
// The device manager behind the screen's UpgradeService.
#include <map>
#include <string>

#include "app/upgrade_screen.h"

namespace orbitrack {

class DeviceManager;

class DeviceManagerService final : public UpgradeService {
 public:
  explicit DeviceManagerService(DeviceManager& manager) : manager_(manager) {}

  void setUpgradeImages(UpgradeFiles images) override;
  void startUpgrade() override;
  // Reader thread of the connection that raised the version event (see DeviceManager).
  [[nodiscard]] bool connectionFastPace() const override;
  [[nodiscard]] OpenError lastOpenError() const override;

 private:
  DeviceManager& manager_;
};

}  // namespace orbitrack
