/*
 * Builds the status and version requests, the receiver's answers to them and link notices, and
 * turns version blocks into text. A command code selects a type, group and command, which are laid
 * into a zeroed message with the flags. answerTo copies those three back, so a reply can be
 * matched to its request. No state is kept between calls.
 */
#include "protocol/status_messages.h"

#include <cstdio>

#include "core/byte_order.h"

namespace orbitrack::status {

namespace {

// Offsets into the whole message. The header's readers that take a body count from byte 1, so
// theirs are one lower: the flags are m[3] here and body[2] there.
constexpr std::size_t kTypeAt = 0, kGroupAt = 1, kCommandAt = 2, kFlagsAt = 3, kParametersAt = 4;
constexpr std::size_t kNoticeCodeAt = 1, kNoticeStateAt = 2;

// Bytes 0..3 of a request: type, group, command, flags.
Message request(const statusmsg::Command& c, std::uint8_t flags) {
  Message m{};
  m[kTypeAt] = c.type;
  m[kGroupAt] = c.group;
  m[kCommandAt] = c.command;
  m[kFlagsAt] = flags;
  return m;
}

// The finish commands carry their parameter as 32 bits little-endian in bytes 4..7.
Message finishRequest(const statusmsg::Command& c) {
  Message m = request(c, 0);
  // 500 is 0x1F4, so bytes 4 to 7 become F4 01 00 00.
  le::store32(&m[kParametersAt], statusmsg::kFinishParameter);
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
    // A code not listed, an upgrade code for instance, gives an all-zero message and no error.
    default: return Message{};
  }
}

Message answerTo(const Message& request) {
  Message a{};
  a[kTypeAt] = request[kTypeAt];
  a[kGroupAt] = request[kGroupAt];
  a[kCommandAt] = request[kCommandAt];
  // Only the flag bit is taken over from the request: flags 0x01 come back as 0x11, flags 0 as
  // 0x10.
  a[kFlagsAt] = static_cast<std::uint8_t>((request[kFlagsAt] & statusmsg::kFlagBit) | statusmsg::kDoneFlag);
  return a;
}

Message linkNotice(bool up) {
  Message m{};
  m[kTypeAt] = msgtype::kLinkNotice;
  m[kNoticeCodeAt] = statusmsg::kLinkNoticeCode;
  m[kNoticeStateAt] = up ? 1 : 0;
  return m;
}

int linkNoticeState(const Message& notice) {
  if (notice[kNoticeCodeAt] != statusmsg::kLinkNoticeCode) return -1;
  return notice[kNoticeStateAt] & 0x01;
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

namespace {
std::string threeNumbers(const std::uint8_t* b) {
  using statusmsg::kVersionNumberAt;
  return std::to_string(b[kVersionNumberAt[0]]) + "." + std::to_string(b[kVersionNumberAt[1]]) + "." +
         std::to_string(b[kVersionNumberAt[2]]);
}
}  // namespace

std::string dongleVersionText(const std::uint8_t* b) {
  std::string text = threeNumbers(b);
  text += '.';
  text += std::to_string(b[statusmsg::kVersionNumberAt[3]]);
  return text;
}

std::string deviceVersionText(const std::uint8_t* b) {
  std::string text = threeNumbers(b);
  // Two appends, not `"." + std::to_string(...)`: GCC 12 warns (-Wrestrict) on that insert once
  // inlined with _FORTIFY_SOURCE, as in the package's build.
  const std::uint8_t fourth = b[statusmsg::kVersionNumberAt[3]];
  if (fourth != 0) {
    text += '.';
    text += std::to_string(fourth);
  }
  return text;
}

}  // namespace orbitrack::status
