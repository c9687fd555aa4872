#include "connection/status_protocol.h"

#include <cstdio>

#include "connection/device_connection.h"

namespace orbitrack {

namespace status {

Message requestPayload(std::int32_t code) {
  Message m{};
  auto set = [&m](std::initializer_list<std::uint8_t> bytes) {
    std::size_t i = 0;
    for (std::uint8_t b : bytes) m[i++] = b;
  };
  switch (code) {
    case cmdcode::kLinkStateQuery: set({0x06, 0x03, 0x0A, 0x01}); break;
    case cmdcode::kDongleVersionQuery: set({0x06, 0x02, 0x03, 0x01}); break;
    case cmdcode::kDeviceVersionQuery: set({0x01, 0x04, 0x04, 0x01}); break;
    case cmdcode::kDevicePreamble: set({0x01, 0x01, 0x0D, 0x00}); break;
    // Finish commands carry 500 as a 32-bit little-endian parameter.
    case cmdcode::kDongleFinish: set({0x06, 0x01, 0x26, 0x00, 0xF4, 0x01, 0x00, 0x00}); break;
    case cmdcode::kDeviceFinish: set({0x01, 0x01, 0x0C, 0x00, 0xF4, 0x01, 0x00, 0x00}); break;
    default: break;
  }
  return m;
}

std::string versionHex(const std::uint8_t* block) {
  std::string hex;
  char digits[3];
  for (int i = 0; i < 15; ++i) {
    std::snprintf(digits, sizeof digits, "%02X", block[i]);
    hex += digits;
  }
  return hex;
}

std::string dongleVersionText(const std::uint8_t* b) {
  return std::to_string(b[6]) + "." + std::to_string(b[7]) + "." + std::to_string(b[8]) + "." +
         std::to_string(b[14]);
}

std::string deviceVersionText(const std::uint8_t* b) {
  std::string text = std::to_string(b[6]) + "." + std::to_string(b[7]) + "." + std::to_string(b[8]);
  if (b[14] != 0) text += "." + std::to_string(b[14]);
  return text;
}

}  // namespace status

namespace {
// Offsets into a message body (message byte k is body byte k - 1).
constexpr int kGroup = 0, kCommand = 1, kFlags = 2, kParam = 3;
constexpr std::uint8_t kDoneFlag = 0x10;

int groupOf(const std::uint8_t* body) { return body[kGroup] & 0x0F; }
bool isDone(const std::uint8_t* body) { return (body[kFlags] & kDoneFlag) != 0; }
bool flagOf(const std::uint8_t* body) { return (body[kFlags] & 0x01) != 0; }
}  // namespace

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
  const int group = groupOf(body);
  const int command = body[kCommand];
  if (group == 1 && command == 38 && isDone(body)) {
    if (currentCodeLocked() == cmdcode::kDongleFinish) {
      completeCurrentCommand();
      if (listener_ != nullptr) listener_->onDongleFinished(devicePath_);
    }
  } else if (group == 2 && command == 3 && isDone(body)) {
    const std::uint8_t* block = body + kParam;
    if (currentCodeLocked() == cmdcode::kDongleVersionQuery) {
      completeCurrentCommand();
      if (listener_ != nullptr) {
        listener_->onDongleVersion(devicePath_, flagOf(body), status::versionHex(block),
                                   status::dongleVersionText(block));
      }
    }
  } else if (group == 3 && command == 10) {
    // A late or duplicate link answer still updates the link state.
    linkState_ = protocolVariant_ == 0 ? body[kParam] : 1;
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
  const int group = groupOf(body);
  const int command = body[kCommand];
  if (!isDone(body)) return;
  if (group == 1 && command == 12) {
    if (currentCodeLocked() == cmdcode::kDeviceFinish) {
      completeCurrentCommand();
      if (listener_ != nullptr) listener_->onDeviceFinished(devicePath_);
    }
  } else if (group == 1 && command == 13) {
    if (currentCodeLocked() == cmdcode::kDevicePreamble) completeCurrentCommand();
  } else if (group == 4 && command == 4) {
    if (currentCodeLocked() == cmdcode::kDeviceVersionQuery) {
      completeCurrentCommand();
      const std::uint8_t* block = body + kParam;
      if (listener_ != nullptr) {
        listener_->onDeviceVersion(devicePath_, flagOf(body), status::versionHex(block),
                                   status::deviceVersionText(block));
      }
    }
  }
}

// Reader thread, lock_ held. The command in flight is not touched.
void DeviceConnection::handleLinkNotice(const Message& message) {
  if (message[1] != 11) return;
  const int up = message[2] & 0x01;
  if (up == 1 && linkState_ == 0) queryDeviceVersion();
  linkState_ = up;
  if (listener_ != nullptr) listener_->onLinkState(devicePath_, 2, up);
}

}  // namespace orbitrack
