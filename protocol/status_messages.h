#pragma once
// Status and version messages: request payloads, answer fields and the version texts.
#include <cstdint>
#include <string>

#include "protocol/messages.h"

namespace orbitrack::status {

// The request payload of a status, version or end-of-upgrade command code (cmdcode::*).
[[nodiscard]] Message requestPayload(std::int32_t code);

// Answer fields; `body` is the message from byte 1 on.
[[nodiscard]] inline int groupOf(const std::uint8_t* body) { return body[0] & statusmsg::kGroupMask; }
[[nodiscard]] inline int commandOf(const std::uint8_t* body) { return body[1]; }
[[nodiscard]] inline bool isDone(const std::uint8_t* body) { return (body[2] & statusmsg::kDoneFlag) != 0; }
[[nodiscard]] inline bool flagOf(const std::uint8_t* body) { return (body[2] & statusmsg::kFlagBit) != 0; }
[[nodiscard]] inline const std::uint8_t* parametersOf(const std::uint8_t* body) { return body + 3; }
// Whether the answer's group and command are those of `request`.
[[nodiscard]] inline bool answers(const std::uint8_t* body, const statusmsg::Command& request) {
  return groupOf(body) == request.group && commandOf(body) == request.command;
}

// Receiver side: the answer to a status request: its type, group and command, its flag bit, done.
[[nodiscard]] Message answerTo(const Message& request);
// An answer's parameters (message byte 4 on), to fill in.
[[nodiscard]] inline std::uint8_t* parametersOf(Message& answer) { return answer.data() + 4; }

// Link notice (type 11): byte 1 is kLinkNoticeCode, bit 0 of byte 2 the link state.
[[nodiscard]] Message linkNotice(bool up);
// The link state a notice carries: 0 or 1; -1 when byte 1 is not the notice code.
[[nodiscard]] int linkNoticeState(const Message& notice);

// The 15-byte version block B0..B14 as 30 upper-case hex digits.
[[nodiscard]] std::string versionHex(const std::uint8_t* block);
// Dongle: B6.B7.B8.B14. Device: B6.B7.B8, and .B14 only when B14 is not 0.
[[nodiscard]] std::string dongleVersionText(const std::uint8_t* block);
[[nodiscard]] std::string deviceVersionText(const std::uint8_t* block);

}  // namespace orbitrack::status
