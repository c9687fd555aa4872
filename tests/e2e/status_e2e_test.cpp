/*
 * Runs the device manager against an in-process emulated receiver and checks what it reports on
 * connecting, on link changes and on unplugging. Each test sets up its receivers in the emulator
 * before starting the rig, then waits for a line in the listener's log, which is the signal that
 * the manager has got that far. Exact comparisons of the log check order as well as content, and
 * the emulator's request counters show which queries were really sent.
 */
#include "e2e_rig.h"

namespace orbitrack {
namespace {

using testing::E2eRig;

emu::InterfaceConfig iface(std::uint16_t page, bool hasProduct = true) {
  emu::InterfaceConfig i;
  i.usagePage = page;
  i.hasProduct = hasProduct;
  return i;
}

TEST(StatusEndToEnd, DongleWithLinkedTrackballReportsBothVersions) {
  E2eRig rig;
  emu::ReceiverConfig config;
  config.dongleVersion = emu::makeVersionBlock(1, 0, 0, 4);
  // A last part of 0 is left out of the reported text: 1, 2, 3, 0 is logged as "1.2.3", while the
  // dongle's 1, 0, 0, 4 keeps all four parts.
  config.deviceVersion = emu::makeVersionBlock(1, 2, 3, 0);
  rig.emulator.addReceiver(config);
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3"));
  EXPECT_EQ(rig.ui.log.lines(),
            (std::vector<std::string>{"connection true 0", "dongle 1.0.0.4", "link 1", "device 1.2.3"}));
  const auto counters = rig.emulator.counters(0);
  EXPECT_EQ(counters.count(emu::RequestKind::dongleVersionQuery), 1u);
  EXPECT_EQ(counters.count(emu::RequestKind::linkStateQuery), 1u);
  EXPECT_EQ(counters.count(emu::RequestKind::deviceVersionQuery), 1u);
  EXPECT_EQ(counters.count(emu::RequestKind::devicePreamble), 2u);
}

TEST(StatusEndToEnd, LinkDownAtStartThenANoticeQueriesTheDeviceOnce) {
  E2eRig rig;
  emu::ReceiverConfig config;
  config.linkUp = false;
  rig.emulator.addReceiver(config);
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("link 0"));
  // With the link down the trackball must not be asked for its version; the count of 1 at the end
  // therefore belongs to the link notice alone.
  EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::deviceVersionQuery), 0u);
  ASSERT_TRUE(rig.emulator.setLink(0, true));
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1"));
  EXPECT_EQ(rig.ui.log.lines(),
            (std::vector<std::string>{"connection true 0", "dongle 1.0.0.1", "link 0", "link 1", "device 1.2.3.1"}));
  EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::deviceVersionQuery), 1u);
}

TEST(StatusEndToEnd, OtherVariantsStartAtTheDeviceVersion) {
  for (std::uint16_t page : {kUsagePageVariant1, kUsagePageVariant2}) {
    E2eRig rig;
    emu::ReceiverConfig config;
    config.interfaces = {iface(page)};
    rig.emulator.addReceiver(config);
    rig.start();
    const std::string variant = page == kUsagePageVariant1 ? "1" : "2";
    ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1")) << variant;
    // The full comparison also proves that no dongle or link line appears for these variants.
    EXPECT_EQ(rig.ui.log.lines(), (std::vector<std::string>{"connection true " + variant, "device 1.2.3.1"}));
    EXPECT_EQ(rig.emulator.counters(0).count(emu::RequestKind::dongleVersionQuery), 0u);
  }
}

TEST(StatusEndToEnd, OnlyTheFirstQualifyingInterfaceIsConnected) {
  E2eRig rig;
  emu::ReceiverConfig config;
  emu::InterfaceConfig foreign = iface(kUsagePageVariant0);
  foreign.vendorId = 0x046D;
  // The first four entries each fail one check: page, page, vendor, product string. The fifth,
  // variant 2, must win although variants 0 and 1 follow, so list order decides and not the
  // variant number.
  config.interfaces = {iface(0xFF00),
                       iface(0x0001),
                       foreign,
                       iface(kUsagePageVariant0, false),
                       iface(kUsagePageVariant2),
                       iface(kUsagePageVariant0),
                       iface(kUsagePageVariant1)};
  rig.emulator.addReceiver(config);
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1"));
  // Unrelated pages, other IDs and the interface without a product string were passed over.
  EXPECT_EQ(rig.ui.log.lines().front(), "connection true 2");
  EXPECT_EQ(rig.ui.log.count("connection true 0") + rig.ui.log.count("connection true 1"), 0u);
}

TEST(StatusEndToEnd, UnplugClosesAndReplugFindsTheReceiverAgain) {
  E2eRig rig;
  rig.emulator.addReceiver(emu::ReceiverConfig{});
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1"));
  ASSERT_TRUE(rig.emulator.unplug(0));
  ASSERT_TRUE(rig.ui.log.waitFor("connection false 0"));
  // Replugging waits until the manager has dropped the connection as well as logged its end, so
  // that the arrival meets a manager free to connect.
  ASSERT_TRUE(testing::waitUntil([&] { return !rig.manager->hasConnection(); }));
  ASSERT_TRUE(rig.emulator.plug(0));
  // The log still holds the line from the first connection, so the wait is for its second
  // occurrence.
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1", 2));
  EXPECT_EQ(rig.ui.log.count("connection true 0"), 2u);
}

TEST(StatusEndToEnd, UnplugInTheMiddleOfTrafficNeverHangs) {
  E2eRig rig;
  emu::ReceiverConfig config;
  config.faults.linkFlapMs = 30;  // link notices keep the reader busy
  rig.emulator.addReceiver(config);
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("connection true 0"));
  // A plain start logs four lines, so more than six means that link notices are flowing when the
  // receiver is pulled.
  ASSERT_TRUE(rig.ui.log.waitFor([](const auto& lines) { return lines.size() > 6; }));
  ASSERT_TRUE(rig.emulator.unplug(0));
  ASSERT_TRUE(rig.ui.log.waitFor("connection false 0"));
  ASSERT_TRUE(testing::waitUntil([&] { return !rig.manager->hasConnection(); }));
}

TEST(StatusEndToEnd, SecondReceiverStaysUnconnectedAfterTheFirstLeaves) {
  E2eRig rig;
  rig.emulator.addReceiver(emu::ReceiverConfig{});
  emu::ReceiverConfig second;
  second.deviceVersion = emu::makeVersionBlock(9, 9, 9, 9);
  rig.emulator.addReceiver(second);
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1"));
  ASSERT_TRUE(rig.emulator.unplug(0));
  ASSERT_TRUE(rig.ui.log.waitFor("connection false 0"));
  // No new arrival: the second receiver was announced while the first was connected.
  rig.manager->stop();
  EXPECT_EQ(rig.ui.log.count("device 9.9.9.9"), 0u);
  EXPECT_EQ(rig.ui.log.count("connection true 0"), 1u);
}

}  // namespace
}  // namespace orbitrack
