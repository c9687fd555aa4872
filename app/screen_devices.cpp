/*
 * Builds the device side in dependency order: screen texts first, while no worker thread exists,
 * then the manager, then the service through which the adapter reads fastPace.
 */
#include "app/screen_devices.h"

#include <utility>

#include "app/device_manager_service.h"
#include "devices/device_manager.h"

namespace orbitrack {

ScreenDevices::ScreenDevices(UpgradeScreen& screen, ScreenEventAdapter& events, const Platform& platform,
                             const std::string& firmwareFolder)
    : events_(events), firmware_(locateFirmware(firmwareFolder)) {
  screen.showFirmwareFiles(firmware_.files, firmware_.searched);
  if (const auto problem = platform.transport->unavailable()) screen.showTransportProblem(problem->message);
  // From here on listener operations may arrive on worker threads.
  manager_ = std::make_unique<DeviceManager>(&events_, platform);
  manager_->setFailureObserver(&events_);
  service_ = std::make_unique<DeviceManagerService>(*manager_);
  events_.setFastPaceSource(service_.get());
}

ScreenDevices::~ScreenDevices() { stop(); }

void ScreenDevices::stop() {
  // Cleared before the manager stops, so a version event raised meanwhile reads fastPace as false.
  // A thread that loaded the pointer earlier may still use service_, which is destroyed only after
  // this join.
  events_.setFastPaceSource(nullptr);
  manager_->stop();
}

}  // namespace orbitrack
