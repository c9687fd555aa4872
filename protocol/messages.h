#pragma once
// The receiver protocol's vocabulary, as both ends of the wire know it: messages and their types,
// the status and upgrade requests and answers, the tool's command codes, the upgrade error codes
// and the protocol variants. Numbers that carry meaning are named here once.
#include <array>
#include <cstddef>
#include <cstdint>

#include "core/byte_order.h"
#include "core/device_types.h"

namespace orbitrack {

// A protocol message: byte 0 carries the message type in its low 5 bits.
inline constexpr std::size_t kMessageSize = 126;
using Message = std::array<std::uint8_t, kMessageSize>;

namespace msgtype {
inline constexpr std::uint8_t kMask = 0x1F;  // of message byte 0
inline constexpr int kDevice = 1;
inline constexpr int kDongle = 6;
inline constexpr int kLinkNotice = 11;
inline constexpr int kDongleUpgrade = 30;
inline constexpr int kDeviceUpgrade = 31;
}  // namespace msgtype

// The type of a message (byte 0's low 5 bits).
[[nodiscard]] constexpr int messageType(const Message& m) { return m[0] & msgtype::kMask; }
// The message from byte 1 on, as the answer handlers take it.
[[nodiscard]] constexpr const std::uint8_t* bodyOf(const Message& m) { return m.data() + 1; }
// Byte 0 as it came, high bits included: an answer repeats its request's.
[[nodiscard]] constexpr std::uint8_t typeByteOf(const Message& m) { return m[0]; }

// How many bytes of a message, from byte 1 on, the upgrade handlers are given (bytes 1 to 62).
inline constexpr std::size_t kUpgradeBodyLength = 62;

// ---- The tool's internal command codes: they name a queued command; they never go on the wire.
namespace cmdcode {
inline constexpr int kLinkStateQuery = 2;
inline constexpr int kDongleVersionQuery = 3;
inline constexpr int kDeviceVersionQuery = 5;
inline constexpr int kDevicePreamble = 64;
inline constexpr int kDongleFinish = 65;
inline constexpr int kDeviceFinish = 66;
}  // namespace cmdcode

// ---- Protocol variants: the kind of receiver interface, told by its HID usage page. What sets
// one variant apart from another is read from this table, never from its number.

inline constexpr std::uint16_t kUsagePageVariant0 = 0xFFFC;
inline constexpr std::uint16_t kUsagePageVariant1 = 0xFFFD;
inline constexpr std::uint16_t kUsagePageVariant2 = 0xFFFE;

struct ProtocolVariant {
  int number;                       // protocolVariant as the product reports it; -1 for no receiver's
  std::uint16_t usagePage;          // 0 for no receiver's
  std::uint8_t reportId;            // byte 0 of every report, both ways (0: unnumbered reports)
  int packetSize;                   // image bytes per data request
  std::size_t blockSumAt;           // message byte of a block status's 32-bit sum, behind its bitmap
  std::size_t cipheredBytes;        // report bytes from 1 on that are enciphered; 0: every whole 8 bytes
  bool reachesDongle;               // the dongle answers (its version, the link, its upgrade); otherwise
                                    // only the trackball does and its link is taken as up
  std::array<int, 2> firstQueries;  // each queued behind a preamble when the connection opens; 0 ends
};

inline constexpr std::array<ProtocolVariant, 3> kProtocolVariants{{
    {0, kUsagePageVariant0, 0x00, 32, 6, 0, true, {cmdcode::kDongleVersionQuery, cmdcode::kLinkStateQuery}},
    // With 15-byte packets a block status's bitmap reaches byte 10, so its sum moves behind it.
    {1, kUsagePageVariant1, 0xFB, 15, 12, 16, false, {cmdcode::kDeviceVersionQuery, 0}},
    {2, kUsagePageVariant2, 0x00, 32, 6, 0, false, {cmdcode::kDeviceVersionQuery, 0}},
}};
// What any other number means to the framing and the transfer: variant 0's reports, nothing else.
inline constexpr ProtocolVariant kNoVariant{-1, 0, 0x00, 32, 6, 0, false, {cmdcode::kDeviceVersionQuery, 0}};

// The table's entry of a variant number; kNoVariant for a number not in it.
[[nodiscard]] constexpr const ProtocolVariant& variantRules(int number) {
  for (const ProtocolVariant& v : kProtocolVariants) {
    if (v.number == number) return v;
  }
  return kNoVariant;
}

// Whether a number is a variant of the table: what variantOfUsagePage gives for a receiver's page.
[[nodiscard]] constexpr bool isProtocolVariant(int number) { return &variantRules(number) != &kNoVariant; }

// protocolVariant of a usage page, or -1 when the page is not a receiver's.
[[nodiscard]] constexpr int variantOfUsagePage(unsigned usagePage) {
  for (const ProtocolVariant& v : kProtocolVariants) {
    if (v.usagePage == usagePage) return v.number;
  }
  return -1;
}

// The usage page of a variant (0, 1 or 2); 0 for anything else.
[[nodiscard]] constexpr std::uint16_t usagePageOfVariant(int variant) { return variantRules(variant).usagePage; }

// ---- Status and version messages (types 1 and 6): byte 1 holds the group in its low 4 bits,
// byte 2 the command, byte 3 the flags; an answer's parameters start at byte 4.
namespace statusmsg {
inline constexpr std::uint8_t kGroupMask = 0x0F;
inline constexpr std::uint8_t kDoneFlag = 0x10;    // answer: the request was carried out
inline constexpr std::uint8_t kFlagBit = 0x01;     // answer: the flag passed on to the listener
inline constexpr std::uint8_t kQueryFlags = 0x01;  // request byte 3 of the version and link queries

struct Command {
  std::uint8_t type;
  std::uint8_t group;
  std::uint8_t command;
};
inline constexpr Command kLinkState{msgtype::kDongle, 3, 10};
inline constexpr Command kDongleVersion{msgtype::kDongle, 2, 3};
inline constexpr Command kDongleFinish{msgtype::kDongle, 1, 38};
inline constexpr Command kDevicePreamble{msgtype::kDevice, 1, 13};
inline constexpr Command kDeviceVersion{msgtype::kDevice, 4, 4};
inline constexpr Command kDeviceFinish{msgtype::kDevice, 1, 12};

// The finish commands' 32-bit parameter (bytes 4..7, little-endian).
inline constexpr std::uint32_t kFinishParameter = 500;

// Link notice (type 11): byte 1 is kLinkNoticeCode, bit 0 of byte 2 the link state.
inline constexpr std::uint8_t kLinkNoticeCode = 11;

// The `source` of onLinkState for a link notice (an answer passes its flag bit, 0 or 1).
inline constexpr int kLinkSourceNotice = 2;

// The version block: 15 bytes from byte 4 of the answer. Its numbers A.B.C.D are B6, B7, B8, B14.
inline constexpr std::size_t kVersionBlockSize = 15;
inline constexpr std::array<std::size_t, 4> kVersionNumberAt{6, 7, 8, 14};
}  // namespace statusmsg

// ---- Upgrade messages (types 30 and 31): byte 1 is the kind.
namespace upgrademsg {
// Requests.
inline constexpr std::uint8_t kStart = 0x01, kData = 0x02, kBlockCheck = 0x03, kBlockCommit = 0x04, kImageEnd = 0x06,
                              kVerdict = 0x07;
// Answers.
inline constexpr std::uint8_t kStartAck = 1, kBlockStatus = 3, kCommitAck = 5, kImageTotal = 6, kUpgradeDone = 8;
// A data request names its packet, a block commit its block: 16 bits little-endian from byte 2.
inline constexpr std::size_t kIndexAt = 2;
}  // namespace upgrademsg

// Error codes of the upgrade-failed events.
namespace upgradeerror {
inline constexpr std::int32_t kRefused = 3;   // the target refused a block commit
inline constexpr std::int32_t kNoAnswer = 6;  // an upgrade request went unanswered until its time-out
}  // namespace upgradeerror

namespace upgradecode {
// Dongle channel; the device channel's are kDeviceOffset higher.
inline constexpr int kDongleStart = 200, kDongleData = 201, kDongleBlockCheck = 202, kDongleBlockCommit = 203,
                     kDongleImageEnd = 204, kDongleVerdict = 205;
inline constexpr int kDeviceOffset = 6;
inline constexpr int kDeviceStart = kDongleStart + kDeviceOffset, kDeviceData = kDongleData + kDeviceOffset,
                     kDeviceBlockCheck = kDongleBlockCheck + kDeviceOffset,
                     kDeviceBlockCommit = kDongleBlockCommit + kDeviceOffset,
                     kDeviceImageEnd = kDongleImageEnd + kDeviceOffset, kDeviceVerdict = kDongleVerdict + kDeviceOffset;

[[nodiscard]] constexpr bool isDongleCode(int code) { return code >= kDongleStart && code <= kDongleVerdict; }
[[nodiscard]] constexpr bool isDeviceCode(int code) { return code >= kDeviceStart && code <= kDeviceVerdict; }
[[nodiscard]] constexpr bool isUpgradeCode(int code) { return isDongleCode(code) || isDeviceCode(code); }
}  // namespace upgradecode

// ---- The command codes in plain words, as the support log names the requests.
struct CommandName {
  int code;
  const char* name;
};
inline constexpr std::array<CommandName, 18> kCommandNames{{
    {cmdcode::kLinkStateQuery, "link state query"},
    {cmdcode::kDongleVersionQuery, "dongle version query"},
    {cmdcode::kDeviceVersionQuery, "trackball version query"},
    {cmdcode::kDevicePreamble, "trackball preamble"},
    {cmdcode::kDongleFinish, "dongle finish"},
    {cmdcode::kDeviceFinish, "trackball finish"},
    {upgradecode::kDongleStart, "receiver upgrade start"},
    {upgradecode::kDongleData, "receiver data packet"},
    {upgradecode::kDongleBlockCheck, "receiver block check"},
    {upgradecode::kDongleBlockCommit, "receiver block commit"},
    {upgradecode::kDongleImageEnd, "receiver image end"},
    {upgradecode::kDongleVerdict, "receiver image verdict"},
    {upgradecode::kDeviceStart, "trackball upgrade start"},
    {upgradecode::kDeviceData, "trackball data packet"},
    {upgradecode::kDeviceBlockCheck, "trackball block check"},
    {upgradecode::kDeviceBlockCommit, "trackball block commit"},
    {upgradecode::kDeviceImageEnd, "trackball image end"},
    {upgradecode::kDeviceVerdict, "trackball image verdict"},
}};
// The words of a firmware target: `word` is what every log and message calls it, `part` the
// part it is of the product, which the screen adds where the two could be mixed up.
struct TargetWords {
  FirmwareTarget target;
  const char* word;
  const char* part;
};
inline constexpr std::array<TargetWords, 2> kTargetWords{{
    {kTargetDevice, "trackball", "device"},
    {kTargetDongle, "receiver", "dongle"},
}};
// The table's row of a target; any target but the trackball is the receiver's.
[[nodiscard]] constexpr const TargetWords& targetWords(FirmwareTarget target) {
  return target == kTargetDevice ? kTargetWords[0] : kTargetWords[1];
}
// A firmware target in the words every log and message uses: "trackball" or "receiver".
[[nodiscard]] constexpr const char* targetWord(FirmwareTarget target) { return targetWords(target).word; }
// The name of a command code; "unknown command" for a code not in the table.
[[nodiscard]] constexpr const char* commandName(int code) {
  for (const CommandName& entry : kCommandNames) {
    if (entry.code == code) return entry.name;
  }
  return "unknown command";
}
// The number the support log puts after a request's name: the block of a block commit, the
// packet of a data request; -1 for the others.
[[nodiscard]] constexpr int requestNumber(int code, const Message& payload) {
  const bool indexed = code == upgradecode::kDongleBlockCommit || code == upgradecode::kDeviceBlockCommit ||
                       code == upgradecode::kDongleData || code == upgradecode::kDeviceData;
  return indexed ? le::load16(&payload[upgrademsg::kIndexAt]) : -1;
}

// ---- The transfer's units: an image goes in blocks of kBlockSize bytes, a block in packets of
// the variant's size. What the messages must hold follows from the variant table.
inline constexpr int kBlockSize = 1024;
[[nodiscard]] constexpr int packetSizeOfVariant(int variant) { return variantRules(variant).packetSize; }
// The packets of a full block; the last of them may be shorter.
[[nodiscard]] constexpr int packetsPerBlock(const ProtocolVariant& variant) {
  return variant.packetSize > 0 ? (kBlockSize + variant.packetSize - 1) / variant.packetSize : 0;
}
// The largest packet of any variant, kNoVariant's included: what a data request and a firmware
// packet hold.
inline constexpr int kPacketSize = [] {
  int largest = kNoVariant.packetSize;
  for (const ProtocolVariant& v : kProtocolVariants) largest = v.packetSize > largest ? v.packetSize : largest;
  return largest;
}();
// The most packets a full block has in any variant: what a block status's bitmap holds.
inline constexpr int kMostPacketsPerBlock = [] {
  int most = packetsPerBlock(kNoVariant);
  for (const ProtocolVariant& v : kProtocolVariants) most = packetsPerBlock(v) > most ? packetsPerBlock(v) : most;
  return most;
}();

// ---- The firmware file's 32-byte header.
namespace fwheader {
inline constexpr int kSize = 32;
inline constexpr int kVersionA = 1, kVersionB = 2, kVersionC = 3;  // the version text's first three numbers
inline constexpr int kTarget = 4;                                  // FirmwareTarget
inline constexpr int kModelCode = 5;                               // three bytes
inline constexpr int kVersionD = 8;                                // the fourth number
inline constexpr int kBodyLength = 28;                             // 32-bit little-endian, signed
}  // namespace fwheader

}  // namespace orbitrack
