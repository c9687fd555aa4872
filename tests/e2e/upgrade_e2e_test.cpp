/*
 * Runs upgrades from firmware files on disk through the device manager into an emulated receiver,
 * and judges them from both ends: by the lines the UI and failure listeners logged, and by the
 * images, transfers and request counts the emulator kept. A test puts its faults into the
 * receiver's configuration before adding the receiver, writes the files, and only then starts the
 * rig. startWith() holds the upgrade back until the old device version has been read. Where an
 * outcome arrives from the manager's threads, the test waits for its log line before looking at
 * the emulator.
 */
#include "e2e_rig.h"
#include "firmware/device_firmware_helper.h"

namespace orbitrack {
namespace {

using testing::E2eRig;

// Current versions 1.0.0.1 (dongle) and 1.2.3.1 (device); the files carry 1.0.1.3 and 1.2.4.7.
emu::ReceiverConfig receiver() { return testing::upgradeReceiver(); }

// Keeps each file's path beside the body it carries, so that a test can compare what the emulator
// stored with what was written.
struct Images {
  std::string devicePath, donglePath;
  std::vector<std::uint8_t> deviceBody, dongleBody;
};

// With blocks of 1024 bytes the default sizes give a device image of three blocks (1024 + 1024 +
// 452) and a dongle image of two (1024 + 476). A test that aims a fault at block 1 needs a body of
// more than 1024 bytes.
Images writeImages(E2eRig& rig, std::size_t deviceSize = 2500, std::size_t dongleSize = 1500) {
  Images images;
  std::tie(images.devicePath, images.deviceBody) =
      rig.firmware("device.bin", kTargetDevice, 1, 2, 4, 7, deviceSize, 11);
  std::tie(images.donglePath, images.dongleBody) =
      rig.firmware("dongle.bin", kTargetDongle, 1, 0, 1, 3, dongleSize, 22);
  return images;
}

// Progress values reported to the screen, in order.
std::vector<int> progressValues(const testing::RecordingUiListener& ui) {
  std::vector<int> values;
  for (const auto& line : ui.log.lines()) {
    // A line counts when it starts with the nine characters of "progress ", so "progress 50"
    // yields 50, read from position 9.
    if (line.rfind("progress ", 0) == 0) values.push_back(std::stoi(line.substr(9)));
  }
  return values;
}

void expectProgressEndsAt100(const testing::RecordingUiListener& ui) {
  const auto values = progressValues(ui);
  // back() below needs at least one value, so an empty list ends the check here.
  ASSERT_FALSE(values.empty());
  for (int v : values) {
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 100);
  }
  EXPECT_EQ(values.back(), 100);
}

// Both targets read back their files' versions and hold the files' bodies byte for byte.
void expectBothInstalled(E2eRig& rig, const Images& images, int timeoutMs) {
  // The versions are awaited first, so that the bodies are compared only after both transfers have
  // ended.
  ASSERT_TRUE(rig.ui.log.waitFor("dongle 1.0.1.3", 1, timeoutMs));
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.4.7", 1, timeoutMs));
  EXPECT_EQ(rig.emulator.receivedImage(0, kTargetDevice), images.deviceBody);
  EXPECT_EQ(rig.emulator.receivedImage(0, kTargetDongle), images.dongleBody);
}

void startWith(E2eRig& rig, UpgradeFiles images) {
  // The old version in the log shows that the device has been reached and queried; an earlier
  // start would race with the connection being set up.
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1"));
  rig.manager->setUpgradeImages(std::move(images));
  rig.manager->startUpgrade();
}

TEST(UpgradeEndToEnd, DeviceOnlyEndsWithTheNewVersionReadBack) {
  E2eRig rig;
  rig.emulator.addReceiver(receiver());
  const Images images = writeImages(rig);
  rig.start();
  startWith(rig, {{kTargetDevice, images.devicePath}});
  ASSERT_TRUE(rig.ui.log.waitFor("finished"));
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.4.7"));
  EXPECT_EQ(rig.emulator.receivedImage(0, kTargetDevice), images.deviceBody);
  // Only the device's file was handed over, so the dongle's channel must stay unused although a
  // dongle file lies in the folder too.
  EXPECT_EQ(rig.emulator.transfer(0, kTargetDongle).started, false);
  expectProgressEndsAt100(rig.ui);
  EXPECT_EQ(rig.failures.log.lines().size(), 0u);
}

TEST(UpgradeEndToEnd, DongleOnlyRestartsTheDongleWithItsNewVersion) {
  E2eRig rig;
  rig.emulator.addReceiver(receiver());
  const Images images = writeImages(rig);
  rig.start();
  startWith(rig, {{kTargetDongle, images.donglePath}});
  // Once from the finishing thread, once on the dongle's answer.
  ASSERT_TRUE(rig.ui.log.waitFor("finished", 2));
  // The dongle's restart shows as a lost connection; the new version is read after it has come
  // back.
  ASSERT_TRUE(rig.ui.log.waitFor("connection false 0"));
  ASSERT_TRUE(rig.ui.log.waitFor("dongle 1.0.1.3"));
  EXPECT_EQ(rig.emulator.receivedImage(0, kTargetDongle), images.dongleBody);
  EXPECT_EQ(rig.emulator.transfer(0, kTargetDevice).started, false);
  expectProgressEndsAt100(rig.ui);
}

TEST(UpgradeEndToEnd, BothImagesDeviceFirstThenDongle) {
  E2eRig rig;
  rig.emulator.addReceiver(receiver());
  // 2100 bytes make three blocks (1024 + 1024 + 52), as many as the device's 3000, which puts the
  // change of target at exactly half the progress.
  const Images images = writeImages(rig, 3000, 2100);
  rig.start();
  startWith(rig, {{kTargetDevice, images.devicePath}, {kTargetDongle, images.donglePath}});
  expectBothInstalled(rig, images, 20000);
  // 3 device blocks then 3 dongle blocks: the device's completion is at 50 %, the end at 100 %.
  const auto values = progressValues(rig.ui);
  EXPECT_NE(std::find(values.begin(), values.end(), 50), values.end());
  expectProgressEndsAt100(rig.ui);
  // At least one rather than an exact count, because a finish can be logged by the finishing
  // thread and again on the dongle's answer.
  EXPECT_GE(rig.ui.log.count("finished"), 1u);
}

TEST(UpgradeEndToEnd, LostReportsAndACorruptPacketAreRepaired) {
  E2eRig rig;
  emu::ReceiverConfig config = receiver();
  config.faults.lossProbability = 0.10;
  // Damages packet 5 of block 1. The device body of 4000 bytes has four blocks, so block 1 exists
  // and is a full one.
  config.faults.corruptPackets = {{kTargetDevice, 1, 5}};
  config.seed = 7;
  rig.emulator.addReceiver(config);
  const Images images = writeImages(rig, 4000, 3000);
  rig.start();
  startWith(rig, {{kTargetDevice, images.devicePath}, {kTargetDongle, images.donglePath}});
  expectBothInstalled(rig, images, 30000);
  const auto counters = rig.emulator.counters(0);
  // How many reports get lost depends on chance, so any number above zero will do, while the
  // damaged packet must be counted exactly once: its repeat has to arrive intact.
  EXPECT_GT(counters.lost, 0u);
  EXPECT_EQ(counters.packetsCorrupted, 1u);
  EXPECT_EQ(rig.failures.log.lines().size(), 0u);
}

TEST(UpgradeEndToEnd, RefusedCommitFailsTheChannelAndSendsNothingMore) {
  E2eRig rig;
  emu::ReceiverConfig config = receiver();
  // The dongle body of 1500 bytes has blocks 0 and 1, so the refusal hits the last block, after
  // block 0 has gone through.
  config.faults.refuseCommits = {{kTargetDongle, 1}};
  rig.emulator.addReceiver(config);
  const Images images = writeImages(rig);
  rig.start();
  startWith(rig, {{kTargetDongle, images.donglePath}});
  ASSERT_TRUE(rig.failures.log.waitFor("dongle failed refused"));
  // Sums just the six request kinds of a transfer, so that other traffic, such as version queries,
  // cannot change the result.
  const auto upgradeRequests = [&] {
    const auto c = rig.emulator.counters(0);
    std::uint64_t n = 0;
    for (auto kind : {emu::RequestKind::upgradeStart, emu::RequestKind::upgradeData, emu::RequestKind::blockCheck,
                      emu::RequestKind::blockCommit, emu::RequestKind::imageEnd, emu::RequestKind::imageVerdict}) {
      n += c.count(kind);
    }
    return n;
  };
  const auto atFailure = upgradeRequests();
  // Absence can only be shown by letting time pass: a few dozen fast-pace cycles.
  rig.clock.let(300);
  EXPECT_EQ(upgradeRequests(), atFailure);
  EXPECT_EQ(rig.ui.log.count("finished"), 0u);
  EXPECT_FALSE(rig.emulator.transfer(0, kTargetDongle).completed);
}

TEST(UpgradeEndToEnd, SilentTargetFailsAfterTenSecondsOfVirtualTime) {
  E2eRig rig;
  emu::ReceiverConfig config = receiver();
  // The transfer gets through its two blocks (1024 + 176 bytes) and then stalls, because the
  // device leaves the image-end request unanswered.
  config.faults.silent = {{emu::RequestKind::imageEnd, kTargetDevice}};
  rig.emulator.addReceiver(config);
  const Images images = writeImages(rig, 1200);
  rig.start();
  startWith(rig, {{kTargetDevice, images.devicePath}});
  ASSERT_TRUE(rig.failures.log.waitFor("device failed noAnswer", 1, 30000));
  const auto counters = rig.emulator.counters(0);
  // Written once per 5 ms cycle for 10 s.
  EXPECT_GE(counters.count(emu::RequestKind::imageEnd), 1900u);
  // 10000 ms in cycles of 5 ms make 2000 writes; the two above that leave room for cycles at the
  // edges of the interval.
  EXPECT_LE(counters.count(emu::RequestKind::imageEnd), 2002u);
  EXPECT_EQ(rig.ui.log.count("finished"), 0u);
}

TEST(UpgradeEndToEnd, UnplugDuringTheTransferThenACleanUpgradeAfterReplug) {
  E2eRig rig;
  emu::ReceiverConfig config = receiver();
  // 5000 bytes make five blocks, so an unplug after block 1 leaves three of them unsent.
  config.faults.unplugAfterCommit = emu::BlockRef{kTargetDevice, 1};
  config.faults.replugAfterMs = 200;
  rig.emulator.addReceiver(config);
  const Images images = writeImages(rig, 5000);
  rig.start();
  startWith(rig, {{kTargetDevice, images.devicePath}});
  ASSERT_TRUE(rig.ui.log.waitFor("connection false 0"));
  // The first reading was the one startWith() waited for; the second comes from the replugged
  // receiver, which still has its old version because the image was never completed.
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1", 2));
  EXPECT_EQ(rig.ui.log.count("finished"), 0u);
  // A fresh connection: the upgrade runs again from the start and completes.
  rig.manager->startUpgrade();
  // The images are not set again, so the manager must have kept them across the unplug. This run
  // passes block 1 once more and therefore also relies on the unplug happening a single time.
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.4.7", 1, 20000));
  EXPECT_EQ(rig.emulator.receivedImage(0, kTargetDevice), images.deviceBody);
}

// Device and dongle firmware are a pair: when either file cannot be installed, nothing is sent on
// either channel, the front end hears which target's file it was, and no finish command follows.
TEST(UpgradeEndToEnd, AnUnusableImageOfEitherTargetSendsNothing) {
  struct Case {
    const char* name;
    FirmwareTarget broken;
  };
  for (const Case& c : {Case{"device file cut short", kTargetDevice}, Case{"dongle file missing", kTargetDongle}}) {
    SCOPED_TRACE(c.name);
    E2eRig rig;
    rig.emulator.addReceiver(receiver());
    // Both files are good; each case then swaps in one bad path, so the refusal can only be due to
    // that one.
    const Images images = writeImages(rig);
    // The header claims 4000 bytes, the file holds 100.
    auto bytes = emu::firmwareFileBytes(kTargetDevice, 1, 2, 4, 7, emu::makeBody(4000, 3));
    // Keeps the 32-byte header and the first 100 bytes of the body.
    bytes.resize(32 + 100);
    const std::string shortPath = (rig.folder / "short.bin").string();
    {
      std::FILE* f = std::fopen(shortPath.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
      // Closing writes out what is still buffered, so all 132 bytes are in the file before the
      // manager checks it.
      std::fclose(f);
    }
    const std::string missing = (rig.folder / "missing.bin").string();
    rig.start();
    if (c.broken == kTargetDevice) {
      // The failures are compared below without a wait, so the file must be refused before these
      // calls return; exactly one line may come, for the broken target alone.
      startWith(rig, {{kTargetDevice, shortPath}, {kTargetDongle, images.donglePath}});
      // The file and its check's reason travel with the failure.
      EXPECT_EQ(rig.failures.log.lines(), std::vector<std::string>{"device failed imageUnusable " + shortPath + ": " +
                                                                   checkFirmwareImage(shortPath).text()});
    } else {
      startWith(rig, {{kTargetDevice, images.devicePath}, {kTargetDongle, missing}});
      EXPECT_EQ(rig.failures.log.lines(), std::vector<std::string>{"dongle failed imageUnusable " + missing + ": " +
                                                                   checkFirmwareImage(missing).text()});
    }
    // The good file is dropped along with the bad one, so that a later start cannot install half
    // of the pair.
    EXPECT_TRUE(rig.manager->upgradeImages().empty());
    // The start is queued synchronously or not at all: after the writer has stopped, the
    // receiver's counts are final.
    rig.manager->stop();
    EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::upgradeStart), 0u);
    EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::upgradeData), 0u);
    EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::deviceFinish), 0u);
    EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::dongleFinish), 0u);
    EXPECT_EQ(rig.ui.log.count("finished"), 0u);
  }
}

}  // namespace
}  // namespace orbitrack
