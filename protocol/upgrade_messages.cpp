/*
 * Turns the upgrade's field structs into fixed-size messages and back. Every build function starts
 * from newMessage, which zeroes the message and sets type and kind, and then stores its fields at
 * fixed offsets, so bytes that no field claims go out as 0. The readers load from the same offsets
 * and trust the caller to have picked the right one by kindOf. Only the block status depends on
 * the protocol variant, so its builder and its reader must be given the same one to agree on where
 * the bitmap ends and the sum begins.
 */
#include "protocol/upgrade_messages.h"

#include <algorithm>

#include "core/byte_order.h"

namespace orbitrack::upgrade {

namespace {
// Message bytes of the fields (byte 0 the type, byte 1 the kind).
constexpr std::size_t kIndexAt = upgrademsg::kIndexAt;  // data: packet; commit: block
// Byte 6 leaves bytes 2 to 5 of a block check at 0, since no other field is stored there.
constexpr std::size_t kBlockCheckSumAt = 6;
constexpr std::size_t kCommitCountAt = 4, kCommitFlagAt = 5;
constexpr std::uint8_t kCommitFlag = 0x01;  // always set by the tool; the receiver does not read it
constexpr std::size_t kStartLengthAt = 8, kStartVersionAt = 12;
constexpr std::size_t kVerdictAt = 2;
constexpr std::size_t kAcceptedAt = 2, kNamedBlockAt = 4;
constexpr std::size_t kImageTotalAt = 2;

Message newMessage(std::uint8_t type, std::uint8_t kind) {
  Message m{};
  m[0] = type;
  m[1] = kind;
  return m;
}

// Bitmap bytes a variant's block status carries: those before its sum.
std::size_t bitmapBytes(const ProtocolVariant& variant) {
  // With the sum at byte 6 this is min(6 - 2, bitmap size), so 4 bytes. The minimum keeps the copy
  // inside the bitmap array when a variant's sum sits further back. The subtraction is unsigned
  // and relies on blockSumAt not lying below kBitmapAt, which fitsTheMessages checks.
  return std::min(variant.blockSumAt - kBitmapAt, BlockStatus{}.bitmap.size());
}
}  // namespace

Message buildStart(std::uint8_t type, const Start& start) {
  Message m = newMessage(type, upgrademsg::kStart);
  le::store32(&m[kStartLengthAt], start.bodyLength);
  std::copy(start.version.begin(), start.version.end(), m.begin() + kStartVersionAt);
  return m;
}

Message buildData(std::uint8_t type, const Data& data) {
  const std::span<const std::uint8_t> bytes(data.bytes.data(), std::min<std::size_t>(data.length, data.bytes.size()));
  Message m = buildData(type, data.index, bytes);
  // The overload stored the clamped count; the caller's own length replaces it. A length above
  // kPacketSize therefore goes out unchanged although just kPacketSize bytes travel with it.
  m[kDataLengthAt] = data.length;
  return m;
}

Message buildData(std::uint8_t type, std::uint16_t index, std::span<const std::uint8_t> bytes) {
  Message m = newMessage(type, upgrademsg::kData);
  le::store16(&m[kIndexAt], index);
  // A short packet leaves the rest of the data area at 0, and the stored count tells how much is
  // image.
  const std::size_t n = std::min<std::size_t>(bytes.size(), kPacketSize);
  m[kDataLengthAt] = static_cast<std::uint8_t>(n);
  std::copy_n(bytes.begin(), n, m.begin() + kDataBytesAt);
  return m;
}

Message buildBlockCheck(std::uint8_t type, const BlockCheck& check) {
  Message m = newMessage(type, upgrademsg::kBlockCheck);
  le::store32(&m[kBlockCheckSumAt], check.blockSum);
  return m;
}

Message buildCommit(std::uint8_t type, const Commit& commit) {
  Message m = newMessage(type, upgrademsg::kBlockCommit);
  le::store16(&m[kIndexAt], commit.block);
  m[kCommitCountAt] = commit.packetCount;
  m[kCommitFlagAt] = kCommitFlag;
  return m;
}

Message buildImageEnd(std::uint8_t type) { return newMessage(type, upgrademsg::kImageEnd); }

Message buildVerdict(std::uint8_t type, const Verdict& verdict) {
  Message m = newMessage(type, upgrademsg::kVerdict);
  m[kVerdictAt] = verdict.good ? 1 : 0;
  return m;
}

Start readStart(const Message& m) {
  Start start;
  start.bodyLength = le::load32(&m[kStartLengthAt]);
  std::copy_n(m.begin() + kStartVersionAt, start.version.size(), start.version.begin());
  return start;
}

Data readData(const Message& m) {
  Data data;
  data.index = le::load16(&m[kIndexAt]);
  data.length = m[kDataLengthAt];
  // Copies the whole packet area whatever the length byte says, so a large length cannot move the
  // copy past it. Whoever uses data.length as a count must still limit it to bytes.size().
  std::copy_n(m.begin() + kDataBytesAt, data.bytes.size(), data.bytes.begin());
  return data;
}

BlockCheck readBlockCheck(const Message& m) { return {le::load32(&m[kBlockCheckSumAt])}; }

Commit readCommit(const Message& m) { return {le::load16(&m[kIndexAt]), m[kCommitCountAt]}; }

Verdict readVerdict(const Message& m) { return {m[kVerdictAt] != 0}; }

bool BlockStatus::arrived(int index) const {
  if (index < 0 || index >= kMaxBitmapPackets) return false;
  // Packet 10 is bit 2 of bitmap byte 1. The range check comes first because a negative index
  // would turn into a huge one in the cast.
  return (bitmap[static_cast<std::size_t>(index / 8)] >> (index % 8) & 1U) != 0;
}

void BlockStatus::markArrived(int index) {
  if (index < 0 || index >= kMaxBitmapPackets) return;
  // Or-ing the bit in makes a packet that arrives twice harmless to its neighbours' bits.
  bitmap[static_cast<std::size_t>(index / 8)] |= static_cast<std::uint8_t>(1U << (index % 8));
}

Message buildAnswer(std::uint8_t type, std::uint8_t kind) { return newMessage(type, kind); }

Message buildBlockStatus(std::uint8_t type, const ProtocolVariant& variant, const BlockStatus& status) {
  Message m = newMessage(type, upgrademsg::kBlockStatus);
  std::copy_n(status.bitmap.begin(), bitmapBytes(variant), m.begin() + kBitmapAt);
  le::store32(&m[variant.blockSumAt], status.sum);
  return m;
}

Message buildCommitAck(std::uint8_t type, const CommitAck& ack) {
  Message m = newMessage(type, upgrademsg::kCommitAck);
  m[kAcceptedAt] = ack.accepted ? 1 : 0;
  le::store16(&m[kNamedBlockAt], ack.block);
  return m;
}

Message buildImageTotal(std::uint8_t type, const ImageTotal& total) {
  Message m = newMessage(type, upgrademsg::kImageTotal);
  le::store32(&m[kImageTotalAt], total.total);
  return m;
}

BlockStatus readBlockStatus(const Message& m, const ProtocolVariant& variant) {
  BlockStatus status;
  // Packets beyond the carried bytes keep the 0 of a fresh status and so read as not arrived.
  std::copy_n(m.begin() + kBitmapAt, bitmapBytes(variant), status.bitmap.begin());
  status.sum = le::load32(&m[variant.blockSumAt]);
  return status;
}

CommitAck readCommitAck(const Message& m) { return {m[kAcceptedAt] != 0, le::load16(&m[kNamedBlockAt])}; }

ImageTotal readImageTotal(const Message& m) { return {le::load32(&m[kImageTotalAt])}; }

Message fromBody(std::uint8_t type, const std::uint8_t* body, std::size_t length) {
  Message m{};
  m[0] = type;
  // The body begins at message byte 1, hence the size less one. A longer body is cut, and a null
  // one leaves just the type.
  if (body != nullptr) std::copy_n(body, std::min(length, m.size() - 1), m.begin() + 1);
  return m;
}

}  // namespace orbitrack::upgrade
