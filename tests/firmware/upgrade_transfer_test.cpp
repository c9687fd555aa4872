/*
 * These tests drive the upgrade transfer from the outside: they feed target answers to
 * handleUpgradeMessage and check the requests, events and block position that result. A recording
 * link replaces the connection and plays back which command is in flight, which decides whether an
 * answer is acted on. The fixture writes a firmware file, loads it and keeps its raw bytes, so
 * payloads are compared with the source data and not with the loader's own view. Single steps come
 * first, usually by planting a command in flight; whole transfers then run against a simulated
 * target that rebuilds the image and can lose or spoil packets. Load an image before delivering
 * answers, because loading also sets the channel's active flag and the link's variant.
 */
#include "firmware/upgrade_transfer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "firmware/firmware_file_writer.h"
#include "protocol/upgrade_messages.h"

namespace orbitrack {
namespace {

using test::FirmwareFileContents;

std::string targetName(FirmwareTarget t) { return t == kTargetDevice ? "device" : "dongle"; }

// Message type and request codes of one channel, which let a test body run for either target.
// codesOf fills this by position, so a change in field order must be repeated there.
struct Codes {
  std::uint8_t type;
  std::int32_t start, data, check, commit, end, verdict;
};

Codes codesOf(FirmwareTarget t) {
  using namespace upgradecode;
  if (t == kTargetDevice) {
    return {msgtype::kDeviceUpgrade, kDeviceStart,    kDeviceData,   kDeviceBlockCheck,
            kDeviceBlockCommit,      kDeviceImageEnd, kDeviceVerdict};
  }
  return {msgtype::kDongleUpgrade, kDongleStart,    kDongleData,   kDongleBlockCheck,
          kDongleBlockCommit,      kDongleImageEnd, kDongleVerdict};
}

// Low byte first: bytes C4 09 read as 0x09C4, which is 2500. There is no bounds check, so at + 1
// must lie inside the message.
std::uint32_t readU16(const Message& m, std::size_t at) {
  return static_cast<std::uint32_t>(m[at]) | static_cast<std::uint32_t>(m[at + 1]) << 8;
}
std::uint32_t readU32(const Message& m, std::size_t at) { return readU16(m, at) | readU16(m, at + 2) << 16; }
void putU16(Message& m, std::size_t at, std::uint32_t v) {
  m[at] = static_cast<std::uint8_t>(v);
  m[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Writes the low half first, matching readU32: 0x000109C4 becomes C4 09 01 00.
void putU32(Message& m, std::size_t at, std::uint32_t v) {
  putU16(m, at, v & 0xFFFF);
  putU16(m, at + 2, v >> 16);
}

// Plain sum of bytes, wrapping at 32 bits. It stops at the end of the vector, so a count that
// reaches past the last byte adds nothing.
std::uint32_t byteSum(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i < from + count && i < bytes.size(); ++i) sum += bytes[i];
  return sum;
}

struct Request {
  std::int32_t code;
  Message payload;
  bool awaitsReply;
  std::int32_t sendDelayMs;
  // Byte 0 of a full message is the message type and byte 1 the kind, so the payload must be
  // stored with its type byte still in front.
  [[nodiscard]] std::uint8_t kind() const { return payload[1]; }
};

// Stands in for the connection. Every queued request goes into `log`; the awaited ones also go
// into `awaited`, whose first entry is the command in flight. Requests that await no answer
// leave the connection's queue with their first write, so they never hold up that order.
class FakeLink final : public UpgradeLink {
 public:
  // Every request is logged, but only awaited ones occupy the in-flight order; data packets
  // therefore never become the current command.
  void queueUpgradeRequest(std::int32_t code, const Message& payload, bool awaitsReply,
                           std::int32_t sendDelayMs) override {
    log.push_back({code, payload, awaitsReply, sendDelayMs});
    if (awaitsReply) awaited.push_back(code);
  }
  // Counts the call even when nothing is in flight, so a test that expects zero completions also
  // catches a needless call on an empty queue.
  void completeCurrentCommand() override {
    ++completions;
    if (!awaited.empty()) awaited.pop_front();
  }
  // The value -1 means that nothing is in flight; the tests for ignored answers rely on it.
  [[nodiscard]] std::int32_t currentCommandCode() const override { return awaited.empty() ? -1 : awaited.front(); }
  // The map keeps ownership and the caller gets a borrowed pointer, or null for a target without
  // an image. Looking up with find avoids creating an empty entry, which operator[] would do.
  [[nodiscard]] DeviceFirmwareHelper* upgradeImage(FirmwareTarget target) override {
    const auto it = images.find(target);
    return it == images.end() ? nullptr : it->second.get();
  }
  // A target that was never loaded has no entry and counts as inactive.
  [[nodiscard]] bool upgradeActive(FirmwareTarget target) const override {
    const auto it = active.find(target);
    return it != active.end() && it->second;
  }
  [[nodiscard]] std::int32_t linkProtocolVariant() const override { return variant; }
  // The two records use opposite orders: a call with total 5 and progress 3 gives the text
  // "progress 3/5" but the pair {5, 3}.
  void raiseUpgradeProgress(std::int32_t total, std::int32_t progress) override {
    events.push_back("progress " + std::to_string(progress) + "/" + std::to_string(total));
    progressLog.emplace_back(total, progress);
  }
  void raiseUpgradeDone(FirmwareTarget target) override { events.push_back("done " + targetName(target)); }
  // The event text carries only the error code; tests that care about the block and block count
  // read the whole struct from failures.
  void raiseUpgradeFailed(FirmwareTarget target, const TransferFailure& failure) override {
    events.push_back("failed " + targetName(target) + " " + std::to_string(failure.errorCode));
    failures.push_back(failure);
  }

  // Requests and events since the previous call.
  std::vector<Request> takeRequests() {
    // Copies the tail and moves a cursor without erasing anything, because the whole-transfer test
    // walks the same log by index from the beginning.
    std::vector<Request> fresh(log.begin() + static_cast<std::ptrdiff_t>(requestsTaken), log.end());
    requestsTaken = log.size();
    return fresh;
  }
  std::vector<std::string> takeEvents() {
    std::vector<std::string> fresh(events.begin() + static_cast<std::ptrdiff_t>(eventsTaken), events.end());
    eventsTaken = events.size();
    return fresh;
  }

  std::vector<Request> log;
  std::deque<std::int32_t> awaited;
  std::map<FirmwareTarget, std::unique_ptr<DeviceFirmwareHelper>> images;
  std::map<FirmwareTarget, bool> active;
  std::int32_t variant = 0;
  std::vector<std::string> events;
  std::vector<TransferFailure> failures;
  std::vector<std::pair<std::int32_t, std::int32_t>> progressLog;
  int completions = 0;

 private:
  std::size_t requestsTaken = 0;
  std::size_t eventsTaken = 0;
};

// --- answers as a target sends them -----------------------------------------------------------

Message answer(FirmwareTarget t, std::uint8_t kind) {
  // Value-initialised, so every byte that a builder below doesn't set is zero; checks for a
  // missing sum depend on that.
  Message m{};
  m[0] = codesOf(t).type;
  m[1] = kind;
  return m;
}
Message startAck(FirmwareTarget t) { return answer(t, upgrademsg::kStartAck); }
// Byte 2 holds the accepted flag, byte 3 stays zero and the block index takes bytes 4 and 5, so it
// can name blocks up to 65535.
Message commitAck(FirmwareTarget t, bool accepted, std::uint32_t block) {
  Message m = answer(t, upgrademsg::kCommitAck);
  m[2] = accepted ? 1 : 0;
  putU16(m, 4, block);
  return m;
}
// The 32-bit total starts at byte 2, directly behind the kind, and is not aligned.
Message imageTotal(FirmwareTarget t, std::uint32_t total) {
  Message m = answer(t, upgrademsg::kImageTotal);
  putU32(m, 2, total);
  return m;
}
Message upgradeDone(FirmwareTarget t) { return answer(t, upgrademsg::kUpgradeDone); }
// A block status whose bitmap holds packets 0..count-1 except `missing`; no sum written.
Message blockStatus(FirmwareTarget t, std::int32_t count, const std::set<std::int32_t>& missing) {
  // Packet i sets bit i % 8 of byte 2 + i / 8. Packet 17, for example, is bit 1 of byte 4. Leaving
  // a bit clear is what reports the packet as missing.
  Message m = answer(t, upgrademsg::kBlockStatus);
  for (std::int32_t i = 0; i < count; ++i) {
    if (missing.count(i) == 0) m[static_cast<std::size_t>(2 + i / 8)] |= static_cast<std::uint8_t>(1U << (i % 8));
  }
  return m;
}
Message blockStatusWithSum(FirmwareTarget t, std::int32_t count, std::uint32_t sum, std::int32_t variant) {
  Message m = blockStatus(t, count, {});
  // The sum follows the bitmap, whose size depends on the packet size. A 1024-byte block is 32
  // packets of 32 bytes, filling bytes 2 to 5, so the sum sits at 6. With variant 1 it is 69
  // packets of 15 bytes, reaching byte 10, and the sum sits at 12.
  putU32(m, variant == 1 ? 12 : 6, sum);
  return m;
}

// --- fixture -------------------------------------------------------------------------------------

class TransferTest : public ::testing::Test {
 protected:
  // Writes a firmware file, loads it and registers it with the link as an active channel. The
  // variant is shared by the whole link, so a second load replaces it for both targets. A
  // declaredLength that differs from the body size yields a file whose header disagrees with its
  // contents.
  DeviceFirmwareHelper& load(FirmwareTarget t, std::size_t bodySize, std::int32_t variant,
                             std::optional<std::int32_t> declaredLength = std::nullopt) {
    FirmwareFileContents contents;
    contents.target = static_cast<std::uint8_t>(t);
    contents.version =
        t == kTargetDevice ? std::array<std::uint8_t, 4>{2, 7, 9, 1} : std::array<std::uint8_t, 4>{4, 1, 3, 8};
    contents.body = test::patternBody(bodySize, static_cast<std::uint8_t>(t * 40));
    contents.declaredLength = declaredLength;
    // One file name per target, so loading the second image doesn't overwrite the first one's
    // file.
    const std::string path = dir.file(targetName(t) + ".bin");
    test::writeFirmwareFile(path, contents);
    ::testing::internal::CaptureStdout();  // the loader's diagnostic line
    // Loading the same target again destroys the earlier helper, and references returned by
    // previous calls for that target then dangle.
    link.images[t] = std::make_unique<DeviceFirmwareHelper>(path, variant);
    (void)::testing::internal::GetCapturedStdout();
    link.active[t] = true;
    link.variant = variant;
    bodies[t] = contents.body;
    headers[t] = test::firmwareFileBytes(contents);
    // Only the first 32 bytes are kept, which covers the version and length fields that
    // expectStart compares.
    headers[t].resize(32);
    return *link.images[t];
  }

  // The handler takes the message without its type byte and gets the channel separately, so the
  // pointer starts at the kind. The length counts from there too: a length of 1 delivers the kind
  // alone.
  void deliver(FirmwareTarget t, const Message& m, std::size_t length = 62) {
    handleUpgradeMessage(link, t, m.data() + 1, length);
  }

  // A command of `code` in flight, as though it had been queued and written earlier.
  void setInFlight(std::int32_t code) { link.awaited.assign(1, code); }

  // The block's packets, in order, followed by its BlockCheck.
  void expectBlockSent(const std::vector<Request>& requests, FirmwareTarget t, std::int32_t block,
                       std::int32_t packetCount) {
    const std::vector<std::uint8_t>& body = bodies.at(t);
    // Must agree with the split the transfer uses: 15 data bytes per packet for variant 1 and 32
    // for the others.
    const std::size_t packetSize = link.variant == 1 ? 15 : 32;
    const std::size_t blockStart = static_cast<std::size_t>(block) * 1024;
    // The last block is usually short: for 2500 bytes, block 2 starts at 2048 and holds 452. The
    // block must lie inside the body, or the unsigned subtraction wraps.
    const std::size_t blockLength = std::min<std::size_t>(1024, body.size() - blockStart);
    // The extra one is the closing BlockCheck. This is an assertion because the loop below indexes
    // by packetCount; it leaves this helper only, and the calling test goes on.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(packetCount) + 1);
    for (std::int32_t i = 0; i < packetCount; ++i) {
      SCOPED_TRACE("packet " + std::to_string(i));
      const std::size_t from = static_cast<std::size_t>(i) * packetSize;
      // Full packets except possibly the last: in a block of 452 bytes, packet 14 starts at 448
      // and carries 4.
      expectPacket(requests[static_cast<std::size_t>(i)], t, block, i, std::min(packetSize, blockLength - from));
    }
    // The expected sum is computed from the raw body, so it checks the helper's arithmetic as well
    // as the request.
    expectBlockCheck(requests.back(), t, byteSum(body, blockStart, blockLength));
  }

  void expectPacket(const Request& r, FirmwareTarget t, std::int32_t block, std::int32_t index, std::size_t length) {
    const Codes codes = codesOf(t);
    const std::size_t packetSize = link.variant == 1 ? 15 : 32;
    // The index on the wire counts from the start of the block, so finding the data in the body
    // needs the block offset added. Block 1, packet 2 at 32 bytes starts at 1088.
    const std::size_t from = static_cast<std::size_t>(block) * 1024 + static_cast<std::size_t>(index) * packetSize;
    EXPECT_EQ(r.code, codes.data);
    EXPECT_FALSE(r.awaitsReply);
    EXPECT_EQ(r.sendDelayMs, 0);
    EXPECT_EQ(r.payload[0], codes.type);
    EXPECT_EQ(r.kind(), upgrademsg::kData);
    EXPECT_EQ(readU16(r.payload, 2), static_cast<std::uint32_t>(index));
    // Asserted before the data is compared, since both ranges below are built from this length.
    ASSERT_EQ(static_cast<std::size_t>(r.payload[4]), length);
    const auto& body = bodies.at(t);
    EXPECT_TRUE(std::equal(r.payload.begin() + 5, r.payload.begin() + 5 + static_cast<std::ptrdiff_t>(length),
                           body.begin() + static_cast<std::ptrdiff_t>(from)));
    // The rest of a short packet must be zero, so bytes of an earlier packet can't linger behind
    // the data.
    EXPECT_TRUE(std::all_of(r.payload.begin() + 5 + static_cast<std::ptrdiff_t>(length), r.payload.end(),
                            [](std::uint8_t b) { return b == 0; }));
  }

  // The caller lists the offsets it accounts for, and any other non-zero byte fails. A new payload
  // field therefore has to be added to the lists in the helpers below.
  static void expectZeroExcept(const Message& m, const std::set<std::size_t>& listed) {
    for (std::size_t i = 0; i < m.size(); ++i) {
      if (listed.count(i) == 0) {
        ASSERT_EQ(m[i], 0) << "byte " << i;
      }
    }
  }

  void expectBlockCheck(const Request& r, FirmwareTarget t, std::uint32_t sum) {
    EXPECT_EQ(r.code, codesOf(t).check);
    EXPECT_TRUE(r.awaitsReply);
    EXPECT_EQ(r.sendDelayMs, 0);
    EXPECT_EQ(r.kind(), upgrademsg::kBlockCheck);
    // A BlockCheck always carries its sum at byte 6, whatever the variant; only the sum in the
    // target's answer moves.
    EXPECT_EQ(readU32(r.payload, 6), sum);
    expectZeroExcept(r.payload, {0, 1, 6, 7, 8, 9});
  }

  // Unlike the other awaited requests checked here, a commit must be queued with a send delay of
  // 20. It also repeats the packet count of the block in byte 4.
  void expectCommit(const Request& r, FirmwareTarget t, std::uint32_t block, std::uint8_t packets) {
    EXPECT_EQ(r.code, codesOf(t).commit);
    EXPECT_TRUE(r.awaitsReply);
    EXPECT_EQ(r.sendDelayMs, 20);
    EXPECT_EQ(r.payload[0], codesOf(t).type);
    EXPECT_EQ(r.kind(), upgrademsg::kBlockCommit);
    EXPECT_EQ(readU16(r.payload, 2), block);
    EXPECT_EQ(r.payload[4], packets);
    EXPECT_EQ(r.payload[5], 0x01);
    expectZeroExcept(r.payload, {0, 1, 2, 3, 4, 5});
  }

  void expectSimple(const Request& r, FirmwareTarget t, std::int32_t code, std::uint8_t kind) {
    EXPECT_EQ(r.code, code);
    EXPECT_TRUE(r.awaitsReply);
    EXPECT_EQ(r.sendDelayMs, 0);
    EXPECT_EQ(r.payload[0], codesOf(t).type);
    EXPECT_EQ(r.kind(), kind);
  }

  void expectStart(const Request& r, FirmwareTarget t) {
    const auto& header = headers.at(t);
    expectSimple(r, t, codesOf(t).start, upgrademsg::kStart);
    // The four length bytes are compared raw with the file header, so the byte order has to
    // survive unchanged and the length is the declared one, even if the body is shorter.
    EXPECT_TRUE(std::equal(r.payload.begin() + 8, r.payload.begin() + 12, header.begin() + 28))
        << "body length from header offset 28";
    EXPECT_EQ(r.payload[12], header[1]);
    EXPECT_EQ(r.payload[13], header[2]);
    EXPECT_EQ(r.payload[14], header[3]);
    // Only three version bytes are sent. For the dongle's 4, 1, 3, 8 they are 4, 1 and 3, and byte
    // 15 must stay zero.
    expectZeroExcept(r.payload, {0, 1, 8, 9, 10, 11, 12, 13, 14});
  }

  // Declared before the link and so destroyed after it, which keeps the directory in place while
  // the loaded helpers exist.
  test::TempDir dir;
  FakeLink link;
  // The bytes written to each file, kept apart from the helpers as an independent source of
  // expected values.
  std::map<FirmwareTarget, std::vector<std::uint8_t>> bodies;
  std::map<FirmwareTarget, std::vector<std::uint8_t>> headers;
};

using Events = std::vector<std::string>;

// --- one image, step by step ------------------------------------------------------------------

TEST_F(TransferTest, DongleImageOf2500BytesGoesInThreeBlocks) {
  // 2500 bytes split into 1024, 1024 and 452, giving 32, 32 and 15 packets; the last packet holds
  // 4 bytes.
  const FirmwareTarget t = kTargetDongle;
  DeviceFirmwareHelper& image = load(t, 2500, 0);

  queueUpgradeStart(link, t);
  auto requests = link.takeRequests();
  ASSERT_EQ(requests.size(), 1U);
  expectStart(requests[0], t);
  EXPECT_EQ(readU32(requests[0].payload, 8), 2500U);
  EXPECT_EQ(requests[0].payload[12], 4);
  EXPECT_EQ(requests[0].payload[13], 1);
  EXPECT_EQ(requests[0].payload[14], 3);

  deliver(t, startAck(t));
  // The start answer alone sets off the whole first block with its check, and no progress is
  // reported until a block has been committed.
  expectBlockSent(link.takeRequests(), t, 0, 32);
  EXPECT_TRUE(link.takeEvents().empty());

  const std::int32_t packetCounts[] = {32, 32, 15};
  for (std::int32_t block = 0; block < 3; ++block) {
    SCOPED_TRACE("block " + std::to_string(block));
    // The sum is fetched again in each round because getCrc() covers the block the image is on at
    // that moment.
    deliver(t, blockStatusWithSum(t, packetCounts[block], image.getCrc(), 0));
    requests = link.takeRequests();
    ASSERT_EQ(requests.size(), 1U);
    expectCommit(requests[0], t, static_cast<std::uint32_t>(block), static_cast<std::uint8_t>(packetCounts[block]));
    EXPECT_TRUE(link.takeEvents().empty());

    deliver(t, commitAck(t, true, static_cast<std::uint32_t>(block)));
    requests = link.takeRequests();
    // An accepted commit counts the block as finished, so after block 0 the event reads 1/3.
    EXPECT_EQ(link.takeEvents(), Events{"progress " + std::to_string(block + 1) + "/3"});
    if (block < 2) {
      expectBlockSent(requests, t, block + 1, packetCounts[block + 1]);
      if (block == 1) {
        // Fifteen packets and one BlockCheck, which makes index 14 the last data packet.
        ASSERT_EQ(requests.size(), 16U);
        EXPECT_EQ(requests[14].payload[4], 4) << "last packet of the image";
      }
    } else {
      ASSERT_EQ(requests.size(), 1U);
      expectSimple(requests[0], t, upgradecode::kDongleImageEnd, upgrademsg::kImageEnd);
      expectZeroExcept(requests[0].payload, {0, 1});
    }
  }

  // The target's total equals the image's own, so the verdict sent back is 1. Completion is not
  // announced yet; that waits for the target's last answer.
  deliver(t, imageTotal(t, image.totalCrc()));
  requests = link.takeRequests();
  ASSERT_EQ(requests.size(), 1U);
  expectSimple(requests[0], t, upgradecode::kDongleVerdict, upgrademsg::kVerdict);
  EXPECT_EQ(requests[0].payload[2], 1);
  expectZeroExcept(requests[0].payload, {0, 1, 2});
  EXPECT_TRUE(link.takeEvents().empty());

  deliver(t, upgradeDone(t));
  EXPECT_TRUE(link.takeRequests().empty());
  // Progress is raised once more with the same numbers just before the completion event.
  EXPECT_EQ(link.takeEvents(), (Events{"progress 3/3", "done dongle"}));
  // One start, three checks, three commits, one image end and one verdict were queued as awaited;
  // each must have been completed exactly once for this to be empty.
  EXPECT_TRUE(link.awaited.empty());
}

TEST_F(TransferTest, BitmapGapsResendExactlyTheMissingPackets) {
  const FirmwareTarget t = kTargetDongle;
  DeviceFirmwareHelper& image = load(t, 2500, 0);
  // Planting the command skips the start exchange: a block status is accepted because a block
  // check is in flight, and the image is on block 0 from loading.
  setInFlight(upgradecode::kDongleBlockCheck);

  deliver(t, blockStatus(t, 32, {3, 17}));

  const auto requests = link.takeRequests();
  // The status has no sum, yet only the two gaps are resent. Gaps are thus handled before the sum
  // is looked at, since a wrong sum would bring back the whole block.
  ASSERT_EQ(requests.size(), 3U);
  expectPacket(requests[0], t, 0, 3, 32);
  expectPacket(requests[1], t, 0, 17, 32);
  // The renewed check covers the full block, not just the packets sent again.
  expectBlockCheck(requests[2], t, image.getCrc());
  EXPECT_TRUE(link.takeEvents().empty());
  EXPECT_EQ(image.currentBlock(), 0);
}

TEST_F(TransferTest, Variant1BitmapReachesByteTen) {
  const FirmwareTarget t = kTargetDevice;
  // 1024 bytes at 15 per packet are 68 full packets, 1020 bytes in all, and packet 68 with the
  // remaining 4. That is why the bitmap needs nine bytes.
  DeviceFirmwareHelper& image = load(t, 1024, 1);
  setInFlight(upgradecode::kDeviceBlockCheck);

  // Packet 68 lies in bitmap byte 10, bit 4; packet 8 in byte 3, bit 0.
  deliver(t, blockStatus(t, 69, {8, 68}));

  const auto requests = link.takeRequests();
  ASSERT_EQ(requests.size(), 3U);
  expectPacket(requests[0], t, 0, 8, 15);
  expectPacket(requests[1], t, 0, 68, 4);
  expectBlockCheck(requests[2], t, image.getCrc());
}

TEST_F(TransferTest, WrongBlockSumResendsTheWholeBlock) {
  const FirmwareTarget t = kTargetDevice;
  DeviceFirmwareHelper& image = load(t, 2500, 0);
  image.setCurrentBlock(1);
  setInFlight(upgradecode::kDeviceBlockCheck);

  // The bitmap is complete and only the sum is off by one, so there is no telling which packet is
  // bad and all 32 must go again.
  deliver(t, blockStatusWithSum(t, 32, image.getCrc() + 1, 0));

  expectBlockSent(link.takeRequests(), t, 1, 32);
  // A whole resend raises progress although nothing moved, unlike a resend of gaps, which raises
  // no event.
  EXPECT_EQ(link.takeEvents(), Events{"progress 1/3"}) << "numbers unchanged";
  EXPECT_EQ(image.currentBlock(), 1);
}

TEST_F(TransferTest, ShortAnswerReadsMissingBytesAsZero) {
  const FirmwareTarget t = kTargetDongle;
  load(t, 2500, 0);
  setInFlight(upgradecode::kDongleBlockCheck);

  // Only the kind byte arrives: an empty bitmap, so every packet goes again.
  deliver(t, blockStatus(t, 32, {}), 1);
  // The buffer behind the pointer does hold a full bitmap. The full resend shows that the given
  // length decides what is read, not the memory that follows.
  expectBlockSent(link.takeRequests(), t, 0, 32);

  // No body at all: not even a kind to act on.
  handleUpgradeMessage(link, t, nullptr, 62);
  handleUpgradeMessage(link, t, startAck(t).data() + 1, 0);
  EXPECT_TRUE(link.takeRequests().empty());
  // Exactly one check is left: the planted one was completed by the first answer and replaced by
  // the new check, and the two empty deliveries touched nothing.
  EXPECT_EQ(link.awaited, std::deque<std::int32_t>{upgradecode::kDongleBlockCheck});
}

TEST_F(TransferTest, UnloadedImageStillStartsAndChecksWithZero) {
  const FirmwareTarget t = kTargetDevice;
  // The header claims 5000 bytes but the body has 100, so loading fails while the header values
  // remain readable.
  DeviceFirmwareHelper& image = load(t, 100, 0, 5000);  // shorter than it claims
  ASSERT_FALSE(image.loaded());

  queueUpgradeStart(link, t);
  auto requests = link.takeRequests();
  ASSERT_EQ(requests.size(), 1U);
  expectStart(requests[0], t);
  EXPECT_EQ(readU32(requests[0].payload, 8), 5000U);

  deliver(t, startAck(t));
  requests = link.takeRequests();
  // No data packets come out of an image that didn't load; the check goes out alone with a sum of
  // 0.
  ASSERT_EQ(requests.size(), 1U);
  expectBlockCheck(requests[0], t, 0);
}

// --- CommitAck
// ------------------------------------------------------------------------------------

struct CommitCase {
  std::string name;
  FirmwareTarget target;
  std::int32_t current;
  // The index the target puts in its answer, which need not be the block the transfer is on.
  std::uint32_t named;
  std::int32_t expectedCurrent;
  bool expectImageEnd;
  std::string expectedProgress;
};

class CommitAckTest : public TransferTest, public ::testing::WithParamInterface<CommitCase> {};

// Naming the current block moves on by one, while naming another block makes that one current. An
// index at or past the block count ends the image instead of sending data.
TEST_P(CommitAckTest, MovesToTheBlockTheTargetNames) {
  const CommitCase& c = GetParam();
  DeviceFirmwareHelper& image = load(c.target, 6 * 1024, 0);  // six full blocks
  // An exact multiple of 1024 makes every block 32 packets, so one expected count serves all rows.
  image.setCurrentBlock(c.current);
  setInFlight(codesOf(c.target).commit);

  deliver(c.target, commitAck(c.target, true, c.named));

  EXPECT_EQ(image.currentBlock(), c.expectedCurrent);
  const auto requests = link.takeRequests();
  if (c.expectImageEnd) {
    ASSERT_EQ(requests.size(), 1U);
    expectSimple(requests[0], c.target, codesOf(c.target).end, upgrademsg::kImageEnd);
  } else {
    expectBlockSent(requests, c.target, c.expectedCurrent, 32);
  }
  EXPECT_EQ(link.takeEvents(), Events{c.expectedProgress});
}

// The last two rows keep the named index, 1000 or 65535, as the current block while progress stays
// at 6/6: the clamp applies to the report, not to the stored position. The lambda turns each name
// into part of the test name, so names must be unique and purely alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Indices, CommitAckTest,
    ::testing::Values(CommitCase{"CurrentAdvances", kTargetDongle, 0, 0, 1, false, "progress 1/6"},
                      CommitCase{"JumpAhead", kTargetDevice, 2, 5, 5, false, "progress 5/6"},
                      CommitCase{"GoBack", kTargetDongle, 3, 1, 1, false, "progress 1/6"},
                      CommitCase{"LastBlockEnds", kTargetDevice, 5, 5, 6, true, "progress 6/6"},
                      CommitCase{"BlockCountEnds", kTargetDongle, 2, 6, 6, true, "progress 6/6"},
                      CommitCase{"FarPastIsClamped", kTargetDevice, 1, 1000, 1000, true, "progress 6/6"},
                      CommitCase{"LargestIndexIsClamped", kTargetDongle, 0, 65535, 65535, true, "progress 6/6"}),
    [](const auto& info) { return info.param.name; });

TEST_F(TransferTest, RefusedCommitFailsTheChannelAndSendsNothingMore) {
  for (const FirmwareTarget t : {kTargetDevice, kTargetDongle}) {
    SCOPED_TRACE(targetName(t));
    DeviceFirmwareHelper& image = load(t, 2500, 0);
    image.setCurrentBlock(1);
    setInFlight(codesOf(t).commit);

    deliver(t, commitAck(t, false, 1));

    // A refusal is final: there is no resend and no retry of the commit, and the block position
    // stays where the failure happened.
    EXPECT_TRUE(link.takeRequests().empty());
    EXPECT_EQ(link.takeEvents(), Events{"failed " + targetName(t) + " " + std::to_string(upgradeerror::kRefused)});
    EXPECT_EQ(image.currentBlock(), 1);
    EXPECT_TRUE(link.awaited.empty());

    // Later answers find nothing in flight.
    deliver(t, commitAck(t, true, 1));
    // The link still has the channel marked active here, so it is the empty in-flight slot alone
    // that keeps these answers from restarting the transfer.
    deliver(t, startAck(t));
    EXPECT_TRUE(link.takeRequests().empty());
    EXPECT_TRUE(link.takeEvents().empty());
  }
}

// Every way the transfer itself ends a channel names the block it was on: a refused commit, and a
// block that never arrives whole however often it is resent.
struct BlockFailureCase {
  const char* name;
  FirmwareTarget target;
  std::size_t bodySize;
  std::int32_t block;
  bool refuse;  // else every block status misses a packet
  // The first three values are the error code, the block the transfer was on and the image's block
  // count. Block 12 of 96, for example, is 12, 96 with no shift to counting from one.
  TransferFailure expected;
};

class BlockFailureTest : public TransferTest, public ::testing::WithParamInterface<BlockFailureCase> {};

// A refusal fails on the first answer. The other rows report packet 1 missing each time until the
// transfer gives up, which shows as kNoAnswer although the target does answer. The exact number of
// attempts is left open, as long as it stays within 100.
TEST_P(BlockFailureTest, TheFailureNamesTheBlockAndItsCount) {
  const BlockFailureCase& c = GetParam();
  DeviceFirmwareHelper& image = load(c.target, c.bodySize, 0);
  image.setCurrentBlock(c.block);
  const Codes codes = codesOf(c.target);
  // Bounded: a transfer that never gives up fails the test instead of looping.
  for (int answers = 0; answers < 100 && link.failures.empty(); ++answers) {
    if (c.refuse) {
      setInFlight(codes.commit);
      deliver(c.target, commitAck(c.target, false, static_cast<std::uint32_t>(c.block)));
    } else {
      // Set anew in each round, so the queue holds exactly one command whatever the previous
      // answer left in it.
      setInFlight(codes.check);
      deliver(c.target, blockStatus(c.target, image.packetCount(), {1}));
    }
  }
  ASSERT_EQ(link.failures.size(), 1U);
  EXPECT_EQ(link.failures[0], c.expected);
  EXPECT_EQ(link.takeEvents().back(), "failed " + targetName(c.target) + " " + std::to_string(c.expected.errorCode));
  EXPECT_EQ(image.currentBlock(), c.block) << "the failure moves no block on";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, BlockFailureTest,
    ::testing::Values(
        BlockFailureCase{"DeviceRefusesTheFirstBlock", kTargetDevice, 2500, 0, true, {upgradeerror::kRefused, 0, 3, 0}},
        BlockFailureCase{"DongleRefusesTheLastBlock", kTargetDongle, 2500, 2, true, {upgradeerror::kRefused, 2, 3, 0}},
        BlockFailureCase{
            "DeviceRefusesBlock12Of96", kTargetDevice, 96 * 1024, 12, true, {upgradeerror::kRefused, 12, 96, 0}},
        BlockFailureCase{
            "DongleBlockNeverWhole", kTargetDongle, 6 * 1024, 4, false, {upgradeerror::kNoAnswer, 4, 6, 0}},
        BlockFailureCase{"DeviceBlockNeverWhole", kTargetDevice, 2500, 1, false, {upgradeerror::kNoAnswer, 1, 3, 0}}),
    [](const auto& info) { return info.param.name; });

// --- verdict and completion -------------------------------------------------------------------

TEST_F(TransferTest, ImageTotalDecidesTheVerdict) {
  const FirmwareTarget t = kTargetDevice;
  DeviceFirmwareHelper& image = load(t, 2500, 0);
  // Guards the row with a total of 0 below: if the image's own total were 0, that row would be a
  // match and not a mismatch.
  ASSERT_NE(image.totalCrc(), 0U);
  struct Case {
    std::uint32_t total;
    std::uint8_t verdict;
  };
  // One row is off in the lowest bits and one differs only in the top bit, so a comparison of
  // fewer than 32 bits would wrongly accept the latter.
  for (const Case c : {Case{image.totalCrc(), 1}, Case{image.totalCrc() + 1, 0}, Case{0, 0},
                       Case{image.totalCrc() ^ 0x80000000U, 0}}) {
    SCOPED_TRACE(c.total);
    // Each pass leaves a verdict request in flight, so the image end has to be planted again
    // before the next total is accepted.
    setInFlight(upgradecode::kDeviceImageEnd);
    deliver(t, imageTotal(t, c.total));
    const auto requests = link.takeRequests();
    ASSERT_EQ(requests.size(), 1U);
    expectSimple(requests[0], t, upgradecode::kDeviceVerdict, upgrademsg::kVerdict);
    EXPECT_EQ(requests[0].payload[2], c.verdict);
    EXPECT_TRUE(link.takeEvents().empty());
  }
}

TEST_F(TransferTest, DeviceCompletionStartsTheDongle) {
  DeviceFirmwareHelper& device = load(kTargetDevice, 2500, 0);
  load(kTargetDongle, 1500, 0);
  // Puts the device past its last block, as after a full transfer, so its three blocks count as
  // finished.
  device.setCurrentBlock(device.blockCount());
  setInFlight(upgradecode::kDeviceVerdict);

  deliver(kTargetDevice, upgradeDone(kTargetDevice));

  // The total covers both images: three device blocks and two for the dongle's 1500 bytes, of
  // which none is sent yet.
  EXPECT_EQ(link.takeEvents(), (Events{"progress 3/5", "done device"}));
  const auto requests = link.takeRequests();
  ASSERT_EQ(requests.size(), 1U);
  expectStart(requests[0], kTargetDongle);
  EXPECT_EQ(readU32(requests[0].payload, 8), 1500U);
}

TEST_F(TransferTest, OtherCompletionsStartNothing) {
  load(kTargetDevice, 2500, 0).setCurrentBlock(3);
  setInFlight(upgradecode::kDeviceVerdict);
  deliver(kTargetDevice, upgradeDone(kTargetDevice));
  // Without a dongle image the total is the device's three blocks alone.
  EXPECT_EQ(link.takeEvents(), (Events{"progress 3/3", "done device"}));
  EXPECT_TRUE(link.takeRequests().empty()) << "no dongle image";

  load(kTargetDongle, 1024, 0).setCurrentBlock(1);
  setInFlight(upgradecode::kDongleVerdict);
  deliver(kTargetDongle, upgradeDone(kTargetDongle));
  // The finished device image is still loaded and still counts: three blocks plus the dongle's
  // one. A dongle completion doesn't start the device in turn.
  EXPECT_EQ(link.takeEvents(), (Events{"progress 4/4", "done dongle"}));
  EXPECT_TRUE(link.takeRequests().empty());
}

// Each image is clamped to its own block count before adding. The device at 40 counts as 3 and the
// dongle moves from 1 to 2, giving 5/5; a clamp on the sum alone would let one image hide the
// other's remaining blocks.
TEST_F(TransferTest, ProgressCountsBothImagesClampedEach) {
  load(kTargetDevice, 2500, 0).setCurrentBlock(40);  // past its three blocks
  DeviceFirmwareHelper& dongle = load(kTargetDongle, 2048, 0);
  dongle.setCurrentBlock(1);
  setInFlight(upgradecode::kDongleBlockCommit);

  deliver(kTargetDongle, commitAck(kTargetDongle, true, 1));

  EXPECT_EQ(link.takeEvents(), Events{"progress 5/5"});
  ASSERT_EQ(link.takeRequests().size(), 1U);  // ImageEnd
}

// --- answers that must be ignored -------------------------------------------------------------

struct IgnoredCase {
  std::string name;
  FirmwareTarget channel;
  std::int32_t inFlight;  // -1: nothing in flight
  Message answer;
};

class IgnoredAnswerTest : public TransferTest, public ::testing::WithParamInterface<IgnoredCase> {};

// Both images are loaded, so an answer that acts on the wrong channel shows up as well. An ignored
// answer must not even complete the command in flight, since the real answer may still come.
TEST_P(IgnoredAnswerTest, LeavesEverythingAsItWas) {
  const IgnoredCase& c = GetParam();
  load(kTargetDevice, 2500, 0);
  load(kTargetDongle, 2500, 0);
  if (c.inFlight >= 0) setInFlight(c.inFlight);
  const auto before = link.awaited;

  deliver(c.channel, c.answer);

  EXPECT_TRUE(link.takeRequests().empty());
  EXPECT_TRUE(link.takeEvents().empty());
  EXPECT_EQ(link.completions, 0);
  EXPECT_EQ(link.awaited, before);
  EXPECT_EQ(link.images[kTargetDevice]->currentBlock(), 0);
  EXPECT_EQ(link.images[kTargetDongle]->currentBlock(), 0);
}

// The rows cover the wrong phase, the wrong channel, an idle link and kinds that are no answers.
// In the echo rows the matching request is in flight, so it is the kind itself that must be turned
// down.
INSTANTIATE_TEST_SUITE_P(
    Answers, IgnoredAnswerTest,
    ::testing::Values(
        IgnoredCase{"StartAckWhileStatusQueryInFlight", kTargetDongle, cmdcode::kDongleVersionQuery,
                    startAck(kTargetDongle)},
        IgnoredCase{"StartAckWithNothingInFlight", kTargetDevice, -1, startAck(kTargetDevice)},
        IgnoredCase{"DeviceAnswerToDongleRequest", kTargetDevice, upgradecode::kDongleStart, startAck(kTargetDevice)},
        IgnoredCase{"DongleAnswerToDeviceRequest", kTargetDongle, upgradecode::kDeviceStart, startAck(kTargetDongle)},
        IgnoredCase{"BlockStatusWhileStarting", kTargetDongle, upgradecode::kDongleStart,
                    blockStatus(kTargetDongle, 32, {})},
        IgnoredCase{"CommitAckWhileChecking", kTargetDevice, upgradecode::kDeviceBlockCheck,
                    commitAck(kTargetDevice, false, 0)},
        IgnoredCase{"DoneWhileEnding", kTargetDevice, upgradecode::kDeviceImageEnd, upgradeDone(kTargetDevice)},
        IgnoredCase{"TotalWhileInVerdict", kTargetDongle, upgradecode::kDongleVerdict, imageTotal(kTargetDongle, 0)},
        IgnoredCase{"KindZero", kTargetDongle, upgradecode::kDongleStart, answer(kTargetDongle, 0)},
        IgnoredCase{"DataEchoed", kTargetDongle, upgradecode::kDongleData, answer(kTargetDongle, upgrademsg::kData)},
        IgnoredCase{"CommitEchoed", kTargetDevice, upgradecode::kDeviceBlockCommit,
                    answer(kTargetDevice, upgrademsg::kBlockCommit)},
        IgnoredCase{"VerdictEchoed", kTargetDevice, upgradecode::kDeviceVerdict,
                    answer(kTargetDevice, upgrademsg::kVerdict)},
        IgnoredCase{"KindNine", kTargetDongle, upgradecode::kDongleVerdict, answer(kTargetDongle, 9)}),
    [](const auto& info) { return info.param.name; });

TEST_F(TransferTest, AnswersWithTheChannelFlagClearAreIgnored) {
  for (const FirmwareTarget t : {kTargetDevice, kTargetDongle}) {
    SCOPED_TRACE(targetName(t));
    load(t, 2500, 0);
    // Cleared after loading, because load() sets the flag. The right command is in flight for both
    // answers, which leaves the flag as the only reason to ignore them.
    link.active[t] = false;
    setInFlight(codesOf(t).start);
    deliver(t, startAck(t));
    setInFlight(codesOf(t).commit);
    deliver(t, commitAck(t, false, 0));
    EXPECT_TRUE(link.takeRequests().empty());
    EXPECT_TRUE(link.takeEvents().empty());
    EXPECT_EQ(link.completions, 0);
  }
}

// --- where the block sum sits -----------------------------------------------------------------

struct SumCase {
  std::string name;
  FirmwareTarget target;
  std::int32_t variant;
  // Empty means that no sum is written, so the bytes where it is expected stay zero.
  std::optional<std::size_t> sumAt;  // where the correct sum is written
  bool expectCommit;
};

class BlockSumPositionTest : public TransferTest, public ::testing::WithParamInterface<SumCase> {};

// The bitmap is complete in every row, so the position of the sum alone decides between a commit
// and a resend of the whole block.
TEST_P(BlockSumPositionTest, SumIsReadBehindTheBitmap) {
  const SumCase& c = GetParam();
  DeviceFirmwareHelper& image = load(c.target, 1024, c.variant);
  const std::int32_t packets = image.packetCount();
  setInFlight(codesOf(c.target).check);

  Message status = blockStatus(c.target, packets, {});
  if (c.sumAt) putU32(status, *c.sumAt, image.getCrc());
  deliver(c.target, status);

  const auto requests = link.takeRequests();
  if (c.expectCommit) {
    ASSERT_EQ(requests.size(), 1U);
    expectCommit(requests[0], c.target, 0, static_cast<std::uint8_t>(packets));
  } else {
    expectBlockSent(requests, c.target, 0, packets);
  }
}

// Variants 0 and 2 share the layout with the sum at 6, and only variant 1 moves it to 12. The rows
// with a correct sum in the wrong place make sure the other position is not tried as well.
INSTANTIATE_TEST_SUITE_P(Variants, BlockSumPositionTest,
                         ::testing::Values(SumCase{"DongleVariant0", kTargetDongle, 0, 6, true},
                                           SumCase{"DeviceVariant0", kTargetDevice, 0, 6, true},
                                           SumCase{"DongleVariant2", kTargetDongle, 2, 6, true},
                                           SumCase{"DeviceVariant2", kTargetDevice, 2, 6, true},
                                           SumCase{"DongleVariant1", kTargetDongle, 1, 12, true},
                                           SumCase{"DeviceVariant1", kTargetDevice, 1, 12, true},
                                           SumCase{"DongleVariant0SumAt12", kTargetDongle, 0, 12, false},
                                           SumCase{"DeviceVariant2SumAt12", kTargetDevice, 2, 12, false},
                                           SumCase{"DongleVariant1NoSum", kTargetDongle, 1, std::nullopt, false},
                                           SumCase{"DeviceVariant1NoSum", kTargetDevice, 1, std::nullopt, false}),
                         [](const auto& info) { return info.param.name; });

// --- whole transfers against a simulated target -----------------------------------------------

// Receives requests the way a target's firmware would: rebuilds the image from the packets,
// reports its own bitmap and sums, and can lose or spoil packets on their first sending.
class SimulatedTarget {
 public:
  SimulatedTarget(FirmwareTarget target, std::int32_t variant)
      : target_(target), variant_(variant), packetSize_(variant == 1 ? 15 : 32) {}

  // Entries are erased when they strike, so the same packet gets through when it is sent again and
  // the transfer can finish.
  std::set<std::pair<std::int32_t, std::int32_t>> loseOnce;  // (block, packet)
  std::set<std::int32_t> spoilOnce;                          // blocks
  std::vector<std::uint8_t> image;
  int verdict = -1;

  // Takes one request as sent and returns the answer, or nothing for data packets, which await
  // none. Start sets the length and clears the state that all later steps work on, so it has to
  // come first.
  std::optional<Message> take(const Request& r) {
    switch (r.kind()) {
      case upgrademsg::kStart:
        length_ = readU32(r.payload, 8);
        image.clear();
        resetBlock(0);
        return startAck(target_);
      case upgrademsg::kData: {
        const auto index = static_cast<std::int32_t>(readU16(r.payload, 2));
        // The packet is dropped before it is recorded, so the next block status shows it as a gap.
        if (loseOnce.erase({block_, index}) > 0) return std::nullopt;
        const std::size_t at = static_cast<std::size_t>(index * packetSize_);
        // Bounded by the block buffer as well as the packet's length: with 15-byte packets, number
        // 68 starts at 1020 and has room for 4 bytes.
        for (std::size_t i = 0; i < r.payload[4] && at + i < buffer_.size(); ++i) {
          buffer_[at + i] = r.payload[5 + i];
        }
        // The packet still counts as received, so the bitmap is complete and only the sum betrays
        // the damage. XOR with a non-zero value always changes the byte, and the full resend later
        // overwrites it.
        if (index == 0 && spoilOnce.erase(block_) > 0) buffer_[0] ^= 0x5A;
        received_.insert(index);
        return std::nullopt;
      }
      case upgrademsg::kBlockCheck: {
        Message m = blockStatus(target_, packetCount(), missing());
        // Summed over what actually arrived, so lost or spoiled data shows in the answer and the
        // sender's own figures play no part.
        putU32(m, variant_ == 1 ? 12 : 6, byteSum(buffer_, 0, blockLength()));
        return m;
      }
      case upgrademsg::kBlockCommit: {
        const std::uint32_t named = readU16(r.payload, 2);
        // Has to precede resetBlock(), which empties the buffer and changes the block that
        // blockLength() is worked out from.
        image.insert(image.end(), buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(blockLength()));
        resetBlock(static_cast<std::int32_t>(named) + 1);
        return commitAck(target_, true, named);
      }
      case upgrademsg::kImageEnd: return imageTotal(target_, byteSum(image, 0, image.size()));
      case upgrademsg::kVerdict: verdict = r.payload[2]; return upgradeDone(target_);
      // Records a failure without stopping, and gives no answer to a request kind that a target
      // should never see.
      default: ADD_FAILURE() << "unexpected request kind " << int{r.kind()}; return std::nullopt;
    }
  }

 private:
  void resetBlock(std::int32_t block) {
    block_ = block;
    buffer_.assign(1024, 0);
    received_.clear();
  }
  std::size_t blockLength() const {
    const std::size_t start = static_cast<std::size_t>(block_) * 1024;
    // The comparison comes first to keep the unsigned subtraction from wrapping. For 2500 bytes,
    // block 2 gives 452 and block 3, past the end, gives 0.
    return length_ > start ? std::min<std::size_t>(1024, length_ - start) : 0;
  }
  std::int32_t packetCount() const {
    // Rounds up: 452 bytes at 32 give (452 + 31) / 32 = 15, and 1024 at 15 give (1024 + 14) / 15 =
    // 69.
    return static_cast<std::int32_t>((blockLength() + static_cast<std::size_t>(packetSize_) - 1) /
                                     static_cast<std::size_t>(packetSize_));
  }
  std::set<std::int32_t> missing() const {
    std::set<std::int32_t> gaps;
    for (std::int32_t i = 0; i < packetCount(); ++i) {
      if (received_.count(i) == 0) gaps.insert(i);
    }
    return gaps;
  }

  FirmwareTarget target_;
  std::int32_t variant_;
  std::int32_t packetSize_;
  std::size_t length_ = 0;
  std::int32_t block_ = 0;
  std::vector<std::uint8_t> buffer_;
  std::set<std::int32_t> received_;
};

struct RunCase {
  std::string name;
  std::int32_t variant;
  std::size_t deviceSize, dongleSize;  // 0: no image for that target
  // Both lists go to every target in the run; an entry for a block that an image doesn't have
  // simply never strikes.
  std::set<std::pair<std::int32_t, std::int32_t>> loseOnce;
  std::set<std::int32_t> spoilOnce;
};

class WholeTransferTest : public TransferTest, public ::testing::WithParamInterface<RunCase> {};

TEST_P(WholeTransferTest, TargetsReceiveTheExactImages) {
  const RunCase& c = GetParam();
  std::map<FirmwareTarget, SimulatedTarget> targets;
  std::int32_t deviceBlocks = 0, totalBlocks = 0;
  for (const auto& [t, size] : {std::pair{kTargetDevice, c.deviceSize}, std::pair{kTargetDongle, c.dongleSize}}) {
    if (size == 0) continue;
    const std::int32_t blocks = load(t, size, c.variant).blockCount();
    totalBlocks += blocks;
    if (t == kTargetDevice) deviceBlocks = blocks;
    SimulatedTarget target(t, c.variant);
    target.loseOnce = c.loseOnce;
    target.spoilOnce = c.spoilOnce;
    targets.emplace(t, std::move(target));
  }
  // Only the first channel is started by hand. With two images, the dongle's start has to come
  // from the device's completion.
  queueUpgradeStart(link, c.deviceSize > 0 ? kTargetDevice : kTargetDongle);

  // The writer's part: hand each request to its target in queue order, deliver the answers.
  std::size_t deviceDoneAt = 0;
  // Delivering an answer appends to the log, so the size is read again on each pass and the loop
  // ends once no new request appears.
  for (std::size_t next = 0; next < link.log.size(); ++next) {
    ASSERT_LT(next, 20000U) << "transfer does not end";
    // A copy, because deliver() can grow the vector and would leave a reference dangling.
    const Request r = link.log[next];
    const FirmwareTarget t = r.payload[0] == msgtype::kDeviceUpgrade ? kTargetDevice : kTargetDongle;
    if (r.awaitsReply) {
      // The command in flight must be the request being handed over; a mismatch means an earlier
      // command was completed too early or not at all.
      ASSERT_EQ(link.currentCommandCode(), r.code) << "queue order";
    }
    if (auto reply = targets.at(t).take(r)) {
      ASSERT_TRUE(r.awaitsReply);
      deliver(t, *reply);
      // The index behind the device's last request, which is where the dongle's start must land if
      // the completion queues it.
      if (t == kTargetDevice && upgrade::kindOf(*reply) == upgrademsg::kUpgradeDone) deviceDoneAt = next + 1;
    }
  }

  EXPECT_TRUE(link.awaited.empty());
  for (auto& [t, target] : targets) {
    SCOPED_TRACE(targetName(t));
    // The image the target pieced together is compared byte for byte with the file body, so lost
    // or spoiled packets must have been fully repaired.
    EXPECT_EQ(target.image, bodies.at(t));
    EXPECT_EQ(target.verdict, 1);
  }
  Events ends;
  std::copy_if(link.events.begin(), link.events.end(), std::back_inserter(ends),
               [](const std::string& e) { return e.rfind("progress", 0) != 0; });
  Events expectedEnds;
  if (c.deviceSize > 0) expectedEnds.push_back("done device");
  if (c.dongleSize > 0) expectedEnds.push_back("done dongle");
  EXPECT_EQ(ends, expectedEnds);

  ASSERT_FALSE(link.progressLog.empty());
  std::int32_t previous = 0;
  for (const auto& [total, progress] : link.progressLog) {
    EXPECT_EQ(total, totalBlocks);
    // Equal steps are allowed: a resent block and the completion both repeat the previous numbers.
    EXPECT_GE(progress, previous);
    EXPECT_LE(progress, total);
    previous = progress;
  }
  EXPECT_EQ(link.progressLog.back().second, totalBlocks);

  if (c.deviceSize > 0 && c.dongleSize > 0) {
    // The dongle's start is the first request after the device's completion.
    ASSERT_GT(deviceDoneAt, 0U);
    ASSERT_LT(deviceDoneAt, link.log.size());
    EXPECT_EQ(link.log[deviceDoneAt].code, upgradecode::kDongleStart);
    const auto doneAt = std::find(link.events.begin(), link.events.end(), "done device");
    // Makes sure there is an event in front of the completion before std::prev steps back to it.
    ASSERT_NE(doneAt, link.events.begin());
    // At that moment the device is complete and the dongle untouched. With 3000 and 1500 bytes
    // that reads 3/5.
    EXPECT_EQ(*std::prev(doneAt), "progress " + std::to_string(deviceBlocks) + "/" + std::to_string(totalBlocks));
  }
}

// The device's 2100 bytes in LostPackets leave 52 for block 2, just two packets, and both are
// lost, so that block starts with an empty bitmap. SpoiledBlocks damages the short last block too,
// and SingleByteImages checks one packet with one byte on both channels.
INSTANTIATE_TEST_SUITE_P(Runs, WholeTransferTest,
                         ::testing::Values(RunCase{"DongleOnly", 0, 0, 2500, {}, {}},
                                           RunCase{"DeviceOnlyVariant1", 1, 2500, 0, {}, {}},
                                           RunCase{"BothImagesVariant2", 2, 3000, 1500, {}, {}},
                                           RunCase{"LostPackets", 0, 2100, 2500, {{0, 3}, {0, 17}, {2, 0}, {2, 1}}, {}},
                                           RunCase{"LostPacketsVariant1", 1, 1100, 0, {{0, 68}, {0, 0}, {1, 0}}, {}},
                                           RunCase{"SpoiledBlocks", 0, 2500, 1024, {}, {0, 2}},
                                           RunCase{"SingleByteImages", 1, 1, 1, {}, {}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace orbitrack
