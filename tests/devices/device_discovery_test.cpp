// DeviceDiscovery against a fake back end: which records are announced, with which variant and in
// which order, how notices arm the rescan and find removed interfaces, and orderly shutdown.
#include "devices/device_discovery.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "core/product.h"
#include "devices/discovery_fakes.h"
#include "protocol/messages.h"
#include "support/test_platform.h"

namespace orbitrack {
namespace {

using orbitrack::testing::DiscoveryEvent;
using orbitrack::testing::FakeBackend;
using orbitrack::testing::NoticeChannel;
using orbitrack::testing::RecordingClock;
using orbitrack::testing::RecordingListener;
using orbitrack::testing::waitUntil;
using Kind = DiscoveryEvent::Kind;
using Notice = NoticeChannel::Kind;

// IDs with leading zeros, so that the four-digit padding of the path test matters.
constexpr std::uint16_t kVid = 0x0ABC;
constexpr std::uint16_t kPid = 0x0DEF;

hid::DeviceInfo record(std::string path, std::uint16_t vid, std::uint16_t pid, std::uint16_t usagePage,
                       bool hasProduct = true) {
  hid::DeviceInfo info;
  info.path = std::move(path);
  info.vendorId = vid;
  info.productId = pid;
  info.hasProduct = hasProduct;
  info.product = hasProduct ? "Receiver" : "";
  info.usagePage = usagePage;
  return info;
}

hid::DeviceInfo receiver(std::string path, std::uint16_t usagePage) {
  return record(std::move(path), kVid, kPid, usagePage);
}

class DeviceDiscoveryTest : public ::testing::Test {
 protected:
  Platform platform() {
    Platform p = testing::testPlatform(backend_, *clock_);
    DeviceEntry supported;
    supported.vendorId = kVid;
    supported.productId = kPid;
    p.supportedDevices = {supported};
    return p;
  }

  // Creates discovery over the given enumeration and waits for its start-up scan to finish.
  void start(std::vector<hid::DeviceInfo> records) {
    backend_.setRecords(std::move(records));
    discovery_ = std::make_unique<DeviceDiscovery>(&listener_, platform());
    ASSERT_TRUE(waitUntil([&] { return discovery_->scanCount() >= 1; }));
  }

  // A reference timer of three rescan intervals, armed now: once it has fired, a rescan armed
  // before it would have run long ago.
  void waitLongerThanARescan() {
    TickTimer reference([] {}, 3 * TickTimer::kDefaultIntervalTicks);
    reference.arm();
    ASSERT_TRUE(waitUntil([&] { return reference.firings() == 1; }));
  }

  void TearDown() override {
    listener_.release();
    if (discovery_) discovery_->stop();
    // Both threads are gone: the notice source's run() has returned.
    EXPECT_FALSE(backend_.channel().running());
    discovery_.reset();
  }

  FakeBackend backend_;
  RecordingClock recordingClock_;
  Clock* clock_ = &recordingClock_;
  RecordingListener listener_;
  std::unique_ptr<DeviceDiscovery> discovery_;
};

TEST(DiscoveryHelpersTest, LowerAsciiTouchesOnlyAsciiCapitals) {
  EXPECT_EQ(lowerAscii("\\\\?\\HID#VID_0ABC&PID_0DEF#{4D1E55B2}"), "\\\\?\\hid#vid_0abc&pid_0def#{4d1e55b2}");
  EXPECT_EQ(lowerAscii("/dev/hidraw3"), "/dev/hidraw3");
  // UTF-8 bytes of "Ä" stay as they are.
  EXPECT_EQ(lowerAscii("X\xC3\x84Z@[`{"), "x\xC3\x84z@[`{");
  EXPECT_EQ(lowerAscii(""), "");
}

TEST(DiscoveryHelpersTest, VariantOfUsagePage) {
  struct Case {
    unsigned page;
    int variant;
  };
  for (const Case& c : {Case{0xFFFC, 0}, Case{0xFFFD, 1}, Case{0xFFFE, 2}, Case{0xFFFF, -1}, Case{0xFFFB, -1},
                        Case{0xFF00, -1}, Case{0x0001, -1}, Case{0x0000, -1}}) {
    EXPECT_EQ(variantOfUsagePage(c.page), c.variant) << std::hex << c.page;
  }
}

TEST_F(DeviceDiscoveryTest, StartsOnceAndScansWithoutAnyNotice) {
  start({receiver("/dev/hidraw1", 0xFFFC)});
  EXPECT_EQ(backend_.inits(), 1);
  EXPECT_EQ(backend_.sourcesCreated(), 1);
  ASSERT_TRUE(listener_.waitEvents(1));
  EXPECT_EQ(listener_.events()[0].path, "/dev/hidraw1");
}

TEST_F(DeviceDiscoveryTest, OnlyQualifyingRecordsOfTheSupportedReceiverAreAnnounced) {
  start({});
  struct Case {
    const char* name;
    hid::DeviceInfo info;
    int variant;  // -1: not announced
  };
  const std::vector<Case> cases = {
      {"vendor-defined page FF00", receiver("/dev/hidraw10", 0xFF00), -1},
      {"generic desktop page", receiver("/dev/hidraw11", 0x0001), -1},
      {"no product string", record("/dev/hidraw12", kVid, kPid, 0xFFFC, false), -1},
      {"no path", receiver("", 0xFFFC), -1},
      {"other vendor", record("/dev/hidraw13", 0x0ABD, kPid, 0xFFFC), -1},
      {"other product", record("/dev/hidraw14", kVid, 0x0DEE, 0xFFFC), -1},
      {"ids swapped", record("/dev/hidraw15", kPid, kVid, 0xFFFC), -1},
      {"page FFFC", receiver("/dev/hidraw16", 0xFFFC), 0},
      {"page FFFD", receiver("/dev/hidraw17", 0xFFFD), 1},
      {"page FFFE", receiver("/dev/hidraw18", 0xFFFE), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = listener_.events().size();
    backend_.setRecords({c.info});
    discovery_->scanDevices();
    const std::vector<DiscoveryEvent> events = listener_.events();
    if (c.variant < 0) {
      EXPECT_EQ(events.size(), before);
      EXPECT_EQ(discovery_->knownDevices().count(c.info.path), 0u);
    } else {
      ASSERT_EQ(events.size(), before + 1);
      EXPECT_EQ(events.back().kind, Kind::kArrival);
      EXPECT_EQ(events.back().path, c.info.path);
      EXPECT_EQ(events.back().variant, c.variant);
      ASSERT_EQ(discovery_->knownDevices().count(c.info.path), 1u);
      EXPECT_EQ(discovery_->knownDevices().at(c.info.path).protocolVariant, c.variant);
    }
  }
}

TEST_F(DeviceDiscoveryTest, ThreeInterfacesAreAnnouncedInEnumerationOrderAndOnlyOnce) {
  // Paths whose byte order differs from the enumeration order.
  start({record("/dev/hidraw0", 0x046D, 0xC52B, 0x0001), receiver("/dev/hidraw9", 0xFFFC),
         receiver("/dev/hidraw2", 0xFFFD), receiver("/dev/hidraw5", 0xFFFE)});
  const std::vector<DiscoveryEvent> events = listener_.events();
  ASSERT_EQ(events.size(), 3u);
  const std::vector<std::pair<std::string, int>> expected = {
      {"/dev/hidraw9", 0}, {"/dev/hidraw2", 1}, {"/dev/hidraw5", 2}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].kind, Kind::kArrival);
    EXPECT_EQ(events[i].path, expected[i].first);
    EXPECT_EQ(events[i].variant, expected[i].second);
    // Raised on the rescan timer's thread, not on the discovery thread.
    EXPECT_NE(events[i].thread, backend_.channel().runThread());
    EXPECT_NE(events[i].thread, std::this_thread::get_id());
  }
  // A pause after every record, the unrelated one and the last one included.
  EXPECT_EQ(recordingClock_.pauses(), (std::vector<std::int64_t>(4, DeviceDiscovery::kScanPauseMs)));

  // The receiver stays plugged in: a later scan announces nothing.
  recordingClock_.clear();
  discovery_->scanDevices();
  EXPECT_EQ(listener_.events().size(), 3u);
  EXPECT_EQ(discovery_->knownDevices().size(), 3u);
  EXPECT_EQ(recordingClock_.pauses().size(), 4u);
}

TEST_F(DeviceDiscoveryTest, NoSupportedReceiverMeansNoEvent) {
  start({record("/dev/hidraw0", 0x046D, 0xC52B, 0x0001),
         record("/dev/hidraw1", kProduct.vendorId, kProduct.productId, 0xFFFC),
         record("/dev/hidraw2", 0x0ABC, 0x1234, 0xFFFD)});
  EXPECT_TRUE(listener_.events().empty());
  EXPECT_TRUE(discovery_->knownDevices().empty());
}

TEST_F(DeviceDiscoveryTest, RemovalNoticeInUpperCaseFindsTheLowerCaseKeyOnce) {
  const std::string path = "\\\\?\\hid#vid_0abc&pid_0def&mi_01#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}";
  start({receiver(path, 0xFFFD)});
  ASSERT_EQ(listener_.events().size(), 1u);

  ASSERT_TRUE(backend_.channel().deliver(Notice::kRemoved, "/DEV/UNRELATED"));
  ASSERT_TRUE(backend_.channel().deliver(
      Notice::kRemoved, "\\\\?\\HID#VID_0ABC&PID_0DEF&MI_01#7&1A2B&0&0000#{4D1E55B2-F16F-11CF-88CB-001111000030}"));
  std::vector<DiscoveryEvent> events = listener_.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].kind, Kind::kRemoval);
  EXPECT_EQ(events[1].path, path);
  EXPECT_EQ(events[1].variant, 1);  // the entry announced for that path
  EXPECT_EQ(events[1].thread, backend_.channel().runThread());
  EXPECT_TRUE(discovery_->knownDevices().empty());

  // Gone already: a second notice does nothing.
  ASSERT_TRUE(backend_.channel().deliver(Notice::kRemoved, path));
  EXPECT_EQ(listener_.events().size(), 2u);

  // Plugged in again (same path): the next scan announces it anew.
  discovery_->scanDevices();
  events = listener_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].kind, Kind::kArrival);
  EXPECT_EQ(events[2].path, path);
}

TEST_F(DeviceDiscoveryTest, AddNoticeArmsTheRescanWhenThePathHoldsBothIds) {
  start({});
  // Each of these mentions 0abc and 0def somewhere, in any case and order.
  const std::vector<std::string> arming = {
      "\\\\?\\HID#VID_0ABC&PID_0DEF&MI_00#8&2c3d&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
      "/sys/devices/pci0000:00/usb1/1-2/1-2:1.0/0003:0ABC:0DEF.0007/hidraw/hidraw4",
      "/x/10abc9/20def3",  // inside other numbers: the scan decides
      "/x/0def/0abc",
  };
  std::uint64_t scans = discovery_->scanCount();
  for (const std::string& path : arming) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(backend_.channel().deliver(Notice::kAdded, path));
    ASSERT_TRUE(waitUntil([&] { return discovery_->scanCount() == scans + 1; }));
    scans = discovery_->scanCount();
  }
  // An add notice announces nothing by itself; the scans found nothing either.
  EXPECT_TRUE(listener_.events().empty());
}

TEST_F(DeviceDiscoveryTest, AddNoticeWithoutBothIdsDoesNotArm) {
  start({receiver("/dev/hidraw3", 0xFFFC)});
  const int enumerations = backend_.enumerations();
  for (const char* path : {"/x/vid_0abc&pid_1234", "/x/vid_abc&pid_def", "/x/0ab/c0def", "/dev/hidraw3", ""}) {
    ASSERT_TRUE(backend_.channel().deliver(Notice::kAdded, path));
  }
  waitLongerThanARescan();
  EXPECT_EQ(discovery_->scanCount(), 1u);
  EXPECT_EQ(backend_.enumerations(), enumerations);
}

TEST_F(DeviceDiscoveryTest, TwoAddNoticesInQuickSuccessionGiveOneScan) {
  start({});
  ASSERT_EQ(discovery_->scanCount(), 1u);
  backend_.setRecords({receiver("/dev/hidraw7", 0xFFFE)});
  ASSERT_TRUE(backend_.channel().deliver(Notice::kAdded, "/x/0003:0ABC:0DEF.0001/hidraw/hidraw7"));
  ASSERT_TRUE(backend_.channel().deliver(Notice::kAdded, "/x/0003:0ABC:0DEF.0002/hidraw/hidraw8"));
  ASSERT_TRUE(listener_.waitEvents(1));
  ASSERT_TRUE(waitUntil([&] { return discovery_->scanCount() == 2; }));
  waitLongerThanARescan();
  EXPECT_EQ(discovery_->scanCount(), 2u);
  EXPECT_EQ(backend_.enumerations(), 2);
  ASSERT_EQ(listener_.events().size(), 1u);
  EXPECT_EQ(listener_.events()[0].variant, 2);
}

// A removal notice that comes while a scan is announcing waits for the scan, so an interface that
// the scan enumerated is announced first and then removed, and does not stay known once it is gone.
class RemovalDuringScanTest : public DeviceDiscoveryTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RemovalDuringScanTest, RemovalIsHandledAfterTheAnnouncement) {
  const std::string removed = GetParam();
  listener_.holdArrivalOf("/dev/hidraw1");
  backend_.setRecords({receiver("/dev/hidraw1", 0xFFFC), receiver("/dev/hidraw2", 0xFFFD)});
  discovery_ = std::make_unique<DeviceDiscovery>(&listener_, platform());
  // The start-up scan is inside the first announcement; the second is still to come.
  ASSERT_TRUE(listener_.waitHolding());
  backend_.channel().post(Notice::kRemoved, removed);
  ASSERT_TRUE(backend_.channel().waitStarted(1));
  listener_.release();
  ASSERT_TRUE(backend_.channel().waitHandled(1));
  ASSERT_TRUE(waitUntil([&] { return discovery_->scanCount() == 1; }));

  const std::vector<DiscoveryEvent> events = listener_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, Kind::kArrival);
  EXPECT_EQ(events[0].path, "/dev/hidraw1");
  EXPECT_EQ(events[1].kind, Kind::kArrival);
  EXPECT_EQ(events[1].path, "/dev/hidraw2");
  EXPECT_EQ(events[2].kind, Kind::kRemoval);
  EXPECT_EQ(events[2].path, removed);
  const auto known = discovery_->knownDevices();
  EXPECT_EQ(known.size(), 1u);
  EXPECT_EQ(known.count(removed), 0u);
}

INSTANTIATE_TEST_SUITE_P(AnnouncedAndPending, RemovalDuringScanTest, ::testing::Values("/dev/hidraw1", "/dev/hidraw2"));

TEST_F(DeviceDiscoveryTest, StopCutsALongScanShort) {
  // Real 5 ms pauses over many interfaces: a whole scan would take ten seconds.
  clock_ = &steadyClock();
  std::vector<hid::DeviceInfo> records;
  for (int i = 0; i < 2000; ++i) records.push_back(receiver("/dev/hidraw" + std::to_string(i), 0xFFFC));
  backend_.setRecords(records);
  discovery_ = std::make_unique<DeviceDiscovery>(&listener_, platform());
  ASSERT_TRUE(listener_.waitEvents(1));
  discovery_->stop();
  EXPECT_LT(listener_.events().size(), records.size());
  EXPECT_FALSE(backend_.channel().running());
  // Stopped for good: neither notices nor scans are taken any more.
  const std::size_t events = listener_.events().size();
  discovery_->scanDevices();
  EXPECT_EQ(listener_.events().size(), events);
  discovery_->stop();  // a second stop is harmless
}

TEST_F(DeviceDiscoveryTest, StopBeforeTheFirstScanJoinsEverything) {
  backend_.setRecords({receiver("/dev/hidraw1", 0xFFFC)});
  discovery_ = std::make_unique<DeviceDiscovery>(&listener_, platform());
  ASSERT_TRUE(waitUntil([&] { return backend_.channel().running(); }));
  discovery_->stop();
  EXPECT_FALSE(backend_.channel().running());
}

}  // namespace
}  // namespace orbitrack
