/*
 * Forwards each UpgradeService call straight to the referenced DeviceManager, adding no state or
 * locking, so the manager must outlive this object.
 */
#include "app/device_manager_service.h"

#include <utility>

#include "devices/device_manager.h"

namespace orbitrack {

void DeviceManagerService::setUpgradeImages(UpgradeFiles images) { manager_.setUpgradeImages(std::move(images)); }

void DeviceManagerService::startUpgrade() { manager_.startUpgrade(); }

bool DeviceManagerService::connectionFastPace() const { return manager_.connectionFastPace(); }

OpenError DeviceManagerService::lastOpenError() const { return manager_.lastOpenError(); }

}  // namespace orbitrack
