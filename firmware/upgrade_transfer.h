#pragma once
// The upgrade transfer: both channels' answer handlers and the start request. They work on the
// connection through UpgradeLink, always on the connection's reader thread with its lock held
// (the start: on the thread that starts the upgrade, with the same lock held).
#include <cstddef>
#include <cstdint>

#include "core/device_types.h"
#include "core/upgrade_failure.h"
#include "firmware/device_firmware_helper.h"
#include "protocol/messages.h"

namespace orbitrack {

// A block commit is written no earlier than this after the writer takes it up: the target needs
// a moment to write the block before it is asked to commit it.
inline constexpr std::int32_t kCommitSendDelayMs = 20;

class UpgradeLink {
 public:
  virtual ~UpgradeLink() = default;
  // Appends a request (the connection forces timeoutMs 10000 for upgrade codes).
  virtual void queueUpgradeRequest(std::int32_t code, const Message& payload, bool awaitsReply,
                                   std::int32_t sendDelayMs) = 0;
  virtual void completeCurrentCommand() = 0;
  // Code of the command in flight, or -1.
  [[nodiscard]] virtual std::int32_t currentCommandCode() const = 0;
  // The channel's image, or null.
  [[nodiscard]] virtual DeviceFirmwareHelper* upgradeImage(FirmwareTarget target) = 0;
  [[nodiscard]] virtual bool upgradeActive(FirmwareTarget target) const = 0;
  [[nodiscard]] virtual std::int32_t linkProtocolVariant() const = 0;
  // Listener events (raised only while the connection has a listener).
  virtual void raiseUpgradeProgress(std::int32_t total, std::int32_t progress) = 0;
  virtual void raiseUpgradeDone(FirmwareTarget target) = 0;
  virtual void raiseUpgradeFailed(FirmwareTarget target, const TransferFailure& failure) = 0;
};

// Queues UpgradeStart for the channel from its image's header.
void queueUpgradeStart(UpgradeLink& link, FirmwareTarget target);
// Handles one answer of the channel; `body` is the message from byte 1 on (`length` bytes).
void handleUpgradeMessage(UpgradeLink& link, FirmwareTarget target, const std::uint8_t* body, std::size_t length);

}  // namespace orbitrack
