#pragma once
// The device side of a front end, wired the one way every front end uses: the firmware files found
// and shown on the screen, then the device manager started with a ScreenEventAdapter as both its
// listener and its failure observer, the adapter reading fastPace from the manager, and the manager
// behind the screen's UpgradeService.
//
// Threads: built, used and stopped on the front end's thread. From the end of the constructor on,
// the adapter's operations are called on worker threads until stop() returns.
#include <memory>
#include <string>

#include "app/screen_event_adapter.h"
#include "app/upgrade_screen.h"
#include "firmware/firmware_files.h"
#include "transport/platform.h"

namespace orbitrack {

class DeviceManager;

class ScreenDevices {
 public:
  // `firmwareFolder`: the folder the user named, or empty to look in the usual places. A transport
  // that can never find a receiver is said on the screen before the manager starts.
  ScreenDevices(UpgradeScreen& screen, ScreenEventAdapter& events, const Platform& platform,
                const std::string& firmwareFolder);
  // Stops the manager if stop() was not called.
  ~ScreenDevices();
  ScreenDevices(const ScreenDevices&) = delete;
  ScreenDevices& operator=(const ScreenDevices&) = delete;

  // Joins every thread that may still call the adapter or read fastPace; afterwards no event
  // reaches the adapter. Calling it again does nothing.
  void stop();

  // Where the firmware was looked for and what was found (as shown on the screen).
  [[nodiscard]] const FirmwareLocation& firmware() const { return firmware_; }
  [[nodiscard]] UpgradeService& service() { return *service_; }
  [[nodiscard]] const UpgradeService& service() const { return *service_; }
  [[nodiscard]] DeviceManager& manager() { return *manager_; }
  [[nodiscard]] const DeviceManager& manager() const { return *manager_; }

 private:
  ScreenEventAdapter& events_;
  FirmwareLocation firmware_;
  std::unique_ptr<DeviceManager> manager_;
  std::unique_ptr<UpgradeService> service_;
};

}  // namespace orbitrack
