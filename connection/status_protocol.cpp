// The status and version protocol on the connection: the queries it queues and the handlers of
// the answers and link notices.
#include "connection/device_connection.h"
#include "protocol/status_messages.h"

namespace orbitrack {

using status::flagOf;
using status::isDone;

void DeviceConnection::queueDevicePreamble() {
  enqueueCommand(cmdcode::kDevicePreamble, status::requestPayload(cmdcode::kDevicePreamble));
}

void DeviceConnection::queryDeviceVersion() {
  queueDevicePreamble();
  enqueueCommand(cmdcode::kDeviceVersionQuery, status::requestPayload(cmdcode::kDeviceVersionQuery));
}

void DeviceConnection::queryInitialStatus() {
  if (protocolVariant_ != 0) {
    queryDeviceVersion();
    return;
  }
  queueDevicePreamble();
  enqueueCommand(cmdcode::kDongleVersionQuery, status::requestPayload(cmdcode::kDongleVersionQuery));
  queueDevicePreamble();
  enqueueCommand(cmdcode::kLinkStateQuery, status::requestPayload(cmdcode::kLinkStateQuery));
}

void DeviceConnection::sendDeviceFinish() {
  queueDevicePreamble();
  fastPace_ = false;
  enqueueCommand(cmdcode::kDeviceFinish, status::requestPayload(cmdcode::kDeviceFinish));
}

void DeviceConnection::sendDongleFinish() {
  queueDevicePreamble();
  fastPace_ = false;
  enqueueCommand(cmdcode::kDongleFinish, status::requestPayload(cmdcode::kDongleFinish));
}

// Reader thread, lock_ held.
void DeviceConnection::handleDongleMessage(const std::uint8_t* body) {
  if (status::answers(body, statusmsg::kDongleFinish) && isDone(body)) {
    if (currentCodeLocked() == cmdcode::kDongleFinish) {
      completeCurrentCommand();
      if (listener_ != nullptr) listener_->onDongleFinished(devicePath_);
    }
  } else if (status::answers(body, statusmsg::kDongleVersion) && isDone(body)) {
    const std::uint8_t* block = status::parametersOf(body);
    if (currentCodeLocked() == cmdcode::kDongleVersionQuery) {
      completeCurrentCommand();
      if (listener_ != nullptr) {
        listener_->onDongleVersion(devicePath_, flagOf(body), status::versionHex(block),
                                   status::dongleVersionText(block));
      }
    }
  } else if (status::answers(body, statusmsg::kLinkState)) {
    // A late or duplicate link answer still updates the link state.
    linkState_ = protocolVariant_ == 0 ? status::parametersOf(body)[0] : 1;
    if (currentCodeLocked() == cmdcode::kLinkStateQuery) {
      // Queued before completing, so the preamble is not dropped behind a preamble in flight.
      if (linkState_ != 0) queryDeviceVersion();
      completeCurrentCommand();
      if (listener_ != nullptr) listener_->onLinkState(devicePath_, flagOf(body) ? 1 : 0, linkState_);
    }
  }
}

// Reader thread, lock_ held.
void DeviceConnection::handleDeviceMessage(const std::uint8_t* body) {
  if (!isDone(body)) return;
  if (status::answers(body, statusmsg::kDeviceFinish)) {
    if (currentCodeLocked() == cmdcode::kDeviceFinish) {
      completeCurrentCommand();
      if (listener_ != nullptr) listener_->onDeviceFinished(devicePath_);
    }
  } else if (status::answers(body, statusmsg::kDevicePreamble)) {
    if (currentCodeLocked() == cmdcode::kDevicePreamble) completeCurrentCommand();
  } else if (status::answers(body, statusmsg::kDeviceVersion)) {
    if (currentCodeLocked() == cmdcode::kDeviceVersionQuery) {
      completeCurrentCommand();
      const std::uint8_t* block = status::parametersOf(body);
      if (listener_ != nullptr) {
        listener_->onDeviceVersion(devicePath_, flagOf(body), status::versionHex(block),
                                   status::deviceVersionText(block));
      }
    }
  }
}

// Reader thread, lock_ held. The command in flight is not touched.
void DeviceConnection::handleLinkNotice(const Message& message) {
  if (message[1] != statusmsg::kLinkNoticeCode) return;
  const int up = message[2] & 0x01;
  if (up == 1 && linkState_ == 0) queryDeviceVersion();
  linkState_ = up;
  if (listener_ != nullptr) listener_->onLinkState(devicePath_, statusmsg::kLinkSourceNotice, up);
}

}  // namespace orbitrack
