// The tool's emulated transport against the emulator served over its socket: the same course as
// the in-process tests, through enumeration, hotplug and report frames, on a Unix socket and on a
// loopback TCP port alike.
#include "e2e_rig.h"
#include "emulator/socket_server.h"
#include "support/test_platform.h"

namespace orbitrack {
namespace {

enum class Link { unixSocket, tcp };

struct SocketRig {
  emu::Emulator emulator;
  std::unique_ptr<hid::Backend> served = emulator.createBackend();
  emu::SocketServer server{*served};
  std::unique_ptr<hid::Backend> client;
  testing::RecordingUiListener ui;
  std::unique_ptr<DeviceManager> manager;
  std::filesystem::path folder;

  // The client reaches the server by what the server says it listens on, as ORBITRACK_EMULATOR.
  explicit SocketRig(Link link) {
    char pattern[] = "/tmp/orbitrack-sock-XXXXXX";
    folder = mkdtemp(pattern);
    const emu::EmulatorAddress address = link == Link::tcp
                                             ? emu::EmulatorAddress::tcpEndpoint({emu::LoopbackHost::ipv4, 0})
                                             : emu::EmulatorAddress::unixSocket((folder / "receiver.sock").string());
    EXPECT_TRUE(server.start(address));
    client = hid::createEmulatedBackend(server.address());
  }
  ~SocketRig() {
    if (manager) manager->stop();
    server.stop();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  void start() { manager = std::make_unique<DeviceManager>(&ui, testing::testPlatform(*client)); }
};

class SocketEndToEnd : public ::testing::TestWithParam<Link> {};

TEST_P(SocketEndToEnd, VersionsUnplugAndReplugOverTheSocket) {
  SocketRig rig(GetParam());
  ASSERT_FALSE(rig.client->unavailable());
  rig.emulator.addReceiver(emu::ReceiverConfig{});
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1"));
  EXPECT_EQ(rig.ui.log.lines(),
            (std::vector<std::string>{"connection true 0", "dongle 1.0.0.1", "link 1", "device 1.2.3.1"}));
  ASSERT_TRUE(rig.emulator.unplug(0));
  ASSERT_TRUE(rig.ui.log.waitFor("connection false 0"));
  ASSERT_TRUE(rig.emulator.plug(0));
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1", 2));
}

TEST_P(SocketEndToEnd, UpgradeBothImagesOverTheSocket) {
  SocketRig rig(GetParam());
  emu::ReceiverConfig config = testing::upgradeReceiver();
  config.interfaces = {emu::InterfaceConfig{}};
  config.interfaces[0].usagePage = kUsagePageVariant1;  // numbered reports, 15-byte packets
  rig.emulator.addReceiver(config);
  const auto deviceBody = emu::makeBody(2100, 4), dongleBody = emu::makeBody(1100, 5);
  const std::string devicePath = (rig.folder / "d.bin").string(), donglePath = (rig.folder / "g.bin").string();
  ASSERT_TRUE(emu::writeFirmwareFile(devicePath, kTargetDevice, 1, 2, 4, 7, deviceBody));
  ASSERT_TRUE(emu::writeFirmwareFile(donglePath, kTargetDongle, 1, 0, 1, 3, dongleBody));
  rig.start();
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.3.1"));
  rig.manager->setUpgradeImages({{kTargetDevice, devicePath}, {kTargetDongle, donglePath}});
  rig.manager->startUpgrade();
  ASSERT_TRUE(rig.ui.log.waitFor("connection true 1", 2, 30000));  // the dongle came back
  ASSERT_TRUE(rig.ui.log.waitFor("device 1.2.4.7", 1, 30000));
  EXPECT_EQ(rig.emulator.receivedImage(0, kTargetDevice), deviceBody);
  EXPECT_EQ(rig.emulator.receivedImage(0, kTargetDongle), dongleBody);
  EXPECT_GE(rig.ui.log.count("progress 100"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Links, SocketEndToEnd, ::testing::Values(Link::unixSocket, Link::tcp),
                         [](const auto& info) { return info.param == Link::tcp ? "tcp" : "unix"; });

// Two emulators asked for any free port get one each, and each client reaches its own: the
// receivers differ in their dongle's version.
TEST(SocketEndToEndTcp, TwoEmulatorsOnPortZeroDoNotCollide) {
  SocketRig first(Link::tcp), second(Link::tcp);
  emu::ReceiverConfig older;
  older.dongleVersion = emu::makeVersionBlock(1, 0, 0, 2);
  first.emulator.addReceiver(emu::ReceiverConfig{});
  second.emulator.addReceiver(older);
  const std::string a = first.server.address(), b = second.server.address();
  ASSERT_EQ(a.rfind("tcp:127.0.0.1:", 0), 0u) << a;
  ASSERT_EQ(b.rfind("tcp:127.0.0.1:", 0), 0u) << b;
  EXPECT_NE(a, b);
  EXPECT_NE(a, "tcp:127.0.0.1:0");
  first.start();
  second.start();
  ASSERT_TRUE(first.ui.log.waitFor("device 1.2.3.1"));
  ASSERT_TRUE(second.ui.log.waitFor("device 1.2.3.1"));
  EXPECT_EQ(first.ui.log.count("dongle 1.0.0.1"), 1u);
  EXPECT_EQ(first.ui.log.count("dongle 1.0.0.2"), 0u);
  EXPECT_EQ(second.ui.log.count("dongle 1.0.0.2"), 1u);
  EXPECT_EQ(second.ui.log.count("dongle 1.0.0.1"), 0u);
}

}  // namespace
}  // namespace orbitrack
