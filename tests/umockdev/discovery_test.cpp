// Discovery through hidapi's hidraw back end: which interfaces of the machine a scan announces,
// with which variant, and the report lengths the back end finds in their descriptors.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "build_settings.h"
#include "devices/device_discovery.h"
#include "support/test_platform.h"
#include "support/wait.h"
#include "transport/platform.h"
#include "umockdev/receiver_bridge.h"
#include "umockdev/receiver_descriptions.h"

namespace orbitrack::testing {
namespace {

struct Announcement {
  std::string path;
  std::int32_t variant = -1;
  bool arrival = true;
  friend bool operator==(const Announcement&, const Announcement&) = default;
};

void PrintTo(const Announcement& a, std::ostream* os) {
  *os << (a.arrival ? "arrival " : "removal ") << a.path << " variant " << a.variant;
}

// Arrivals come on the rescan timer's thread, removals on the discovery thread.
class RecordingDiscoveryListener : public DeviceDiscoveryListener {
 public:
  void onDeviceArrival(DeviceEntry entry, std::string devicePath) override {
    add({std::move(devicePath), entry.protocolVariant, true});
  }
  void onDeviceRemoval(DeviceEntry entry, std::string devicePath) override {
    add({std::move(devicePath), entry.protocolVariant, false});
  }
  std::vector<Announcement> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void add(Announcement a) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(a));
  }
  mutable std::mutex mutex_;
  std::vector<Announcement> events_;
};

class HidrawDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(UmockdevTestbed::active()) << "run this test under umockdev-wrapper"; }

  Platform platform() { return testing::testPlatform(*backend_); }

  UmockdevTestbed testbed_;
  emu::Emulator emulator_;
  ReceiverBridge bridge_{testbed_, emulator_};
  std::unique_ptr<hid::Backend> backend_ = hid::createHidrawBackend();
};

TEST_F(HidrawDiscoveryTest, ScanAnnouncesTheReceiversInterfacesInOrderAndPassesOverTheRest) {
  // The receiver: its trackball's mouse collection, the three protocol interfaces with a vendor
  // interface of another page between them.
  const BridgedReceiver receiver = supportedReceiver(
      {mouseInterface(), variant0Interface(), otherVendorInterface(), variant1Interface(), variant2Interface()});
  const int id = bridge_.add(receiver);
  // Another maker's receiver with a 0xFFFC interface, and ours without a product string.
  BridgedReceiver foreign = supportedReceiver({variant0Interface()});
  foreign.vendorId = 0x046D;
  foreign.productId = 0xC52B;
  foreign.product = "USB Receiver";
  const int foreignId = bridge_.add(foreign);
  BridgedReceiver nameless = supportedReceiver({variant0Interface(), variant1Interface()});
  nameless.product.reset();
  const int namelessId = bridge_.add(nameless);

  RecordingDiscoveryListener listener;
  DeviceDiscovery discovery(&listener, platform());
  ASSERT_TRUE(waitUntil([&] { return discovery.scanCount() >= 1; })) << "the start-up scan never ran";

  const std::vector<Announcement> expected = {{bridge_.node(id, 1).devnode(), 0, true},
                                              {bridge_.node(id, 3).devnode(), 1, true},
                                              {bridge_.node(id, 4).devnode(), 2, true}};
  EXPECT_EQ(listener.events(), expected);
  const auto known = discovery.knownDevices();
  ASSERT_EQ(known.size(), expected.size());
  for (const Announcement& a : expected) {
    ASSERT_TRUE(known.contains(a.path)) << a.path;
    EXPECT_EQ(known.at(a.path).protocolVariant, a.variant);
  }

  // A later scan while everything stays plugged in announces nothing more.
  discovery.scanDevices();
  EXPECT_EQ(listener.events(), expected);
  discovery.stop();

  // The passed-over interfaces were enumerated all the same: they were skipped for their page,
  // their IDs or the missing product string, not because the back end did not see them.
  struct Skipped {
    EmulatedNode* node;
    std::uint16_t vendorId;
    std::uint16_t usagePage;
    bool hasProduct;
  };
  const std::vector<Skipped> skipped = {
      {&bridge_.node(id, 0), settings::kVendorId, 0x0001, true},
      {&bridge_.node(id, 2), settings::kVendorId, 0xFF00, true},
      {&bridge_.node(foreignId, 0), 0x046D, 0xFFFC, true},
      {&bridge_.node(namelessId, 0), settings::kVendorId, 0xFFFC, false},
      {&bridge_.node(namelessId, 1), settings::kVendorId, 0xFFFD, false},
  };
  const std::vector<hid::DeviceInfo> records = backend_->enumerate();
  for (const Skipped& s : skipped) {
    SCOPED_TRACE(s.node->devnode());
    const auto record = std::find_if(records.begin(), records.end(),
                                     [&](const hid::DeviceInfo& r) { return r.path == s.node->devnode(); });
    ASSERT_NE(record, records.end());
    EXPECT_EQ(record->vendorId, s.vendorId);
    EXPECT_EQ(record->usagePage, s.usagePage);
    EXPECT_EQ(record->hasProduct, s.hasProduct);
  }
}

TEST_F(HidrawDiscoveryTest, ReportLengthsOfEveryInterfaceAreThoseTheCapabilitiesState) {
  const BridgedReceiver receiver = supportedReceiver(
      {variant0Interface(), variant1Interface(), variant2Interface(), otherVendorInterface(), mouseInterface()});
  const int id = bridge_.add(receiver);
  for (std::size_t i = 0; i < receiver.interfaces.size(); ++i) {
    const BridgedInterface& interface = receiver.interfaces[i];
    SCOPED_TRACE(::testing::Message() << "usage page 0x" << std::hex << interface.usagePage);
    const auto device = backend_->openPath(bridge_.node(id, i).devnode()).device;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->inputReportLength(), interface.inputLength);
    EXPECT_EQ(device->outputReportLength(), interface.outputLength);
  }
}

}  // namespace
}  // namespace orbitrack::testing
