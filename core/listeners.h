#pragma once
// The three interfaces that carry events upward. Every operation is called on a worker thread
// (discovery, rescan timer, a connection's reader or writer, the manager's end-of-upgrade threads),
// never on the user-interface thread.
#include <cstdint>
#include <string>
#include <utility>

#include "core/device_types.h"
#include "core/open_error.h"
#include "core/upgrade_failure.h"

namespace orbitrack {

class DeviceDiscoveryListener {
 public:
  virtual ~DeviceDiscoveryListener() = default;
  // Rescan timer thread, once per interface, in enumeration order.
  virtual void onDeviceArrival(DeviceEntry entry, std::string devicePath) = 0;
  // Discovery thread.
  virtual void onDeviceRemoval(DeviceEntry entry, std::string devicePath) = 0;
};

class DeviceMessageListener {
 public:
  virtual ~DeviceMessageListener() = default;
  // Creating thread.
  virtual void onOpened(std::string devicePath, std::int32_t protocolVariant) = 0;
  // error: why the interface could not be opened (never cause none).
  virtual void onOpenFailed(std::string devicePath, std::int32_t protocolVariant, OpenError error) = 0;
  // Reader thread, under the connection's lock.
  virtual void onDongleVersion(std::string devicePath, bool flag, std::string versionHex, std::string versionText) = 0;
  virtual void onDeviceVersion(std::string devicePath, bool flag, std::string versionHex, std::string versionText) = 0;
  virtual void onLinkState(std::string devicePath, std::int32_t source, std::int32_t linkState) = 0;
  // Writer thread (no answer) or reader thread (refused, or no answer after the resends), under
  // the connection's lock: a target's transfer failed, with the block and the system's code where
  // it knew them. Passes the protocol's code on to the target's operation below unless overridden.
  virtual void onUpgradeFailed(std::string devicePath, FirmwareTarget target, TransferFailure failure) {
    if (target == kTargetDevice) onDeviceUpgradeFailed(std::move(devicePath), failure.errorCode);
    if (target == kTargetDongle) onDongleUpgradeFailed(std::move(devicePath), failure.errorCode);
  }
  // Writer thread (code 6) or reader thread (code 3).
  virtual void onDongleUpgradeFailed(std::string devicePath, std::int32_t errorCode) = 0;
  virtual void onDongleUpgradeDone(std::string devicePath) = 0;
  virtual void onDongleFinished(std::string devicePath) = 0;
  virtual void onDeviceUpgradeFailed(std::string devicePath, std::int32_t errorCode) = 0;
  virtual void onDeviceUpgradeDone(std::string devicePath) = 0;
  virtual void onDeviceFinished(std::string devicePath) = 0;
  virtual void onUpgradeProgress(std::string devicePath, std::int32_t total, std::int32_t progress) = 0;
};

class ToUIMessageListener {
 public:
  virtual ~ToUIMessageListener() = default;
  virtual void onConnectionChanged(bool opened, std::int32_t protocolVariant) = 0;
  virtual void onLinkStateChanged(std::int32_t linkState) = 0;
  virtual void onDongleVersionChanged(std::string versionText) = 0;
  virtual void onDeviceVersionChanged(std::string versionText) = 0;
  virtual void onProgress(std::int32_t percent) = 0;
  virtual void onUpgradeFinished() = 0;
};

}  // namespace orbitrack
