/*
 * Checks the upgrade messages, the variant table they depend on and the byte order helpers beneath
 * them. Builders are first held against literal byte layouts, then their output goes through the
 * matching readers, so a mistake made alike in builder and reader is still caught by the layouts.
 * Block statuses depend on the variant, which sets where the sum lies behind the packet bitmap;
 * the table tests make sure the two cannot overlap. The closing tests take input at and past the
 * limits: packet numbers off the bitmap, bodies too long or null.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "core/byte_order.h"
#include "protocol/upgrade_messages.h"

namespace orbitrack {
namespace {

using Bytes = std::map<std::size_t, std::uint8_t>;  // message byte -> value; every other byte is 0

constexpr std::uint8_t kDongleType = msgtype::kDongleUpgrade;
constexpr std::uint8_t kDeviceType = msgtype::kDeviceUpgrade;

// The length is narrowed to one byte and the copy has no bound of its own, so callers must pass no
// more bytes than the packet array holds; the tests here stay within kPacketSize.
upgrade::Data dataOf(std::uint16_t index, std::vector<std::uint8_t> bytes) {
  upgrade::Data data;
  data.index = index;
  data.length = static_cast<std::uint8_t>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.bytes.begin());
  return data;
}

// Takes packet numbers, not bitmap bytes, so the tests depend on markArrived for the bit
// positions; the literal layouts below pin those down.
upgrade::BlockStatus statusOf(std::vector<int> arrived, std::uint32_t sum) {
  upgrade::BlockStatus status;
  for (const int i : arrived) status.markArrived(i);
  status.sum = sum;
  return status;
}

// The layouts the tool and the receiver have always put on the wire.
struct Layout {
  std::string name;
  Message built;
  Bytes expected;
};

// Multi-byte numbers are laid low byte first. In a block status, packet i is bit i % 8 of byte 2 +
// i / 8: packet 9 sets 0x02 in byte 3, packet 31 sets 0x80 in byte 5, and packet 68 sets 0x10 in
// byte 10. The same kind of message appears with its sum at byte 6 and at byte 12, because the
// variant decides that.
std::vector<Layout> layouts() {
  return {
      {"start",
       upgrade::buildStart(kDeviceType, {0x00012345, {2, 7, 9}}),
       {{0, 31}, {1, 0x01}, {8, 0x45}, {9, 0x23}, {10, 0x01}, {12, 2}, {13, 7}, {14, 9}}},
      {"data",
       upgrade::buildData(kDongleType, dataOf(0x0102, {0xAA, 0xBB, 0xCC})),
       {{0, 30}, {1, 0x02}, {2, 0x02}, {3, 0x01}, {4, 3}, {5, 0xAA}, {6, 0xBB}, {7, 0xCC}}},
      {"block check",
       upgrade::buildBlockCheck(kDeviceType, {0xDEADBEEF}),
       {{0, 31}, {1, 0x03}, {6, 0xEF}, {7, 0xBE}, {8, 0xAD}, {9, 0xDE}}},
      {"block commit",
       upgrade::buildCommit(kDongleType, {0x0203, 32}),
       {{0, 30}, {1, 0x04}, {2, 0x03}, {3, 0x02}, {4, 32}, {5, 0x01}}},
      {"image end", upgrade::buildImageEnd(kDeviceType), {{0, 31}, {1, 0x06}}},
      {"verdict good", upgrade::buildVerdict(kDeviceType, {true}), {{0, 31}, {1, 0x07}, {2, 1}}},
      {"verdict bad", upgrade::buildVerdict(kDongleType, {false}), {{0, 30}, {1, 0x07}}},
      {"start accepted", upgrade::buildAnswer(kDongleType, upgrademsg::kStartAck), {{0, 30}, {1, 1}}},
      {"upgrade done", upgrade::buildAnswer(kDeviceType, upgrademsg::kUpgradeDone), {{0, 31}, {1, 8}}},
      {"block status, sum at 6",
       upgrade::buildBlockStatus(kDeviceType, variantRules(0), statusOf({0, 1, 9, 31}, 0x11223344)),
       {{0, 31}, {1, 3}, {2, 0x03}, {3, 0x02}, {5, 0x80}, {6, 0x44}, {7, 0x33}, {8, 0x22}, {9, 0x11}}},
      {"block status, sum at 12",
       upgrade::buildBlockStatus(kDeviceType, variantRules(1), statusOf({0, 68}, 0x0A0B0C0D)),
       {{0, 31}, {1, 3}, {2, 0x01}, {10, 0x10}, {12, 0x0D}, {13, 0x0C}, {14, 0x0B}, {15, 0x0A}}},
      {"commit accepted",
       upgrade::buildCommitAck(kDongleType, {true, 0x0105}),
       {{0, 30}, {1, 5}, {2, 1}, {4, 0x05}, {5, 0x01}}},
      {"commit refused", upgrade::buildCommitAck(kDongleType, {false, 7}), {{0, 30}, {1, 5}, {4, 7}}},
      {"image total",
       upgrade::buildImageTotal(kDeviceType, {0xA1B2C3D4}),
       {{0, 31}, {1, 6}, {2, 0xD4}, {3, 0xC3}, {4, 0xB2}, {5, 0xA1}}},
  };
}

TEST(UpgradeMessages, BuildersLayBytesWhereTheWireHasThem) {
  for (const Layout& c : layouts()) {
    for (std::size_t i = 0; i < kMessageSize; ++i) {
      // A byte missing from the layout must be 0, so what a builder writes beyond its own fields
      // fails as well.
      const auto want = c.expected.count(i) != 0 ? c.expected.at(i) : std::uint8_t{0};
      EXPECT_EQ(c.built[i], want) << c.name << ", byte " << i;
    }
  }
}

TEST(UpgradeMessages, RequestsReadBackAsBuilt) {
  const upgrade::Start start{0xFEDCBA98, {1, 255, 0}};
  const upgrade::Start startRead = upgrade::readStart(upgrade::buildStart(kDongleType, start));
  EXPECT_EQ(startRead.bodyLength, start.bodyLength);
  EXPECT_EQ(startRead.version, start.version);

  // An empty packet, a partly filled one and the largest one the message takes.
  for (const std::uint8_t length : {std::uint8_t{0}, std::uint8_t{15}, std::uint8_t{kPacketSize}}) {
    std::vector<std::uint8_t> bytes(length);
    // Counts down from 0xF0 and stays above zero for these lengths, so data cannot be mistaken for
    // the zeros of an unfilled message.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0xF0 - i);
    const upgrade::Data data = dataOf(0xFFFF, bytes);
    const upgrade::Data read = upgrade::readData(upgrade::buildData(kDeviceType, data));
    EXPECT_EQ(read.index, data.index);
    EXPECT_EQ(read.length, data.length);
    // Compares the whole arrays, so the bytes past the length have to agree too.
    EXPECT_EQ(read.bytes, data.bytes) << "length " << int{length};
  }

  EXPECT_EQ(upgrade::readBlockCheck(upgrade::buildBlockCheck(kDongleType, {0x80000001})).blockSum, 0x80000001u);
  // 69 is the largest packet count a block reaches in the variant table.
  const upgrade::Commit commit = upgrade::readCommit(upgrade::buildCommit(kDeviceType, {0xABCD, 69}));
  EXPECT_EQ(commit.block, 0xABCD);
  EXPECT_EQ(commit.packetCount, 69);
  for (const bool good : {true, false}) {
    EXPECT_EQ(upgrade::readVerdict(upgrade::buildVerdict(kDeviceType, {good})).good, good);
  }
}

TEST(UpgradeMessages, AnswersReadBackAsBuilt) {
  for (const ProtocolVariant& variant : kProtocolVariants) {
    // Every packet of a full block, then every other one.
    const int packets = (kBlockSize + variant.packetSize - 1) / variant.packetSize;
    for (const int step : {1, 2}) {
      std::vector<int> arrived;
      for (int i = 0; i < packets; i += step) arrived.push_back(i);
      // The sum's four bytes differ from each other, 0x01020304 and then 0x02040608, so a swapped
      // order or a shifted position shows.
      const upgrade::BlockStatus sent = statusOf(arrived, 0x01020304U * static_cast<unsigned>(step));
      const Message m = upgrade::buildBlockStatus(kDongleType, variant, sent);
      // The reader needs the variant the builder had: the message does not say where its sum is.
      const upgrade::BlockStatus read = upgrade::readBlockStatus(m, variant);
      EXPECT_EQ(read.sum, sent.sum) << "variant " << variant.number;
      for (int i = 0; i < packets; ++i) {
        // With step 1 every packet must be reported; with step 2 the odd ones must read as
        // missing, which a reader that sets too many bits would fail.
        EXPECT_EQ(read.arrived(i), i % step == 0) << "variant " << variant.number << ", packet " << i;
      }
    }
  }
  // Pairs each outcome with an extreme block number, so a refusal must still carry its block.
  for (const upgrade::CommitAck ack : {upgrade::CommitAck{true, 0}, upgrade::CommitAck{false, 0xFFFF}}) {
    const upgrade::CommitAck read = upgrade::readCommitAck(upgrade::buildCommitAck(kDeviceType, ack));
    EXPECT_EQ(read.accepted, ack.accepted);
    EXPECT_EQ(read.block, ack.block);
  }
  EXPECT_EQ(upgrade::readImageTotal(upgrade::buildImageTotal(kDongleType, {0xFFFFFFFF})).total, 0xFFFFFFFFu);
}

// A full block's bitmap ends before the variant's sum, or the sum would overwrite packets' bits.
TEST(ProtocolVariants, ABlocksBitmapEndsBeforeItsSum) {
  for (const ProtocolVariant& variant : kProtocolVariants) {
    const int packets = (kBlockSize + variant.packetSize - 1) / variant.packetSize;
    // The first byte after the bitmap: 69 packets take 9 bytes, 2 to 10, so the end is 11 and a
    // sum at byte 12 is clear of it.
    const std::size_t bitmapEnd = upgrade::kBitmapAt + static_cast<std::size_t>((packets + 7) / 8);
    EXPECT_LE(bitmapEnd, variant.blockSumAt) << "variant " << variant.number;
    EXPECT_LE(variant.packetSize, kPacketSize) << "variant " << variant.number;
    EXPECT_EQ(variantRules(variant.number).usagePage, variant.usagePage);
    // Looking up by number and by usage page must lead to the same row, so two rows cannot share a
    // page.
    EXPECT_EQ(variantOfUsagePage(variant.usagePage), variant.number);
    EXPECT_TRUE(isProtocolVariant(variant.number));
  }
  // An unknown number gives a row numbered -1, and an unknown usage page gives -1 itself. The
  // check below feeds that -1 back in, so a failed lookup cannot pass for a variant.
  EXPECT_EQ(variantRules(3).number, -1);
  EXPECT_EQ(variantOfUsagePage(0xFF00), -1);
  EXPECT_FALSE(isProtocolVariant(variantOfUsagePage(0xFF00)));
  EXPECT_FALSE(isProtocolVariant(3));
}

// A row the transfer cannot work with is refused at compile time (a static_assert over the
// table); here the rule itself, on the table's rows and on rows that would break the transfer.
TEST(ProtocolVariants, ARowMustFitTheUpgradeMessages) {
  // Starts from a real row and changes just the two fields under test, so a refusal comes from
  // them and not from another field.
  const auto row = [](int packetSize, std::size_t blockSumAt) {
    ProtocolVariant v = kProtocolVariants[1];
    v.packetSize = packetSize;
    v.blockSumAt = blockSumAt;
    return v;
  };
  struct Case {
    const char* name;
    ProtocolVariant variant;
    bool fits;
  };
  // Several limits are tried apart. Moving the sum to byte 14 ends the overlap for 86 packets, yet
  // they still exceed the bitmap. Packets of 16 bytes make 64 bits, bytes 2 to 9, and fit before a
  // sum at 12. A count of 256 does not fit the commit's one count byte, which ends at 255.
  const Case cases[] = {
      {"variant 0", kProtocolVariants[0], true},
      {"variant 1", kProtocolVariants[1], true},
      {"variant 2", kProtocolVariants[2], true},
      {"no variant", kNoVariant, true},
      // 86 packets: their bits reach byte 12, where the sum is, and beyond the bitmap's 72.
      {"packets of 12 bytes", row(12, 12), false},
      {"packets of 12 bytes, sum moved behind them", row(12, 14), false},
      {"packets of 16 bytes, sum at byte 12", row(16, 12), true},
      {"empty packets", row(0, 12), false},
      {"packets past a data request", row(122, 12), false},
      {"256 packets, more than a commit counts", row(4, 40), false},
      {"a sum past the answer's bytes", row(32, 60), false},
  };
  for (const Case& c : cases) EXPECT_EQ(upgrade::fitsTheMessages(c.variant), c.fits) << c.name;
  // Every packet of the table's fullest block has its bit.
  for (const ProtocolVariant& variant : kProtocolVariants) {
    EXPECT_LE(packetsPerBlock(variant), upgrade::kMaxBitmapPackets) << "variant " << variant.number;
    EXPECT_LE(variant.packetSize, kPacketSize) << "variant " << variant.number;
  }
  // Literal values on purpose: a change to the variant table that moves either limit has to be
  // noticed here.
  EXPECT_EQ(kPacketSize, 32);
  EXPECT_EQ(kMostPacketsPerBlock, 69);
}

TEST(UpgradeMessages, BitsOutsideTheBitmapAreNeverSet) {
  // The first number off either end. Marking them must change nothing, as the comparison with an
  // untouched bitmap shows, and asking for them must answer false without reading outside it.
  upgrade::BlockStatus status = statusOf({-1, upgrade::kMaxBitmapPackets}, 0);
  EXPECT_EQ(status.bitmap, upgrade::BlockStatus{}.bitmap);
  EXPECT_FALSE(status.arrived(-1));
  EXPECT_FALSE(status.arrived(upgrade::kMaxBitmapPackets));
}

TEST(UpgradeMessages, ABodyBecomesAMessageWithZerosPastIt) {
  // A body starts with the kind, which lands in byte 1 behind the type. Just two of the total's
  // four bytes are given, so the upper two read as zero and the total is 0x5678.
  const std::uint8_t body[] = {upgrademsg::kImageTotal, 0x78, 0x56};
  const Message m = upgrade::fromBody(kDeviceType, body, sizeof body);
  EXPECT_EQ(m[0], kDeviceType);
  EXPECT_EQ(upgrade::kindOf(m), upgrademsg::kImageTotal);
  EXPECT_EQ(upgrade::readImageTotal(m).total, 0x5678u);

  // Longer than a message: the excess is dropped, while the message's last byte is still filled
  // from the body.
  std::vector<std::uint8_t> longBody(300, 0x5A);
  const Message cut = upgrade::fromBody(kDeviceType, longBody.data(), longBody.size());
  EXPECT_EQ(cut[kMessageSize - 1], 0x5A);
  // A null body counts as empty whatever length comes with it, leaving the type byte and zeros.
  EXPECT_EQ(upgrade::fromBody(kDongleType, nullptr, 5), upgrade::buildAnswer(kDongleType, 0));
}

TEST(ByteOrder, LittleEndianBothWays) {
  struct Case {
    std::uint32_t value;
    std::uint8_t bytes[4];
  };
  // The two values with a single 0xFF at one end catch a byte lost or sign-extended while
  // shifting.
  for (const Case c : {Case{0x12345678, {0x78, 0x56, 0x34, 0x12}}, Case{0x000000FF, {0xFF, 0, 0, 0}},
                       Case{0xFF000000, {0, 0, 0, 0xFF}}}) {
    std::uint8_t out[4] = {};
    le::store32(out, c.value);
    EXPECT_EQ(0, std::memcmp(out, c.bytes, 4)) << std::hex << c.value;
    EXPECT_EQ(le::load32(c.bytes), c.value);
    // The same bytes read as 16 bits give the low half: 0x5678 for 0x12345678.
    EXPECT_EQ(le::load16(c.bytes), c.value & 0xFFFF);
    // The third byte is a marker behind the two that store16 may write; the value passed in is
    // wider than 16 bits, so its upper half must be dropped.
    std::uint8_t out16[3] = {0, 0, 0xEE};
    le::store16(out16, c.value);
    EXPECT_EQ(out16[0], c.bytes[0]);
    EXPECT_EQ(out16[1], c.bytes[1]);
    EXPECT_EQ(out16[2], 0xEE) << "store16 wrote past its two bytes";
  }
}

}  // namespace
}  // namespace orbitrack
