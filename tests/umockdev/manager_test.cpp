// The DeviceManager on hidapi's hidraw back end with the udev notice source, against the emulated
// receiver behind umockdev nodes: hotplug in and out, and a whole upgrade over this path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "core/unique_fd.h"
#include "devices/device_manager.h"
#include "emulator/firmware_file.h"
#include "support/recording_listener.h"
#include "support/test_platform.h"
#include "support/wait.h"
#include "transport/hidraw/thread_probe.h"
#include "transport/platform.h"
#include "umockdev/observed_backend.h"
#include "umockdev/receiver_bridge.h"
#include "umockdev/receiver_descriptions.h"

namespace orbitrack::testing {
namespace {

using namespace std::chrono_literals;

class HidrawManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(UmockdevTestbed::active()) << "run this test under umockdev-wrapper"; }
  void TearDown() override {
    if (manager_) {
      EXPECT_TRUE(stopsPromptly());
    }
  }

  void startManager() { manager_ = std::make_unique<DeviceManager>(&ui_, testing::testPlatform(backend_)); }

  int addReceiver(const BridgedReceiver& receiver) {
    const int id = bridge_.add(receiver);
    receivers_.push_back(id);
    return id;
  }

  // The manager stops (discovery, timer, connection with its reader and writer) within a limit.
  // When it does not, every node is unplugged so that a stuck reader fails its read and the test
  // can end with the failure instead of hanging.
  ::testing::AssertionResult stopsPromptly() {
    auto stopping = std::async(std::launch::async, [this] { manager_->stop(); });
    if (stopping.wait_for(10s) == std::future_status::ready) return ::testing::AssertionSuccess();
    for (int id : receivers_) {
      for (EmulatedNode* node : bridge_.nodes(id)) node->unplug();
    }
    stopping.wait();
    return ::testing::AssertionFailure() << "DeviceManager::stop() did not come back";
  }

  Observations& seen() { return backend_.observations(); }

  UmockdevTestbed testbed_;
  emu::Emulator emulator_;
  ReceiverBridge bridge_{testbed_, emulator_};
  ObservedBackend backend_{hid::createHidrawBackend()};
  RecordingUiListener ui_;
  std::vector<int> receivers_;
  std::unique_ptr<DeviceManager> manager_;
};

TEST_F(HidrawManagerTest, ReceiverPluggedInLaterIsConnectedAndItsRemovalClosesTheConnection) {
  startManager();
  // The start-up scan has found nothing, and the udev monitor is listening: the receiver can only
  // be found through its "add" event from here on.
  ASSERT_TRUE(seen().waitFor([](const Observed& o) { return o.enumerations >= 1; }));
  ASSERT_TRUE(waitUntil([&] { return seen().noticeThread() != 0; }));
  ASSERT_TRUE(waitUntilSleepsInPoll(seen().noticeThread()));
  EXPECT_TRUE(ui_.log.lines().empty());

  BridgedReceiver receiver = supportedReceiver({mouseInterface(), variant0Interface()});
  receiver.behaviour.dongleVersion = emu::makeVersionBlock(1, 0, 0, 4);
  receiver.behaviour.deviceVersion = emu::makeVersionBlock(1, 2, 3, 0);
  const int id = addReceiver(receiver);
  EmulatedNode& node = bridge_.node(id, 1);

  ASSERT_TRUE(ui_.log.waitFor("device 1.2.3"));
  EXPECT_EQ(ui_.log.lines(),
            (std::vector<std::string>{"connection true 0", "dongle 1.0.0.4", "link 1", "device 1.2.3"}));
  {
    const Observed o = seen().snapshot();
    // The sysfs path of the "add" event names the IDs; a scan after it found the receiver.
    EXPECT_NE(std::find(o.added.begin(), o.added.end(), node.syspath()), o.added.end());
    EXPECT_GE(o.enumerations, 2u);
  }

  // Pulled out while the reader waits: its read fails, and the connection stays until the
  // removal notice comes.
  ASSERT_TRUE(waitUntilSleepsInPoll(seen().readerThread()));
  const std::size_t readsBefore = seen().snapshot().reads.size();
  ASSERT_TRUE(bridge_.pullOut(id));
  ASSERT_TRUE(seen().waitFor([&](const Observed& o) {
    return std::any_of(o.reads.begin() + static_cast<std::ptrdiff_t>(readsBefore), o.reads.end(),
                       [](const ReadRecord& r) { return r.result == -1; });
  })) << "the waiting read did not fail";
  EXPECT_TRUE(manager_->hasConnection());
  EXPECT_EQ(ui_.log.count("connection false 0"), 0u);

  // The "remove" events name the nodes, the paths enumeration gave: the connection is closed
  // (the mouse node's removal is one discovery never announced, and changes nothing).
  bridge_.announceRemoval(id);
  ASSERT_TRUE(ui_.log.waitFor("connection false 0"));
  ASSERT_TRUE(waitUntil([&] { return !manager_->hasConnection(); }));
  ASSERT_TRUE(seen().waitFor([](const Observed& o) { return o.removed.size() == 2; }));
  EXPECT_EQ(seen().snapshot().removed, (std::vector<std::string>{bridge_.node(id, 0).devnode(), node.devnode()}));
  EXPECT_EQ(ui_.log.count("connection false 0"), 1u);
  EXPECT_TRUE(stopsPromptly());
}

// Another program holds the receiver through the node of one of its other interfaces (here this
// test, on a descriptor of its own): the manager names the holder and opens nothing, and takes the
// receiver by itself once the lock is let go.
TEST_F(HidrawManagerTest, ReceiverLockedOnASiblingNodeIsBusyUntilLetGo) {
  const int id = addReceiver(supportedReceiver({mouseInterface(), variant0Interface()}));
  UniqueFd other(::open(bridge_.node(id, 0).devnode().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(other.valid()) << std::strerror(errno);
  ASSERT_EQ(::flock(other.get(), LOCK_EX | LOCK_NB), 0) << std::strerror(errno);

  startManager();
  ASSERT_TRUE(ui_.log.waitFor("connection false 0"));
  const OpenError busy = manager_->lastOpenError();
  EXPECT_EQ(busy.cause, OpenFailure::busy) << openFailureName(busy.cause);
  EXPECT_EQ(busy.holderPid, ::getpid());
  EXPECT_EQ(busy.holderProgram, "umockdev_manager_test");
  EXPECT_EQ(seen().snapshot().opens, 0u);

  other.reset();
  ASSERT_TRUE(ui_.log.waitFor("connection true 0", 1, 15000));
  ASSERT_TRUE(waitUntil([&] { return manager_->hasConnection(); }));
  EXPECT_EQ(seen().snapshot().opens, 1u);
  // Held now by the manager, on every node of the receiver.
  UniqueFd again(::open(bridge_.node(id, 0).devnode().c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(again.valid());
  EXPECT_NE(::flock(again.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(HidrawManagerTest, DeviceImageIsTransferredWholeAndTheNewVersionReadBack) {
  char pattern[] = "/tmp/orbitrack-umockdev-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::filesystem::path folder = pattern;
  struct RemoveFolder {
    std::filesystem::path path;
    ~RemoveFolder() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{folder};
  const std::vector<std::uint8_t> body = emu::makeBody(2500, 11);
  const std::string image = (folder / "device.bin").string();
  ASSERT_TRUE(emu::writeFirmwareFile(image, kTargetDevice, 1, 2, 4, 7, body));

  BridgedReceiver receiver = supportedReceiver({variant0Interface()});
  receiver.behaviour.newDeviceFourth = 7;
  receiver.behaviour.deviceRestartMs = 100;
  const int id = addReceiver(receiver);
  startManager();
  ASSERT_TRUE(ui_.log.waitFor("device 1.2.3.1"));

  manager_->setUpgradeImages({{kTargetDevice, image}});
  manager_->startUpgrade();
  ASSERT_TRUE(ui_.log.waitFor("finished", 1, 60000));
  ASSERT_TRUE(ui_.log.waitFor("device 1.2.4.7", 1, 20000));
  EXPECT_EQ(emulator_.receivedImage(id, kTargetDevice), body);
  EXPECT_EQ(emulator_.transfer(id, kTargetDongle).started, false);

  std::vector<int> progress;
  for (const std::string& line : ui_.log.lines()) {
    if (line.rfind("progress ", 0) == 0) progress.push_back(std::stoi(line.substr(9)));
  }
  ASSERT_FALSE(progress.empty());
  EXPECT_TRUE(std::all_of(progress.begin(), progress.end(), [](int p) { return p >= 0 && p <= 100; }));
  EXPECT_EQ(progress.back(), 100);

  // Every report of the transfer went out whole, report ID first, and the receiver took each one
  // (the node's worker hands the last ones on shortly after they were written).
  const int outputLength = receiver.interfaces[0].outputLength;
  const std::vector<Report> written = bridge_.node(id, 0).written();
  EXPECT_TRUE(std::all_of(written.begin(), written.end(), [&](const Report& r) {
    return r.size() == static_cast<std::size_t>(outputLength) && r[0] == 0;
  }));
  EXPECT_TRUE(waitUntil([&] { return emulator_.counters(id).outputReports >= written.size(); }));
  EXPECT_EQ(emulator_.counters(id).badReportId, 0u);
}

}  // namespace
}  // namespace orbitrack::testing
