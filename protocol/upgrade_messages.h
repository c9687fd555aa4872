#pragma once
// The upgrade's requests and answers (message types 30 and 31), built and read by named field so
// that the tool and the emulated receiver share one layout. Byte 0 is the message type (the
// channel), byte 1 the kind (upgrademsg::k*); the fields follow at fixed message bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/messages.h"

namespace orbitrack::upgrade {

// ---- Requests, tool -> receiver.

// Start: the image's body length and the first three numbers of its version.
struct Start {
  std::uint32_t bodyLength = 0;
  std::array<std::uint8_t, 3> version{};
};
// Data: packet `index` of the current block, `length` image bytes (at most kPacketSize).
struct Data {
  std::uint16_t index = 0;
  std::uint8_t length = 0;
  std::array<std::uint8_t, kPacketSize> bytes{};
};
// Block check: the byte sum of the current block as the tool holds it.
struct BlockCheck {
  std::uint32_t blockSum = 0;
};
// Block commit: the block to store and how many packets it has.
struct Commit {
  std::uint16_t block = 0;
  std::uint8_t packetCount = 0;
};
// Verdict: whether the receiver's image sum matched the tool's.
struct Verdict {
  bool good = false;
};

[[nodiscard]] Message buildStart(std::uint8_t type, const Start& start);
[[nodiscard]] Message buildData(std::uint8_t type, const Data& data);
// The same from the packet's bytes where they are (at most kPacketSize of them are carried).
[[nodiscard]] Message buildData(std::uint8_t type, std::uint16_t index, std::span<const std::uint8_t> bytes);
[[nodiscard]] Message buildBlockCheck(std::uint8_t type, const BlockCheck& check);
[[nodiscard]] Message buildCommit(std::uint8_t type, const Commit& commit);
[[nodiscard]] Message buildImageEnd(std::uint8_t type);
[[nodiscard]] Message buildVerdict(std::uint8_t type, const Verdict& verdict);

// Readers take the whole message; they do not check its kind (byte 1).
[[nodiscard]] Start readStart(const Message& m);
// A length past kPacketSize is kept as sent; only the first kPacketSize bytes are carried.
[[nodiscard]] Data readData(const Message& m);
[[nodiscard]] BlockCheck readBlockCheck(const Message& m);
[[nodiscard]] Commit readCommit(const Message& m);
[[nodiscard]] Verdict readVerdict(const Message& m);

// ---- Answers, receiver -> tool.

// Block status: one bit per packet of the block that arrived (bit i%8 of byte 2 + i/8), then the
// byte sum of what arrived, at the variant's blockSumAt.
inline constexpr std::size_t kBitmapAt = 2;
// Every packet of a full block of any variant has its bit: a packet without one would never be
// seen to arrive, and its block would be sent again until the block check went unanswered.
inline constexpr int kMaxBitmapPackets = 8 * ((kMostPacketsPerBlock + 7) / 8);

// Message bytes of a data request's packet length and its first byte.
inline constexpr std::size_t kDataLengthAt = 4, kDataBytesAt = 5;

// Whether a variant's packets and block status fit the upgrade messages: packets of at least one
// byte, carried whole by a data request; at most 255 to a block (a commit counts them in one byte);
// a full block's bitmap ending before the block sum, and the sum within the bytes an answer
// handler is given.
[[nodiscard]] constexpr bool fitsTheMessages(const ProtocolVariant& variant) {
  if (variant.packetSize < 1 || kDataBytesAt + static_cast<std::size_t>(variant.packetSize) > kMessageSize) {
    return false;
  }
  const int packets = packetsPerBlock(variant);
  return packets <= 255 && packets <= kMaxBitmapPackets &&
         kBitmapAt + static_cast<std::size_t>((packets + 7) / 8) <= variant.blockSumAt &&
         variant.blockSumAt + 4 <= 1 + kUpgradeBodyLength;
}
static_assert(
    [] {
      for (const ProtocolVariant& v : kProtocolVariants) {
        if (!fitsTheMessages(v)) return false;
      }
      return fitsTheMessages(kNoVariant);
    }(),
    "every row of the variant table must fit the upgrade messages");
struct BlockStatus {
  std::array<std::uint8_t, kMaxBitmapPackets / 8> bitmap{};
  std::uint32_t sum = 0;
  [[nodiscard]] bool arrived(int index) const;
  void markArrived(int index);  // an index outside the bitmap is ignored
};
// Commit answer: whether the block was stored, and the block the receiver names.
struct CommitAck {
  bool accepted = false;
  std::uint16_t block = 0;
};
// Image total: the byte sum of the whole stored image.
struct ImageTotal {
  std::uint32_t total = 0;
};

// The answers without fields (start accepted, upgrade done) carry the kind alone.
[[nodiscard]] Message buildAnswer(std::uint8_t type, std::uint8_t kind);
// The bitmap's bytes up to the sum go out as they are; a variant whose sum sits at byte 6 carries
// 32 packets' bits.
[[nodiscard]] Message buildBlockStatus(std::uint8_t type, const ProtocolVariant& variant, const BlockStatus& status);
[[nodiscard]] Message buildCommitAck(std::uint8_t type, const CommitAck& ack);
[[nodiscard]] Message buildImageTotal(std::uint8_t type, const ImageTotal& total);

[[nodiscard]] BlockStatus readBlockStatus(const Message& m, const ProtocolVariant& variant);
[[nodiscard]] CommitAck readCommitAck(const Message& m);
[[nodiscard]] ImageTotal readImageTotal(const Message& m);

// The kind of an upgrade message (request or answer).
[[nodiscard]] constexpr std::uint8_t kindOf(const Message& m) { return m[1]; }
// A received message from its body (message byte 1 on, `length` bytes); bytes past the body read 0.
[[nodiscard]] Message fromBody(std::uint8_t type, const std::uint8_t* body, std::size_t length);

}  // namespace orbitrack::upgrade
