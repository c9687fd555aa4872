// Block bookkeeping of the emulated targets and what they do after the end-of-upgrade commands.
#include <gtest/gtest.h>

#include "emulator/firmware_file.h"
#include "emulator_client.h"
#include "support/wait.h"

namespace orbitrack::emu::testing {
namespace {

// The default interface list is cleared first, so the receiver has just the given pages. A page's
// place in the list becomes its interface index, the first argument of receiverPath.
ReceiverConfig receiverWith(std::initializer_list<std::uint16_t> pages) {
  ReceiverConfig config;
  config.interfaces.clear();
  for (std::uint16_t page : pages) {
    InterfaceConfig ic;
    ic.usagePage = page;
    config.interfaces.push_back(ic);
  }
  return config;
}

// The variant does double duty: it picks the interface to open and the framing that Link and
// Uploader use on it.
struct TransferCase {
  const char* name;
  int variant;
  FirmwareTarget target;
  std::size_t bodySize;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const TransferCase& c, std::ostream* os) { *os << c.name; }

class EmulatorTransfer : public ::testing::TestWithParam<TransferCase> {};

// Runs a complete upload through Uploader::run, then compares three views of it: the stored image,
// the transfer state and the counters. Nothing is lost or damaged here, so each packet must count
// exactly once.
TEST_P(EmulatorTransfer, WholeTransferStoresTheImageAndSumsIt) {
  const TransferCase& c = GetParam();
  Emulator emulator;
  // The pages stand in variant order, so c.variant is also the right interface index for the path
  // below.
  const int id = emulator.addReceiver(receiverWith({kUsagePageVariant0, kUsagePageVariant1, kUsagePageVariant2}));
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(c.variant, id), c.variant);
  const std::vector<std::uint8_t> body = makeBody(c.bodySize, 11);
  Uploader up(link, c.target, c.variant, body);

  ASSERT_TRUE(up.run());
  EXPECT_EQ(up.imageTotal(), up.totalSum());
  EXPECT_EQ(emulator.receivedImage(id, c.target), body);
  // Each target keeps its own image, so an upload to one must leave the other's empty.
  EXPECT_TRUE(emulator.receivedImage(id, c.target == kTargetDevice ? kTargetDongle : kTargetDevice).empty());
  const TransferState state = emulator.transfer(id, c.target);
  // nextBlock is zero-based and moves on with each accepted commit, so after the last block it
  // equals the number of blocks.
  EXPECT_EQ(state.nextBlock, up.blocks());
  EXPECT_EQ(state.bodyLength, c.bodySize);
  EXPECT_TRUE(state.completed);
  // Comparing with a filled optional also fails a transfer that ended without any verdict.
  EXPECT_EQ(state.verdict, std::optional<bool>(true));

  // Packets are added up block by block because the last block may be short: 2500 bytes make
  // blocks of 1024, 1024 and 452.
  int packets = 0;
  for (int b = 0; b < up.blocks(); ++b) packets += up.packetCount(b);
  const Counters counters = emulator.counters(id);
  EXPECT_EQ(counters.packetsStored, static_cast<std::uint64_t>(packets));
  EXPECT_EQ(counters.commitsAccepted, static_cast<std::uint64_t>(up.blocks()));
  // Requests seen and packets stored must both equal the computed number, which rules out repeats
  // as well as losses.
  EXPECT_EQ(counters.count(RequestKind::upgradeData), static_cast<std::uint64_t>(packets));
  EXPECT_EQ(counters.packetsRejected, 0u);
}

// The sizes sit around the 1024-byte block: 1024 and 2048 end exactly on a boundary, 1100 leaves
// 76 bytes for a second block, and 5 bytes never fill one.
INSTANTIATE_TEST_SUITE_P(Cases, EmulatorTransfer,
                         ::testing::Values(TransferCase{"v0_device_partial_last_block", 0, kTargetDevice, 2500},
                                           TransferCase{"v0_dongle_one_whole_block", 0, kTargetDongle, 1024},
                                           TransferCase{"v1_device_69_packet_blocks", 1, kTargetDevice, 1100},
                                           TransferCase{"v1_dongle", 1, kTargetDongle, 2048},
                                           TransferCase{"v2_device", 2, kTargetDevice, 3000},
                                           TransferCase{"v0_tiny_body", 0, kTargetDongle, 5}),
                         [](const auto& info) { return std::string(info.param.name); });

class EmulatorBlockStatus : public ::testing::TestWithParam<int> {};

// Takes block 0 through its whole life: partly filled, refused, completed, accepted, committed
// again. The steps build on each other, since the packets held and the last check carry over from
// one commit to the next.
TEST_P(EmulatorBlockStatus, ReportsHeldPacketsAndTheirSumAndCommitsOnlyAWholeBlock) {
  const int variant = GetParam();
  Emulator emulator;
  const int id = emulator.addReceiver(receiverWith({kUsagePageVariant0, kUsagePageVariant1}));
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(variant, id), variant);
  // With 3000 bytes, blocks 0 and 1 are both whole, so the check of block 1 at the end covers a
  // full set of packets.
  Uploader up(link, kTargetDevice, variant, makeBody(3000, 5));
  ASSERT_TRUE(up.start());

  const int last = up.packetCount(0) - 1;  // 31 or 68: the bitmap's last byte
  // The gaps between these indexes make a misplaced bit show, and the last index proves that the
  // bitmap reaches the end of the block.
  const std::vector<int> sent = {0, 2, 5, last};
  for (int index : sent) ASSERT_TRUE(up.sendPacket(0, index));
  ASSERT_TRUE(up.sendPacket(0, 2));                   // a duplicate counts once
  ASSERT_TRUE(link.send(up.packet(0, 7, -1)));        // one byte short: rejected
  ASSERT_TRUE(link.send(up.packet(0, last + 1, 0)));  // past the block: rejected

  const auto status = up.check(0);
  ASSERT_TRUE(status);
  // The expected sum is built from the packets themselves: byte 4 holds the payload length and the
  // payload starts at byte 5. Going by index adds packet 2 once although it was sent twice.
  std::uint32_t heldSum = 0;
  for (int i = 0; i <= last; ++i) {
    const bool expected = std::find(sent.begin(), sent.end(), i) != sent.end();
    EXPECT_EQ(Uploader::received(*status, i), expected) << "packet " << i;
    if (expected) {
      const Message p = up.packet(0, i);
      heldSum += byteSum(p.data() + 5, p[4]);
    }
  }
  EXPECT_EQ(le32(*status, up.sumOffset()), heldSum);
  // The short packet and the one past the block make two; the duplicate is not a rejection.
  EXPECT_EQ(emulator.counters(id).packetsRejected, 2u);

  // A commit with gaps is refused and keeps the packets.
  const auto early = up.commit(0);
  // In a commit answer, byte 2 is 1 for accepted and 0 for refused, and the block number is echoed
  // from byte 4 on.
  ASSERT_TRUE(early);
  EXPECT_EQ((*early)[2], 0);
  EXPECT_EQ((*early)[4], 0);

  // Packets 0, 2, 5 and the last go out a second time here, so the sum below matches the block
  // only if they are not added twice.
  for (int i = 0; i <= last; ++i) ASSERT_TRUE(up.sendPacket(0, i));
  const auto full = up.check(0);
  ASSERT_TRUE(full);
  EXPECT_EQ(le32(*full, up.sumOffset()), up.blockSum(0));

  // The wrong packet count, then a block the target does not expect, are refused.
  const auto wrongCount = up.commit(0, last);
  ASSERT_TRUE(wrongCount);
  EXPECT_EQ((*wrongCount)[2], 0);
  const auto ahead = up.commit(1);
  ASSERT_TRUE(ahead);
  EXPECT_EQ((*ahead)[2], 0);
  // The echo is the block asked for, 1, and not the block the target is waiting for, which is
  // still 0.
  EXPECT_EQ((*ahead)[4], 1);

  // No new check or packet goes before this commit, so the two refusals must have left the block
  // and its checked sum as they were.
  const auto accepted = up.commit(0);
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)[2], 1);
  // The block number is read as 16 bits, low byte first.
  EXPECT_EQ((*accepted)[4] | ((*accepted)[5] << 8), 0);
  // A repeated commit of the block just accepted is accepted again and stores nothing twice.
  const auto again = up.commit(0);
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[2], 1);
  EXPECT_EQ(emulator.receivedImage(id, kTargetDevice).size(), 1024u);
  // The repeat must not move the target on either: a second step would give 2 and skip a block.
  EXPECT_EQ(emulator.transfer(id, kTargetDevice).nextBlock, 1);

  // The next block starts empty.
  const auto fresh = up.check(1);
  ASSERT_TRUE(fresh);
  for (int i = 0; i < up.packetCount(1); ++i) EXPECT_FALSE(Uploader::received(*fresh, i));
  EXPECT_EQ(le32(*fresh, up.sumOffset()), 0u);
  // The commit with gaps, the wrong count and the block ahead make three; the repeated commit was
  // accepted and does not count.
  EXPECT_EQ(emulator.counters(id).commitsRefused, 3u);
}

INSTANTIATE_TEST_SUITE_P(Variants, EmulatorBlockStatus, ::testing::Values(0, 1));

// A check carries the tool's own sum of the block, and a commit is accepted only if that sum
// agrees with what the target holds, even when no packet is missing.
TEST(EmulatorBlockRules, CommitIsRefusedWhenTheToolsSumDiffers) {
  Emulator emulator;
  const int id = emulator.addReceiver(ReceiverConfig{});
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  Uploader up(link, kTargetDongle, 0, makeBody(1500, 2));
  ASSERT_TRUE(up.start());
  ASSERT_TRUE(up.sendBlock(0));
  // The check is built by hand because Uploader::check sends the right sum. The tool's sum sits at
  // byte 6, low byte first, and is one too high here.
  Message wrongCheck = makeMessage({30, 0x03});
  putLe32(wrongCheck, 6, up.blockSum(0) + 1);
  ASSERT_TRUE(link.ask(wrongCheck, 3));
  const auto refused = up.commit(0);
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)[2], 0);
  // A correct check replaces the wrong one, and the commit then passes without any packet being
  // sent again.
  ASSERT_TRUE(up.check(0));
  const auto accepted = up.commit(0);
  ASSERT_TRUE(accepted);
  EXPECT_EQ((*accepted)[2], 1);
}

TEST(EmulatorBlockRules, UpgradeRequestsWithoutAStartAreIgnoredAndStartBeginsAfresh) {
  Emulator emulator;
  const int id = emulator.addReceiver(ReceiverConfig{});
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  Uploader up(link, kTargetDevice, 0, makeBody(2100, 3));

  // A data packet, a block check and a 0x06 request, each before any start: all three are counted
  // as ignored and none is answered.
  ASSERT_TRUE(up.sendPacket(0, 0));
  ASSERT_TRUE(link.send(makeMessage({31, 0x03})));
  ASSERT_TRUE(link.send(makeMessage({31, 0x06})));
  EXPECT_FALSE(link.next(0));
  EXPECT_EQ(emulator.counters(id).ignored, 3u);

  ASSERT_TRUE(up.start());
  const auto ack = up.transferBlock(0);
  ASSERT_TRUE(ack);
  EXPECT_EQ((*ack)[2], 1);
  EXPECT_EQ(emulator.receivedImage(id, kTargetDevice).size(), 1024u);
  // A second start in the middle of a transfer throws away the 1024 bytes already accepted and
  // expects block 0 again.
  ASSERT_TRUE(up.start());
  EXPECT_TRUE(emulator.receivedImage(id, kTargetDevice).empty());
  EXPECT_EQ(emulator.transfer(id, kTargetDevice).nextBlock, 0);

  // Pulling the receiver out loses the transfer in progress.
  ASSERT_TRUE(up.sendPacket(0, 0));
  ASSERT_TRUE(emulator.unplug(id));
  ASSERT_TRUE(emulator.plug(id));
  EXPECT_FALSE(emulator.transfer(id, kTargetDevice).started);
}

// ---- Restarts

struct RestartCase {
  const char* name;
  // Passed to Uploader::run as the verdict that closes the transfer.
  bool goodVerdict;
  bool expectNewVersion;
};
void PrintTo(const RestartCase& c, std::ostream* os) { *os << c.name; }

class EmulatorDongleRestart : public ::testing::TestWithParam<RestartCase> {};

// The dongle leaves the bus after its finish under either verdict; the verdict only decides which
// version it comes back with.
TEST_P(EmulatorDongleRestart, LeavesTheBusAfterItsFinishAndComesBack) {
  const RestartCase& c = GetParam();
  Emulator emulator;
  const auto backend = emulator.createBackend();
  // The recorder must exist before the receiver is added, or the first two arrivals would be
  // missed.
  NoticeRecorder recorder(*backend);
  ReceiverConfig config = receiverWith({kUsagePageVariant0, kUsagePageVariant2});
  config.restartDelayMs = 100;
  config.newDongleFourth = 9;
  config.dongleVersion = makeVersionBlock(1, 0, 0, 1);
  const int id = emulator.addReceiver(config);
  ASSERT_EQ(recorder.waitFor(2).size(), 2u);
  const std::vector<std::uint8_t> body = makeBody(2000, 8);
  {
    // This link lives only in the inner scope, because a handle opened before the restart stays
    // dead and the returned dongle needs a new one.
    Link link(*backend, receiverPath(0, id), 0);
    Uploader up(link, kTargetDongle, 0, body);
    ASSERT_TRUE(up.run(c.goodVerdict, 3, 1, 4));

    const auto done = link.ask(kDongleFinish, 0x01);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)[3] & 0x10, 0x10);
    // The open interface fails once the dongle has left the bus.
    EXPECT_FALSE(link.next(3000));
    // A last read of -1 means the interface failed; a mere timeout would leave 0, as at the end of
    // this test.
    EXPECT_EQ(link.lastRead(), -1);
  }
  // Six notices in all, counting the two already waited for: both interfaces arrive, leave and
  // arrive again.
  const auto notices = recorder.waitFor(6);
  const std::vector<std::pair<bool, std::string>> expected = {
      {true, receiverPath(0, id)},  {true, receiverPath(1, id)}, {false, receiverPath(0, id)},
      {false, receiverPath(1, id)}, {true, receiverPath(0, id)}, {true, receiverPath(1, id)}};
  EXPECT_EQ(notices, expected);
  ASSERT_TRUE(emulator.pluggedIn(id));

  Link again(*backend, receiverPath(0, id), 0);
  ASSERT_TRUE(again.open());
  const auto version = again.ask(kDongleVersionQuery, 0x02);
  ASSERT_TRUE(version);
  // The body has no version mark, so a good install reports the 3, 1, 4 given at the start plus
  // the configured fourth number 9.
  const VersionBlock expectedVersion = c.expectNewVersion ? makeVersionBlock(3, 1, 4, 9) : makeVersionBlock(1, 0, 0, 1);
  EXPECT_TRUE(std::equal(expectedVersion.begin(), expectedVersion.end(), version->begin() + 4));
  EXPECT_EQ(emulator.dongleVersion(id), expectedVersion);
  // The image stays readable after the restart, even when the bad verdict kept it from being
  // installed.
  EXPECT_EQ(emulator.receivedImage(id, kTargetDongle), body);

  // The install is used up: a second finish answers and stays on the bus.
  ASSERT_TRUE(again.ask(kDongleFinish, 0x01));
  // The wait of 300 ms is well past the 100 ms restart delay, so a second restart would show up as
  // a failed read.
  EXPECT_FALSE(again.next(300));
  EXPECT_EQ(again.lastRead(), 0);
}

INSTANTIATE_TEST_SUITE_P(Verdicts, EmulatorDongleRestart,
                         ::testing::Values(RestartCase{"good_verdict_installs", true, true},
                                           RestartCase{"bad_verdict_keeps_old", false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Only the trackball restarts, so the receiver stays on the bus and the same link sees the finish
// answer, the link going down and the link coming back.
TEST(EmulatorDeviceRestart, DropsTheLinkAfterItsFinishAndReturnsWithTheNewVersion) {
  Emulator emulator;
  const auto backend = emulator.createBackend();
  ReceiverConfig config;
  config.deviceRestartMs = 100;
  config.newDeviceFourth = 2;
  const int id = emulator.addReceiver(config);
  Link link(*backend, receiverPath(0, id), 0);
  Uploader up(link, kTargetDevice, 0, makeBody(1300, 4));
  ASSERT_TRUE(up.run(true, 4, 5, 6));

  ASSERT_TRUE(link.ask(kDeviceFinish, 0x01));
  const auto down = link.await(msgtype::kLinkNotice);
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)[2], 0);
  const auto up2 = link.await(msgtype::kLinkNotice);
  ASSERT_TRUE(up2);
  EXPECT_EQ((*up2)[2], 1);
  const auto version = link.ask(kDeviceVersionQuery, 0x04);
  ASSERT_TRUE(version);
  // The version block starts at byte 4 of the answer; its first three numbers are at offsets 6 to
  // 8 and the fourth is at 14.
  EXPECT_EQ((*version)[4 + 6], 4);
  EXPECT_EQ((*version)[4 + 7], 5);
  EXPECT_EQ((*version)[4 + 8], 6);
  EXPECT_EQ((*version)[4 + 14], 2);
  EXPECT_TRUE(emulator.pluggedIn(id));
  EXPECT_EQ(emulator.dongleVersion(id), config.dongleVersion);
}

// After the install a target reports the numbers its image records (as make-firmware writes it);
// an image without them gives the UpgradeStart's three and 1; a configured fourth number wins.
TEST(EmulatorRestart, ReportsTheVersionTheInstalledImageRecords) {
  struct Case {
    const char* name;
    FirmwareTarget target;
    std::optional<std::array<int, 4>> mark;  // none: a body without the version mark
    std::optional<int> fourth;               // --new-*-fourth
    VersionBlock expected;
  };
  const Case cases[] = {
      {"device, marked", kTargetDevice, std::array<int, 4>{4, 5, 6, 9}, std::nullopt, makeVersionBlock(4, 5, 6, 9)},
      {"device, marked, fourth 0", kTargetDevice, std::array<int, 4>{4, 5, 6, 0}, std::nullopt,
       makeVersionBlock(4, 5, 6, 0)},
      {"device, marked, override", kTargetDevice, std::array<int, 4>{4, 5, 6, 9}, 2, makeVersionBlock(4, 5, 6, 2)},
      {"device, unmarked", kTargetDevice, std::nullopt, std::nullopt, makeVersionBlock(4, 5, 6, 1)},
      {"device, unmarked, override", kTargetDevice, std::nullopt, 3, makeVersionBlock(4, 5, 6, 3)},
      // The image's own numbers, even where the start said otherwise.
      {"device, mark differs from the start", kTargetDevice, std::array<int, 4>{7, 0, 1, 1}, std::nullopt,
       makeVersionBlock(7, 0, 1, 1)},
      {"dongle, marked", kTargetDongle, std::array<int, 4>{4, 5, 6, 12}, std::nullopt, makeVersionBlock(4, 5, 6, 12)},
      {"dongle, marked, override", kTargetDongle, std::array<int, 4>{4, 5, 6, 12}, 0, makeVersionBlock(4, 5, 6, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Emulator emulator;
    const auto backend = emulator.createBackend();
    ReceiverConfig config;
    config.restartDelayMs = 50;
    config.deviceRestartMs = 50;
    (c.target == kTargetDevice ? config.newDeviceFourth : config.newDongleFourth) = c.fourth;
    const int id = emulator.addReceiver(config);
    const std::vector<std::uint8_t> body = c.mark ? makeMarkedBody(1300, 4, *c.mark) : makeBody(1300, 4);
    {
      Link link(*backend, receiverPath(0, id), 0);
      Uploader up(link, c.target, 0, body);
      ASSERT_TRUE(up.run(true, 4, 5, 6));
      ASSERT_TRUE(link.ask(c.target == kTargetDevice ? kDeviceFinish : kDongleFinish, 0x01));
    }
    const auto reported = [&] {
      return c.target == kTargetDevice ? emulator.deviceVersion(id) : emulator.dongleVersion(id);
    };
    // The restart runs in real time after the finish, so the version is polled; the limit of 5 s
    // leaves ample room over the 50 ms delay.
    ASSERT_TRUE(::orbitrack::testing::waitUntil([&] { return reported() == c.expected; }, 5000))
        << versionNumbersText(reported());
    // The target that was not upgraded must still report its configured version.
    EXPECT_EQ(c.target == kTargetDevice ? emulator.dongleVersion(id) : emulator.deviceVersion(id),
              c.target == kTargetDevice ? config.dongleVersion : config.deviceVersion);
  }
}

TEST(EmulatorDeviceRestart, FinishWithoutAnImageKeepsTheLink) {
  Emulator emulator;
  const auto backend = emulator.createBackend();
  ReceiverConfig config;
  config.deviceRestartMs = 10;
  const int id = emulator.addReceiver(config);
  Link link(*backend, receiverPath(0, id), 0);
  ASSERT_TRUE(link.ask(kDeviceFinish, 0x01));
  // Waits 300 ms against a restart time of 10 ms, long enough for a wrongly started restart to
  // send its link notice.
  EXPECT_FALSE(link.next(300));
  EXPECT_EQ(link.lastRead(), 0);
  EXPECT_EQ(emulator.counters(id).notices, 0u);
  // A device version query is answered only while the trackball is linked, so an answer proves
  // that the link held.
  EXPECT_TRUE(link.ask(kDeviceVersionQuery, 0x04));
}

}  // namespace
}  // namespace orbitrack::emu::testing
