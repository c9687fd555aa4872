#pragma once
// The inputs of the emulator_requests and emulator_request targets, shared by the targets and
// their seeds. emulator_requests: [setup u8][faults u8], then operations until the input ends,
// each written to the receiver as one output report. emulator_request: [setup u8][faults u8]
// [script u8][prefix u8], then a few operations, from the state the first messages of a recorded
// exchange left the receiver in (see StateRef).
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "protocol/messages.h"

namespace orbitrack::fuzz::requests {

// The setup byte: the interface's variant (setup % 3), its report lengths
// (kLengths[setup / 3 % size]) and whether the emulator writes its log (setup / 12 odd), which
// formats the fields of every request.
struct Lengths {
  int input;
  int output;
};
inline constexpr Lengths kLengths[] = {{65, 65}, {17, 17}, {33, 65}, {65, 33}};
inline constexpr int kSetups = 3 * static_cast<int>(std::size(kLengths));

struct Setup {
  int variant;
  Lengths lengths;
  bool logging;
};
[[nodiscard]] constexpr Setup setupOf(std::uint8_t setup) {
  return {setup % 3, kLengths[setup / 3 % std::size(kLengths)], setup / kSetups % 2 == 1};
}
[[nodiscard]] constexpr std::uint8_t setupByte(int variant, std::size_t lengths, bool logging = false) {
  return static_cast<std::uint8_t>(variant + 3 * static_cast<int>(lengths) + (logging ? kSetups : 0));
}

// The faults byte: each bit turns on one of the receiver's faults that acts at once (none that
// waits for the timer thread).
namespace faultbit {
inline constexpr std::uint8_t kLoss = 0x01;       // a fifth of the output reports lost
inline constexpr std::uint8_t kDrop = 0x02;       // packet 1 of each target's block 0 lost once
inline constexpr std::uint8_t kCorrupt = 0x04;    // packet 0 of each target's block 0 damaged once
inline constexpr std::uint8_t kRefuse = 0x08;     // each target's commit of block 0 refused once
inline constexpr std::uint8_t kSilence = 0x10;    // the dongle's block checks left unanswered
inline constexpr std::uint8_t kDuplicate = 0x20;  // a third of the answers sent twice
inline constexpr std::uint8_t kNoise = 0x40;      // a third of the answers follow a message of an unknown type
inline constexpr std::uint8_t kLinkDown = 0x80;   // the trackball not linked
}  // namespace faultbit

// emulator_request's state: the receiver after the first `prefix` messages the tool sent in
// connectionScripts()[script % count] (prefix % (messages + 1)), sent without faults.
struct StateRef {
  std::uint8_t script;
  std::uint8_t prefix;
};

enum class Op : std::uint8_t {
  message,  // [length u8][message bytes]: enciphered with the build's key into an output report
  raw,      // [length u8][bytes]: written exactly as given, report ID first
  upgrade,  // [target u8][kind u8][length u8][bytes from message byte 2]: an upgrade request, enciphered
  status,   // [code u8]: the status request of kStatusCodes[code % size], enciphered
  count,
};

inline constexpr std::uint8_t kUpgradeKinds[] = {upgrademsg::kStart,      upgrademsg::kData,
                                                 upgrademsg::kBlockCheck, upgrademsg::kBlockCommit,
                                                 upgrademsg::kImageEnd,   upgrademsg::kVerdict};
inline constexpr int kStatusCodes[] = {cmdcode::kLinkStateQuery,     cmdcode::kDongleVersionQuery,
                                       cmdcode::kDeviceVersionQuery, cmdcode::kDevicePreamble,
                                       cmdcode::kDongleFinish,       cmdcode::kDeviceFinish};

}  // namespace orbitrack::fuzz::requests
