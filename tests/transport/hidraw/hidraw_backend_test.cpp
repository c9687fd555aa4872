// hidapi's hidraw back end against emulated receivers in a umockdev test bed: enumeration, report
// lengths, padded writes, reads and unplugging. The wake-up, unplugging a waiting reader and the
// notice source are in backend_contract_test.cpp, with the other back ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <thread>

#include "core/product.h"
#include "support/wait.h"
#include "transport/hid_transport.h"
#include "transport/hidraw/sample_descriptors.h"
#include "transport/hidraw/umockdev_testbed.h"

namespace orbitrack::testing {
namespace {

constexpr std::uint16_t kVendor = kProduct.vendorId;
constexpr std::uint16_t kProductId = kProduct.productId;

EmulatedUsbDevice receiver(std::vector<EmulatedInterface> interfaces) {
  EmulatedUsbDevice device;
  device.vendorId = kVendor;
  device.productId = kProductId;
  device.product = kProduct.receiverName;
  device.interfaces = std::move(interfaces);
  return device;
}

class HidrawBackendTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(UmockdevTestbed::active()) << "run this test under umockdev-wrapper"; }

  // One receiver with a vendor interface; the node and the opened device.
  std::unique_ptr<hid::Device> openReceiver(const Bytes& descriptor, ReportResponder responder = {}) {
    // The bed owns the node and keeps it until the bed itself goes, also after unplug(), so node_
    // stays usable for the whole test. Only the device of the result is passed on: it is null when
    // the open failed, and callers have to check it before use.
    node_ = testbed_.addUsbDevice(receiver({{descriptor, std::move(responder)}})).at(0);
    return backend_->openPath(node_->devnode()).device;
  }

  UmockdevTestbed testbed_;
  std::unique_ptr<hid::Backend> backend_ = hid::createHidrawBackend();
  EmulatedNode* node_ = nullptr;
};

TEST_F(HidrawBackendTest, EnumerationGivesPathIdsUsagePageAndProductOfEveryInterface) {
  const auto receiverNodes = testbed_.addUsbDevice(
      receiver({{vendorDescriptor(0xFFFC), {}}, {vendorDescriptor(0xFFFD), {}}, {vendorDescriptor(0xFFFE), {}}}));
  EmulatedUsbDevice mouse;
  mouse.vendorId = 0x046D;
  mouse.productId = 0xC077;
  mouse.product = "USB Optical Mouse";
  mouse.interfaces = {{mouseDescriptor(), {}}};
  EmulatedNode* mouseNode = testbed_.addUsbDevice(mouse).at(0);
  EmulatedUsbDevice nameless = receiver({{vendorDescriptor(0xFFFC), {}}});
  nameless.product.reset();
  EmulatedNode* namelessNode = testbed_.addUsbDevice(nameless).at(0);

  // hidapi gives one record per usage of a top-level or physical collection: the mouse has two.
  struct Expected {
    EmulatedNode* node;
    std::size_t records;
    std::uint16_t vendorId;
    std::uint16_t productId;
    std::uint16_t usagePage;
    bool hasProduct;
    std::string product;
  };
  const std::vector<Expected> expected = {
      {receiverNodes[0], 1, kVendor, kProductId, 0xFFFC, true, kProduct.receiverName},
      {receiverNodes[1], 1, kVendor, kProductId, 0xFFFD, true, kProduct.receiverName},
      {receiverNodes[2], 1, kVendor, kProductId, 0xFFFE, true, kProduct.receiverName},
      {mouseNode, 2, 0x046D, 0xC077, 0x0001, true, "USB Optical Mouse"},
      {namelessNode, 1, kVendor, kProductId, 0xFFFC, false, ""},
  };

  const std::vector<hid::DeviceInfo> found = backend_->enumerate();
  std::size_t total = 0;
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.node->devnode());
    total += e.records;
    std::vector<hid::DeviceInfo> records;
    std::copy_if(found.begin(), found.end(), std::back_inserter(records),
                 [&](const hid::DeviceInfo& info) { return info.path == e.node->devnode(); });
    ASSERT_EQ(records.size(), e.records);
    for (const hid::DeviceInfo& info : records) {
      EXPECT_EQ(info.vendorId, e.vendorId);
      EXPECT_EQ(info.productId, e.productId);
      EXPECT_EQ(info.usagePage, e.usagePage);
      EXPECT_EQ(info.hasProduct, e.hasProduct);
      EXPECT_EQ(info.product, e.product);
    }
  }
  // The records expected per node add up to 1 + 1 + 1 + 2 + 1 = 6; a record under a path that is
  // not in the table passes the loop unnoticed and shows only here.
  EXPECT_EQ(found.size(), total);
}

TEST_F(HidrawBackendTest, EnumerationOfAnEmptyMachineIsEmpty) {
  EXPECT_TRUE(backend_->init());
  EXPECT_TRUE(backend_->enumerate().empty());
}

// The lengths of the reports the opener names by their report ID (0: the unnumbered ones), or of
// all reports where the descriptor has no report of that ID.
TEST_F(HidrawBackendTest, ReportLengthsComeFromTheInterfacesDescriptor) {
  struct Case {
    const char* name;
    Bytes descriptor;
    std::uint8_t reportId;
    int input;
    int output;
  };
  // The lengths count one byte for the report ID even where reports are unnumbered: 64 data bytes
  // give 65. Input and output are sized separately, each by its longest report: in the numbered
  // vendor descriptor 71 is the input of ID 1 and 32 the output of ID 2. For an ID the node has,
  // only that ID counts (0xFB: 33 and 33); for 0x42, which it lacks, the longest of the node
  // apply, 69 and 33.
  const std::vector<Case> cases = {
      {"vendor 64 unnumbered", vendorDescriptor(0xFFFC), 0, 65, 65},
      {"numbered vendor", numberedVendorDescriptor(), 0, 71, 32},
      {"keyboard", keyboardDescriptor(), 0, 9, 2},
      {"mouse", mouseDescriptor(), 0, 5, 0},
      // A mouse's longer report 1 beside the receiver's 0xFB on one node: the receiver's size it.
      {"0xFB beside a longer mouse report", mouseAndVariant1Descriptor(61), 0xFB, 33, 33},
      {"the same node opened for unnumbered reports", mouseAndVariant1Descriptor(61), 0, 69, 33},
      {"a report ID the node lacks", mouseAndVariant1Descriptor(61), 0x42, 69, 33},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedNode* node = testbed_.addUsbDevice(receiver({{c.descriptor, {}}})).at(0);
    const auto device = backend_->openPath(node->devnode(), c.reportId).device;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->inputReportLength(), c.input);
    EXPECT_EQ(device->outputReportLength(), c.output);
  }
}

TEST_F(HidrawBackendTest, OpeningAPathWithoutInterfaceFailsAsNotPresent) {
  // Node numbers start at 0, so this receiver is /dev/hidraw0 and /dev/hidraw9 names nothing. With
  // a device present, the error has to come from the path and not from an empty machine.
  testbed_.addUsbDevice(receiver({{vendorDescriptor(0xFFFC), {}}}));
  for (const std::string path : {"/dev/hidraw9", ""}) {
    SCOPED_TRACE(path);
    const hid::OpenResult result = backend_->openPath(path);
    EXPECT_EQ(result.device, nullptr);
    EXPECT_EQ(result.error.cause, OpenFailure::notPresent);
  }
}

TEST_F(HidrawBackendTest, OpeningAnUnpluggedInterfaceFailsAsNotPresent) {
  auto first = openReceiver(vendorDescriptor(0xFFFC));
  ASSERT_NE(first, nullptr);
  // unplug() sends no remove event and leaves the node's entries in the bed, so the path that
  // opened a moment ago still exists. Descriptor requests now fail with ENODEV, and the open must
  // turn the failure of a device that is gone into notPresent.
  node_->unplug();
  const hid::OpenResult result = backend_->openPath(node_->devnode());
  EXPECT_EQ(result.device, nullptr);
  EXPECT_EQ(result.error.cause, OpenFailure::notPresent)
      << openFailureName(result.error.cause) << " errno " << result.error.systemCode;
}

TEST_F(HidrawBackendTest, WritesArePaddedWithZerosToTheOutputReportLength) {
  struct Case {
    const char* name;
    Bytes descriptor;
    Bytes report;
    Bytes sent;
  };
  auto padded = [](Bytes bytes, std::size_t size) {
    bytes.resize(size, 0);
    return bytes;
  };
  Bytes full(65);
  // Byte 0 is the ID of an unnumbered report, the others run from 0x81 to 0xC0. None of them is
  // zero, so a byte lost and filled up with zero would show.
  for (std::size_t i = 0; i < full.size(); ++i) full[i] = static_cast<std::uint8_t>(i == 0 ? 0 : 0x80 + i);
  const std::vector<Case> cases = {
      {"short unnumbered", vendorDescriptor(0xFFFC), {0x00, 0xAA, 0xBB, 0xCC}, padded({0x00, 0xAA, 0xBB, 0xCC}, 65)},
      {"full length unchanged", vendorDescriptor(0xFFFC), full, full},
      {"numbered, report ID first", numberedVendorDescriptor(), {0x02, 0x11, 0x22}, padded({0x02, 0x11, 0x22}, 32)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EmulatedNode* node = testbed_.addUsbDevice(receiver({{c.descriptor, {}}})).at(0);
    const auto device = backend_->openPath(node->devnode()).device;
    ASSERT_NE(device, nullptr);
    // write() reports the padded length, not the caller's: 4 bytes handed over come back as 65.
    EXPECT_EQ(device->write(c.report.data(), c.report.size()), static_cast<int>(c.sent.size()));
    ASSERT_TRUE(waitUntil([&] { return node->written().size() == 1; }));
    EXPECT_EQ(node->written().at(0), c.sent);
  }
}

TEST_F(HidrawBackendTest, ReadDeliversTheAnswerToAWrittenReport) {
  // The emulated side answers each request with a 64-byte unnumbered report that echoes it.
  const auto device = openReceiver(vendorDescriptor(0xFFFC), [](const Report& written) {
    Report answer(64, 0);
    // The host's report starts with the ID byte 0, which the answer leaves out, so copying starts
    // at index 1. Reading up to index 8 is within bounds because the write was padded to 65 bytes.
    std::copy(written.begin() + 1, written.begin() + 1 + 8, answer.begin());
    answer[63] = 0xEE;
    return std::vector<Report>{answer};
  });
  ASSERT_NE(device, nullptr);
  const Bytes request = {0x00, 0x06, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07};
  ASSERT_EQ(device->write(request.data(), request.size()), 65);

  Bytes buffer(65, 0xCD);
  // The answer is made on the node's worker thread and may not be queued yet, so the read needs
  // time to wait. It returns 64 although the input length is 65: an unnumbered report arrives
  // without an ID byte.
  const int got = device->read(buffer.data(), buffer.size(), 10000);
  ASSERT_EQ(got, 64);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 8), Bytes(request.begin() + 1, request.end()));
  EXPECT_EQ(buffer[63], 0xEE);
}

TEST_F(HidrawBackendTest, ReportsAreDeliveredOnePerReadAndCutToTheBuffer) {
  const auto device = openReceiver(numberedVendorDescriptor());
  ASSERT_NE(device, nullptr);
  Report numbered(64, 0x33);
  numbered[0] = 0xFB;
  ASSERT_TRUE(node_->send(numbered));
  ASSERT_TRUE(node_->send(Report{0x02, 0x44, 0x55}));
  ASSERT_TRUE(node_->send(Report(40, 0x66)));

  Bytes buffer(71, 0);
  ASSERT_EQ(device->read(buffer.data(), buffer.size(), 10000), 64);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 64), numbered);
  ASSERT_EQ(device->read(buffer.data(), buffer.size(), 10000), 3);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 3), (Bytes{0x02, 0x44, 0x55}));
  // Of the 40 bytes queued 10 fit; the bed drops the other 30, as hidraw does, so they do not come
  // back in a later read.
  ASSERT_EQ(device->read(buffer.data(), 10, 10000), 10);
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 10), Bytes(10, 0x66));
}

TEST_F(HidrawBackendTest, ReadWithATimeLimitReturnsZeroWhenNothingCame) {
  const auto device = openReceiver(vendorDescriptor(0xFFFC));
  ASSERT_NE(device, nullptr);
  Bytes buffer(65);
  EXPECT_EQ(device->read(buffer.data(), buffer.size(), 0), 0);
  EXPECT_EQ(device->read(buffer.data(), buffer.size(), 20), 0);
}

// The reader and the writer of a connection work on one device at the same time.
TEST_F(HidrawBackendTest, ReadsAndWritesRunOnTwoThreadsAtOnce) {
  constexpr int kReports = 200;
  const auto device = openReceiver(vendorDescriptor(0xFFFC), [](const Report& written) {
    Report answer(64, 0);
    answer[0] = written[1];
    answer[1] = written[2];
    return std::vector<Report>{answer};
  });
  ASSERT_NE(device, nullptr);

  // Only the reader touches this until join(), and the test looks at it only after that, so it
  // needs no lock.
  std::vector<int> answered;
  std::atomic<bool> readerDone{false};
  std::thread reader([&] {
    Bytes buffer(65);
    while (static_cast<int>(answered.size()) < kReports) {
      // -1 waits without a limit, so a lost answer would keep this thread here until setEvent()
      // wakes it.
      const int got = device->read(buffer.data(), buffer.size(), -1);
      if (got != 64) break;  // a failure, or woken because the test gave up waiting
      answered.push_back(buffer[0] | (buffer[1] << 8));
    }
    readerDone = true;
  });
  int failedWrites = 0;
  // Failures are counted, not asserted: a fatal assertion would return from the test while the
  // reader is still joinable, and destroying a joinable std::thread ends the process.
  for (int i = 0; i < kReports; ++i) {
    // The number travels low byte first: 199 goes out as 00 C7 00, comes back as C7 00 in the
    // first two bytes and is put together again as 199.
    const Bytes report = {0x00, static_cast<std::uint8_t>(i & 0xFF), static_cast<std::uint8_t>(i >> 8)};
    if (device->write(report.data(), report.size()) != 65) ++failedWrites;
  }
  // join() would hang on a reader whose answers did not all come, so it is woken first; its read
  // then returns something other than 64 and its loop ends.
  if (!waitUntil([&] { return readerDone.load(); })) device->setEvent();
  reader.join();

  EXPECT_EQ(failedWrites, 0);
  EXPECT_EQ(static_cast<int>(node_->written().size()), kReports);
  ASSERT_EQ(static_cast<int>(answered.size()), kReports);
  // The order holds too: one worker answers the writes first to last and the bed queues the
  // answers in that order. The size check above keeps the index in range.
  for (int i = 0; i < kReports; ++i) EXPECT_EQ(answered[i], i);
}

}  // namespace
}  // namespace orbitrack::testing
