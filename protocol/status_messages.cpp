#include "protocol/status_messages.h"

#include <cstdio>

namespace orbitrack::status {

namespace {

// Bytes 0..3 of a request: type, group, command, flags.
Message request(const statusmsg::Command& c, std::uint8_t flags) {
  Message m{};
  m[0] = c.type;
  m[1] = c.group;
  m[2] = c.command;
  m[3] = flags;
  return m;
}

// The finish commands carry their parameter as 32 bits little-endian in bytes 4..7.
Message finishRequest(const statusmsg::Command& c) {
  Message m = request(c, 0);
  for (std::size_t i = 0; i < 4; ++i) {
    m[4 + i] = static_cast<std::uint8_t>(statusmsg::kFinishParameter >> (8 * i));
  }
  return m;
}

}  // namespace

Message requestPayload(std::int32_t code) {
  switch (code) {
    case cmdcode::kLinkStateQuery: return request(statusmsg::kLinkState, statusmsg::kQueryFlags);
    case cmdcode::kDongleVersionQuery: return request(statusmsg::kDongleVersion, statusmsg::kQueryFlags);
    case cmdcode::kDeviceVersionQuery: return request(statusmsg::kDeviceVersion, statusmsg::kQueryFlags);
    case cmdcode::kDevicePreamble: return request(statusmsg::kDevicePreamble, 0);
    case cmdcode::kDongleFinish: return finishRequest(statusmsg::kDongleFinish);
    case cmdcode::kDeviceFinish: return finishRequest(statusmsg::kDeviceFinish);
    default: return Message{};
  }
}

std::string versionHex(const std::uint8_t* block) {
  std::string hex;
  char digits[3];
  for (std::size_t i = 0; i < statusmsg::kVersionBlockSize; ++i) {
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
  // Two appends, not `"." + std::to_string(...)`: GCC 12 warns (-Wrestrict) on that insert once
  // inlined with _FORTIFY_SOURCE, as in the package's build.
  if (b[14] != 0) {
    text += '.';
    text += std::to_string(b[14]);
  }
  return text;
}

}  // namespace orbitrack::status
