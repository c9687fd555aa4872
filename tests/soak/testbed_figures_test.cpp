// What the umockdev test bed keeps of its nodes is exactly what it names: once the nodes that the
// host opened, wrote, read and closed are removed, the process holds the descriptors and threads
// of before, leaving out the test bed's own by identity and nothing else.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/product.h"
#include "soak/process_figures.h"
#include "soak/testbed_resources.h"
#include "transport/hidraw/sample_descriptors.h"
#include "transport/hidraw/umockdev_testbed.h"

namespace orbitrack::soak {
namespace {

using testing::EmulatedNode;
using testing::EmulatedUsbDevice;
using testing::Report;
using testing::UmockdevTestbed;

// A receiver of two interfaces whose nodes answer every report with one of their own.
EmulatedUsbDevice echoingReceiver() {
  EmulatedUsbDevice device;
  device.vendorId = kProduct.vendorId;
  device.productId = kProduct.productId;
  for (int i = 0; i < 2; ++i) {
    device.interfaces.push_back(
        {testing::vendorDescriptor(0xFF00), [](const Report& written) { return std::vector<Report>{written}; }});
  }
  return device;
}

// The host opens the node through umockdev, as the hidraw back end does, writes a report and
// reads the answer.
void talkTo(const EmulatedNode& node) {
  const int fd = ::open(node.devnode().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0) << node.devnode();
  const Report report(65, 0x5A);
  EXPECT_EQ(::write(fd, report.data(), report.size()), static_cast<ssize_t>(report.size()));
  pollfd wait{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&wait, 1, 30000), 1) << "no answer on " << node.devnode();
  std::vector<std::uint8_t> answer(128);
  EXPECT_EQ(::read(fd, answer.data(), answer.size()), static_cast<ssize_t>(report.size()));
  ::close(fd);
}

TEST(TestbedFigures, NodesOpenedAndRemovedLeaveNothingButWhatTheTestBedNames) {
  UmockdevTestbed testbed;
  // umockdev's preload library shows itself once a test bed exists.
  ASSERT_TRUE(UmockdevTestbed::active()) << "run this test under umockdev-wrapper";
  // umockdev sets up what it keeps for its whole life (the uevent sender among it) with the first
  // node it had: one round before the first figures.
  constexpr int kRounds = 4;
  ProcessFigures before;
  for (int round = 0; round <= kRounds; ++round) {
    if (round == 1) before = currentFigures(testbedResources(testbed));
    for (EmulatedNode* node : testbed.addUsbDevice(echoingReceiver())) {
      talkTo(*node);
      testbed.removeNode(*node);
    }
  }
  const ProcessFigures after = currentFigures(testbedResources(testbed));
  EXPECT_EQ(describeDifference(before, after), "");
  EXPECT_EQ(after.descriptors, before.descriptors);
  EXPECT_EQ(after.threads, before.threads);
  // One worker per node, and at least the pty and our descriptor of it.
  EXPECT_EQ(after.leftOutThreads, 2 * (kRounds + 1));
  EXPECT_GE(after.leftOutDescriptors, 2 * 2 * (kRounds + 1));
}

}  // namespace
}  // namespace orbitrack::soak
