// The udev hotplug source against a umockdev test bed: which events become notices, with which
// paths. How it stops is in backend_contract_test.cpp, with the other back ends' sources.
#include "transport/hidraw/udev_notice_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/product.h"
#include "support/recording_notice_sink.h"
#include "transport/hid_transport.h"
#include "transport/hidraw/sample_descriptors.h"
#include "transport/hidraw/umockdev_testbed.h"

namespace orbitrack::testing {
namespace {

using namespace std::chrono_literals;

using RecordingSink = RecordingNoticeSink;

// run() on a thread of its own, as discovery runs it; always stopped and joined.
class Runner {
 public:
  Runner(NoticeSource& source, NoticeSink& sink) : source_(source) {
    thread_ = std::thread([this, &sink] { result_ = source_.run(sink); });
  }
  ~Runner() { stopAndJoin(); }
  bool stopAndJoin() {
    source_.stop();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  NoticeSource& source_;
  std::atomic<bool> result_{false};
  std::thread thread_;
};

class UdevNoticeSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(UmockdevTestbed::active()) << "run this test under umockdev-wrapper"; }

  EmulatedUsbDevice receiver() {
    EmulatedUsbDevice device;
    device.vendorId = kProduct.vendorId;
    device.productId = kProduct.productId;
    device.interfaces = {{vendorDescriptor(0xFFFC), {}}};
    return device;
  }

  // The monitor is made on the runner's thread at some point after it starts: repeat the "add"
  // event until the sink has heard one.
  bool heardAdd(RecordingSink& sink, const EmulatedNode& node) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!sink.waitForAdded(1, 50ms)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      testbed_.uevent(node.syspath(), "add");
    }
    return true;
  }

  UmockdevTestbed testbed_;
};

TEST_F(UdevNoticeSourceTest, AddGivesTheSysfsPathAndRemoveTheEnumeratedNodePath) {
  const auto backend = hid::createHidrawBackend();
  const auto source = backend->createNoticeSource();
  RecordingSink sink;
  Runner runner(*source, sink);

  EmulatedNode* node = testbed_.addUsbDevice(receiver()).at(0);
  ASSERT_TRUE(heardAdd(sink, *node));
  for (const std::string& path : sink.added()) {
    EXPECT_EQ(path, node->syspath());
    // Discovery looks for the IDs in the path after lowering it.
    EXPECT_NE(path.find("0003:1209:5B10"), std::string::npos) << path;
  }

  // The removal path must be the one enumeration gave for the interface.
  const std::vector<hid::DeviceInfo> present = backend->enumerate();
  ASSERT_EQ(present.size(), 1u);
  testbed_.removeNode(*node);
  ASSERT_TRUE(sink.waitForRemoved(1, 10s));
  EXPECT_EQ(sink.removed(), std::vector<std::string>{present[0].path});
  EXPECT_EQ(present[0].path, node->devnode());

  EXPECT_TRUE(runner.stopAndJoin());
}

// A "change" of a hidraw node (udevadm trigger after a rule was installed) is worth another look,
// like an addition; events of other subsystems and other actions give nothing.
TEST_F(UdevNoticeSourceTest, ChangeCountsAsAnAdditionAndOtherEventsGiveNoNotice) {
  UdevNoticeSource source;
  RecordingSink sink;
  Runner runner(source, sink);
  EmulatedNode* node = testbed_.addUsbDevice(receiver()).at(0);
  ASSERT_TRUE(heardAdd(sink, *node));
  const std::size_t adds = sink.added().size();

  // Events reach the monitor in order: once the removal is heard, the ones before it were seen.
  const std::string input = testbed_.addOtherDevice("input", "event7");
  testbed_.uevent(input, "remove");
  testbed_.uevent(input, "change");
  testbed_.uevent(node->syspath(), "bind");
  testbed_.uevent(node->syspath(), "change");
  testbed_.uevent(node->syspath(), "remove");
  ASSERT_TRUE(sink.waitForRemoved(1, 10s));

  const std::vector<std::string> added = sink.added();
  ASSERT_EQ(added.size(), adds + 1);
  EXPECT_EQ(added.back(), node->syspath());
  EXPECT_EQ(sink.removed(), std::vector<std::string>{node->devnode()});
  EXPECT_TRUE(runner.stopAndJoin());
}

}  // namespace
}  // namespace orbitrack::testing
