// The emulated receiver's interfaces and its status protocol, driven through the in-process back end.
#include <gtest/gtest.h>

#include "emulator/firmware_file.h"
#include "emulator_client.h"
#include "support/virtual_clock.h"

namespace orbitrack::emu::testing {
namespace {

InterfaceConfig interfaceOf(std::uint16_t usagePage) {
  InterfaceConfig ic;
  ic.usagePage = usagePage;
  return ic;
}

ReceiverConfig threeInterfaces() {
  ReceiverConfig config;
  config.interfaces = {interfaceOf(kUsagePageVariant0), interfaceOf(kUsagePageVariant1),
                       interfaceOf(kUsagePageVariant2)};
  config.dongleVersion = makeVersionBlock(1, 0, 0, 1);
  config.deviceVersion = makeVersionBlock(1, 2, 3, 0);
  return config;
}

TEST(EmulatorInterfaces, EnumerationListsEveryInterfaceWithItsPathAndIds) {
  Emulator emulator;
  ReceiverConfig config = threeInterfaces();
  InterfaceConfig other = interfaceOf(0x0001);
  other.vendorId = 0x046d;
  other.productId = 0xc52b;
  other.hasProduct = false;
  config.interfaces.push_back(other);
  emulator.addReceiver(config);
  emulator.addReceiver(ReceiverConfig{});
  const auto backend = emulator.createBackend();

  const auto list = backend->enumerate();
  ASSERT_EQ(list.size(), 5u);
  const std::uint16_t pages[] = {0xFFFC, 0xFFFD, 0xFFFE, 0x0001};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list[i].path, receiverPath(i, 0));
    EXPECT_EQ(list[i].vendorId, settings::kVendorId);
    EXPECT_EQ(list[i].productId, settings::kProductId);
    EXPECT_EQ(list[i].usagePage, pages[i]);
    EXPECT_TRUE(list[i].hasProduct);
  }
  EXPECT_EQ(list[3].path, receiverPath(3, 0, 0x046d, 0xc52b));
  EXPECT_EQ(list[3].vendorId, 0x046d);
  EXPECT_FALSE(list[3].hasProduct);
  EXPECT_TRUE(list[3].product.empty());
  EXPECT_EQ(list[4].path, receiverPath(0, 1));
}

TEST(EmulatorInterfaces, DeviceFollowsTheTransportRules) {
  Emulator emulator;
  ReceiverConfig config = threeInterfaces();
  config.interfaces[0].outputLength = 33;
  emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  EXPECT_EQ(backend->openPath("emu:nothing").device, nullptr);

  auto plain = backend->openPath(receiverPath(0, 0)).device;
  auto numbered = backend->openPath(receiverPath(1, 0)).device;
  ASSERT_TRUE(plain && numbered);
  EXPECT_EQ(plain->inputReportLength(), 65);
  EXPECT_EQ(plain->outputReportLength(), 33);

  // A short write is padded to the output report length (the query sits in the first two
  // enciphered blocks, so it survives); a wrong report ID fails.
  const auto query = framing::buildOutputReport(kDongleVersionQuery, 0, 33, settings::kReportKey);
  EXPECT_EQ(plain->write(query.data(), 17), 33);
  const std::uint8_t wrongId[4] = {0xFB, 1, 2, 3};
  EXPECT_EQ(plain->write(wrongId, 4), -1);
  const std::uint8_t zeroId[4] = {0x00, 1, 2, 3};
  EXPECT_EQ(numbered->write(zeroId, 4), -1);

  // Report ID 0 is removed on delivery; the cut to the caller's buffer applies.
  std::uint8_t buffer[80] = {};
  EXPECT_EQ(plain->read(buffer, sizeof buffer, 2000), 64);
  const auto versionQuery1 = framing::buildOutputReport(kDongleVersionQuery, 1, 65, settings::kReportKey);
  ASSERT_EQ(numbered->write(versionQuery1.data(), versionQuery1.size()), 65);
  EXPECT_EQ(numbered->read(buffer, 10, 2000), 10);
  EXPECT_EQ(buffer[0], 0xFB);
  EXPECT_EQ(emulator.counters(0).badReportId, 2u);
}

// The wake-up and a waiting read failing on unplug are in backend_contract_test.cpp; what is left
// is the emulator's own: an unplugged receiver is gone, and a handle from before stays dead.
TEST(EmulatorInterfaces, UnpluggedReceiverIsGoneAndItsOldHandleStaysDeadWhenPluggedAgain) {
  Emulator emulator;
  const int id = emulator.addReceiver(ReceiverConfig{});
  const auto backend = emulator.createBackend();
  auto device = backend->openPath(receiverPath(0, id)).device;
  ASSERT_TRUE(device);

  ASSERT_TRUE(emulator.unplug(id));
  EXPECT_TRUE(backend->enumerate().empty());
  EXPECT_EQ(backend->openPath(receiverPath(0, id)).device, nullptr);

  ASSERT_TRUE(emulator.plug(id));
  const std::uint8_t report[65] = {};
  EXPECT_EQ(device->write(report, sizeof report), -1);
  std::uint8_t buffer[65];
  EXPECT_EQ(device->read(buffer, sizeof buffer, 0), -1);
  Link link(*backend, receiverPath(0, id), 0);
  ASSERT_TRUE(link.open());
  EXPECT_TRUE(link.ask(kDongleVersionQuery, 0x02));
}

// After a reset the emulator is as new: its old receivers and handles are gone, the next receiver
// is receiver 0 with nothing counted, and what the timer had coming for the old one (a link that
// flaps every 10 ms) never touches the new one.
TEST(EmulatorInterfaces, ResetForgetsEveryReceiverAndWhatItsTimerStillHadToDo) {
  orbitrack::testing::VirtualClock clock;
  Emulator emulator(clock, &clock);
  const auto backend = emulator.createBackend();
  ReceiverConfig flapping;
  flapping.faults.linkFlapMs = 10;
  emulator.addReceiver(flapping);
  Link old(*backend, receiverPath(0, 0), 0);
  ASSERT_TRUE(old.open());
  ASSERT_TRUE(old.ask(kDongleVersionQuery, 0x02));

  emulator.reset();
  EXPECT_EQ(emulator.receiverCount(), 0);
  EXPECT_TRUE(backend->enumerate().empty());
  EXPECT_FALSE(old.send(kDongleVersionQuery));

  ASSERT_EQ(emulator.addReceiver(ReceiverConfig{}), 0);
  EXPECT_EQ(emulator.counters(0).outputReports, 0u);
  clock.let(80);  // eight flaps of the old receiver, had they stayed
  EXPECT_EQ(emulator.counters(0).notices, 0u) << "the old receiver's flapping reached the new one";
  EXPECT_TRUE(emulator.linkUp(0));
  Link fresh(*backend, receiverPath(0, 0), 0);
  ASSERT_TRUE(fresh.open());
  EXPECT_TRUE(fresh.ask(kDongleVersionQuery, 0x02));
  EXPECT_EQ(emulator.counters(0).outputReports, 1u);
}

// One receiver with a dongle transfer of 1500 bytes started through its open interface.
class StartedDongleTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(link.open());
    ASSERT_TRUE(up.start());
  }

  orbitrack::testing::VirtualClock clock;
  Emulator emulator{clock, &clock};
  const std::unique_ptr<hid::Backend> backend = emulator.createBackend();
  const int id = emulator.addReceiver(ReceiverConfig{});
  Link link{*backend, receiverPath(0, id), 0};
  Uploader up{link, kTargetDongle, 0, makeBody(1500, 3)};
};

// A restored receiver is the one the snapshot took, down to its counters and the transfer it had
// started, behind the handle that stayed open: what was waiting to be read is gone, an answer the
// timer was to deliver never comes, and block 0 goes in again as if for the first time.
TEST_F(StartedDongleTransfer, RestoreTakesTheReceiverBackBehindTheOpenHandle) {
  const std::optional<ReceiverSnapshot> started = emulator.snapshot(id);
  ASSERT_TRUE(started.has_value());
  const Counters atSnapshot = emulator.counters(id);

  ASSERT_TRUE(up.startWithFirstBlock());
  ASSERT_TRUE(link.send(kDongleVersionQuery));  // its answer left unread
  Faults late;
  late.latencyMs = 30;
  ASSERT_TRUE(emulator.setFaults(id, late));
  ASSERT_TRUE(link.send(kLinkStateQuery));  // its answer on the timer
  ASSERT_EQ(emulator.transfer(id, kTargetDongle).nextBlock, 1);

  ASSERT_TRUE(emulator.restore(id, *started));
  EXPECT_EQ(emulator.counters(id).outputReports, atSnapshot.outputReports);
  EXPECT_EQ(emulator.counters(id).commitsAccepted, 0u);
  const TransferState state = emulator.transfer(id, kTargetDongle);
  EXPECT_TRUE(state.started);
  EXPECT_EQ(state.bodyLength, 1500u);
  EXPECT_EQ(state.nextBlock, 0);
  EXPECT_TRUE(emulator.receivedImage(id, kTargetDongle).empty());
  clock.let(80);  // past the 30 ms the dropped answer was to take
  EXPECT_FALSE(link.next(0).has_value()) << "a report from before the restore was still there to read";

  const auto ack = up.transferBlock(0);
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ((*ack)[2], 1) << "block 0 was not taken again after the restore";
  EXPECT_EQ(emulator.counters(id).commitsAccepted, 1u);
}

// A snapshot fits only the receiver it was taken of, and only while that receiver has not left
// the bus since: its handles are the ones the snapshot belongs with.
TEST(EmulatorSnapshots, RestoreRefusesAnotherReceiverOrAnotherStayOnTheBus) {
  Emulator emulator;
  const int first = emulator.addReceiver(ReceiverConfig{});
  const int second = emulator.addReceiver(ReceiverConfig{});
  const std::optional<ReceiverSnapshot> snapshot = emulator.snapshot(first);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_FALSE(emulator.snapshot(7).has_value());
  EXPECT_FALSE(emulator.restore(first, ReceiverSnapshot{}));
  EXPECT_FALSE(emulator.restore(second, *snapshot));
  EXPECT_FALSE(emulator.restore(7, *snapshot));

  ASSERT_TRUE(emulator.unplug(first));
  EXPECT_FALSE(emulator.snapshot(first).has_value());
  EXPECT_FALSE(emulator.restore(first, *snapshot));
  ASSERT_TRUE(emulator.plug(first));
  EXPECT_FALSE(emulator.restore(first, *snapshot));
  EXPECT_TRUE(emulator.pluggedIn(first));
}

// New faults act from the next request on, and the one-shot ones are there again even where the
// receiver had used them up.
TEST_F(StartedDongleTransfer, SetFaultsActsAtOnceWithTheOneShotFaultsAfresh) {
  Faults drop;
  drop.dropPackets = {{kTargetDongle, 0, 1}};
  ASSERT_TRUE(emulator.setFaults(id, drop));
  for (int copy = 0; copy < 2; ++copy) ASSERT_TRUE(up.sendPacket(0, 1));
  EXPECT_EQ(emulator.counters(id).packetsDropped, 1u);
  EXPECT_EQ(emulator.counters(id).packetsStored, 1u);
  ASSERT_TRUE(emulator.setFaults(id, drop));
  ASSERT_TRUE(up.sendPacket(0, 1));
  EXPECT_EQ(emulator.counters(id).packetsDropped, 2u);

  Faults silent;
  silent.silent = {{RequestKind::dongleVersionQuery, std::nullopt}};
  ASSERT_TRUE(emulator.setFaults(id, silent));
  EXPECT_FALSE(link.ask(kDongleVersionQuery, 0x02, 100).has_value());
  EXPECT_EQ(emulator.counters(id).silenced, 1u);
  ASSERT_TRUE(emulator.setFaults(id, Faults{}));
  EXPECT_TRUE(link.ask(kDongleVersionQuery, 0x02).has_value());
  EXPECT_FALSE(emulator.setFaults(7, Faults{}));
}

TEST(EmulatorInterfaces, NoticesFollowPlugAndUnplugAndStopPromptly) {
  Emulator emulator;
  const auto backend = emulator.createBackend();
  NoticeRecorder recorder(*backend);
  ReceiverConfig config;
  config.interfaces = {interfaceOf(kUsagePageVariant0), interfaceOf(kUsagePageVariant2)};
  const int id = emulator.addReceiver(config);
  ASSERT_TRUE(emulator.unplug(id));
  EXPECT_FALSE(emulator.unplug(id));
  const auto notices = recorder.waitFor(4);
  const std::vector<std::pair<bool, std::string>> expected = {{true, receiverPath(0, id)},
                                                              {true, receiverPath(1, id)},
                                                              {false, receiverPath(0, id)},
                                                              {false, receiverPath(1, id)}};
  EXPECT_EQ(notices, expected);
}

// One status request on each protocol interface: what comes back, and where.
struct StatusCase {
  const char* name;
  Message request;
  std::vector<std::pair<std::size_t, std::uint8_t>> expected;  // answer byte offset, value
};

class EmulatorStatus : public ::testing::TestWithParam<int> {};

TEST_P(EmulatorStatus, AnswersEachStatusRequestWithDoneFlagAndEchoedBit) {
  const int variant = GetParam();
  Emulator emulator;
  ReceiverConfig config = threeInterfaces();
  config.preambleValue = 0x5A;
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(variant, id), variant);
  ASSERT_TRUE(link.open());

  const VersionBlock dongle = config.dongleVersion;
  const VersionBlock device = config.deviceVersion;
  std::vector<std::pair<std::size_t, std::uint8_t>> dongleBlock, deviceBlock;
  for (std::size_t i = 0; i < 15; ++i) {
    dongleBlock.emplace_back(4 + i, dongle[i]);
    deviceBlock.emplace_back(4 + i, device[i]);
  }
  auto with = [](std::vector<std::pair<std::size_t, std::uint8_t>> head,
                 const std::vector<std::pair<std::size_t, std::uint8_t>>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const StatusCase cases[] = {
      {"dongle version", kDongleVersionQuery, with({{0, 0x06}, {1, 0x02}, {2, 0x03}, {3, 0x11}}, dongleBlock)},
      {"link state", kLinkStateQuery, {{0, 0x06}, {1, 0x03}, {2, 0x0A}, {3, 0x11}, {4, 1}}},
      {"device version", kDeviceVersionQuery, with({{0, 0x01}, {1, 0x04}, {2, 0x04}, {3, 0x11}}, deviceBlock)},
      {"preamble", kDevicePreamble, {{0, 0x01}, {1, 0x01}, {2, 0x0D}, {3, 0x10}, {4, 0x5A}}},
      {"dongle finish", kDongleFinish, {{0, 0x06}, {1, 0x01}, {2, 0x26}, {3, 0x10}}},
      {"device finish", kDeviceFinish, {{0, 0x01}, {1, 0x01}, {2, 0x0C}, {3, 0x10}}},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = link.ask(c.request, c.request[1]);
    ASSERT_TRUE(answer);
    for (const auto& [offset, value] : c.expected) EXPECT_EQ((*answer)[offset], value) << "byte " << offset;
  }
  const Counters counters = emulator.counters(id);
  EXPECT_EQ(counters.count(RequestKind::dongleVersionQuery), 1u);
  EXPECT_EQ(counters.count(RequestKind::deviceFinish), 1u);
  EXPECT_EQ(counters.answers, 6u);
  // Nothing was installed, so neither finish restarted anything.
  EXPECT_TRUE(emulator.pluggedIn(id));
  EXPECT_EQ(emulator.deviceVersion(id), device);
}

INSTANTIATE_TEST_SUITE_P(Variants, EmulatorStatus, ::testing::Values(0, 1, 2));

TEST(EmulatorStatusRules, ReceiverWithAnotherKeyDoesNotUnderstandTheTool) {
  Emulator emulator;
  ReceiverConfig config;
  config.key = {1, 2, 3, 4};
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  ASSERT_TRUE(link.send(kDongleVersionQuery));
  ASSERT_TRUE(link.send(kLinkStateQuery));
  EXPECT_EQ(emulator.counters(id).count(RequestKind::unknown), 2u);
  EXPECT_EQ(emulator.counters(id).answers, 0u);
  EXPECT_FALSE(link.next(0));
}

TEST(EmulatorStatusRules, UnrelatedInterfaceNeverAnswers) {
  Emulator emulator;
  ReceiverConfig config;
  config.interfaces = {interfaceOf(0xFF00)};
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link(*backend, receiverPath(0, id), 0);
  ASSERT_TRUE(link.send(kDongleVersionQuery));
  EXPECT_EQ(emulator.counters(id).outputReports, 1u);
  EXPECT_EQ(emulator.counters(id).answers, 0u);
  EXPECT_FALSE(link.next(0));
}

TEST(EmulatorStatusRules, TrackballIsReachedOnlyWhileLinked) {
  Emulator emulator;
  ReceiverConfig config = threeInterfaces();
  config.linkUp = false;
  const int id = emulator.addReceiver(config);
  const auto backend = emulator.createBackend();
  Link link0(*backend, receiverPath(0, id), 0);
  Link link1(*backend, receiverPath(1, id), 1);

  const auto down = link0.ask(kLinkStateQuery, 0x03);
  ASSERT_TRUE(down);
  EXPECT_EQ((*down)[4], 0);
  ASSERT_TRUE(link0.send(kDeviceVersionQuery));
  EXPECT_EQ(emulator.counters(id).ignored, 1u);

  // Every protocol interface gets the notice, each in its own framing.
  ASSERT_TRUE(emulator.setLink(id, true));
  EXPECT_FALSE(emulator.setLink(id, true));
  for (Link* link : {&link0, &link1}) {
    const auto notice = link->await(msgtype::kLinkNotice);
    ASSERT_TRUE(notice);
    EXPECT_EQ((*notice)[1], 11);
    EXPECT_EQ((*notice)[2], 1);
  }
  EXPECT_TRUE(link0.ask(kDeviceVersionQuery, 0x04));
  ASSERT_TRUE(emulator.setLink(id, false));
  const auto off = link0.await(msgtype::kLinkNotice);
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)[2], 0);
  EXPECT_EQ(emulator.counters(id).notices, 2u);
}

}  // namespace
}  // namespace orbitrack::emu::testing
