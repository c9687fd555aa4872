// A DeviceConnection on hidapi's hidraw back end against the emulated receiver behind umockdev
// nodes: the initial status exchange on each kind of interface, what reaches the node, what the
// reader is given, the wake-up on close, padding of a short report, and a mouse's reports on the
// same node.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include "build_settings.h"
#include "connection/device_connection.h"
#include "protocol/report_framing.h"
#include "protocol/status_messages.h"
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

std::string hexOf(const emu::VersionBlock& block) {
  std::string text;
  char pair[4];
  for (std::uint8_t b : block) {
    std::snprintf(pair, sizeof pair, "%02X", b);
    text += pair;
  }
  return text;
}

std::uint8_t reportIdOf(int variant) { return variant == 1 ? framing::kVariant1ReportId : 0x00; }

class HidrawConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(UmockdevTestbed::active()) << "run this test under umockdev-wrapper";
    BridgedReceiver receiver = supportedReceiver({variant0Interface(), variant1Interface(), variant2Interface()});
    receiver.behaviour.dongleVersion = dongleVersion_;
    receiver.behaviour.deviceVersion = deviceVersion_;
    interfaces_ = receiver.interfaces;
    id_ = bridge_.add(receiver);
  }

  Platform platform() { return testing::testPlatform(backend_); }

  // Node and stated lengths of the interface that speaks `variant` (interfaces 0, 1, 2).
  EmulatedNode& nodeOf(int variant) { return bridge_.node(id_, static_cast<std::size_t>(variant)); }
  const BridgedInterface& interfaceOf(int variant) { return interfaces_.at(static_cast<std::size_t>(variant)); }

  // Closes on another thread; a close that does not come back in time is reported, and the node
  // is then unplugged so that the stuck reader fails its read and the test can end.
  ::testing::AssertionResult closesPromptly(DeviceConnection& connection, EmulatedNode& node) {
    auto closing = std::async(std::launch::async, [&connection] { connection.close(); });
    if (closing.wait_for(10s) == std::future_status::ready) return ::testing::AssertionSuccess();
    node.unplug();
    closing.wait();
    return ::testing::AssertionFailure() << "close() did not wake the waiting reader";
  }

  const emu::VersionBlock dongleVersion_ = emu::makeVersionBlock(1, 0, 0, 4);
  const emu::VersionBlock deviceVersion_ = emu::makeVersionBlock(1, 2, 3, 0);
  UmockdevTestbed testbed_;
  emu::Emulator emulator_;
  ReceiverBridge bridge_{testbed_, emulator_};
  ObservedBackend backend_{hid::createHidrawBackend()};
  std::vector<BridgedInterface> interfaces_;
  int id_ = -1;
};

TEST_F(HidrawConnectionTest, InitialStatusExchangeOnEachKindOfInterface) {
  const std::string dongle = "dongleVersion 1 " + hexOf(dongleVersion_) + " 1.0.0.4";
  const std::string device = "deviceVersion 1 " + hexOf(deviceVersion_) + " 1.2.3";
  struct Case {
    int variant;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {0, {"opened 0", dongle, "linkState 1 1", device}},
      {1, {"opened 1", device}},
      {2, {"opened 2", device}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "variant " << c.variant);
    EmulatedNode& node = nodeOf(c.variant);
    const BridgedInterface& interface = interfaceOf(c.variant);
    const std::size_t writtenBefore = node.written().size();
    const std::size_t readsBefore = backend_.observations().snapshot().reads.size();

    RecordingMessageListener listener;
    DeviceEntry entry;
    entry.protocolVariant = c.variant;
    backend_.observations().setReaderThread(0);  // forget the previous connection's reader
    DeviceConnection connection(node.devnode(), entry, &listener, platform());
    ASSERT_TRUE(connection.isOpen());
    connection.queryInitialStatus();
    ASSERT_TRUE(listener.log.waitFor(device)) << "no device version";
    EXPECT_EQ(listener.log.lines(), c.events);
    // Closed while the reader waits for more.
    ASSERT_TRUE(waitUntilSleepsInPoll(backend_.observations().readerThread()));
    ASSERT_TRUE(closesPromptly(connection, node));

    // Every report reached the node at the interface's full output length, report ID first.
    const std::vector<Report> written = node.written();
    ASSERT_GT(written.size(), writtenBefore);
    for (std::size_t i = writtenBefore; i < written.size(); ++i) {
      ASSERT_EQ(written[i].size(), static_cast<std::size_t>(interface.outputLength)) << "report " << i;
      EXPECT_EQ(written[i][0], reportIdOf(c.variant)) << "report " << i;
    }
    EXPECT_EQ(emulator_.counters(id_).badReportId, 0u);

    // Each answer reached the reader as one report: an unnumbered one without its ID byte,
    // a numbered one whole. The close ended the reader's last wait without a failure.
    const Observed seen = backend_.observations().snapshot();
    const std::size_t expectedLength =
        static_cast<std::size_t>(c.variant == 1 ? interface.inputLength : interface.inputLength - 1);
    std::size_t answers = 0;
    for (std::size_t i = readsBefore; i < seen.reads.size(); ++i) {
      const ReadRecord& read = seen.reads[i];
      EXPECT_GE(read.result, 0) << "read " << i;
      if (read.result <= 0) continue;
      ++answers;
      EXPECT_EQ(read.data.size(), expectedLength) << "read " << i;
      if (c.variant == 1) {
        EXPECT_EQ(read.data.at(0), framing::kVariant1ReportId) << "read " << i;
      }
    }
    EXPECT_GE(answers, c.events.size() - 1);
    ASSERT_GT(seen.reads.size(), readsBefore);
    EXPECT_EQ(seen.reads.back().result, 0);
  }
}

TEST_F(HidrawConnectionTest, CloseWakesTheReaderThatWaitsWithoutLimit) {
  for (int variant : {0, 1, 2}) {
    SCOPED_TRACE(::testing::Message() << "variant " << variant);
    RecordingMessageListener listener;
    DeviceEntry entry;
    entry.protocolVariant = variant;
    backend_.observations().setReaderThread(0);  // forget the previous connection's reader
    DeviceConnection connection(nodeOf(variant).devnode(), entry, &listener, platform());
    ASSERT_TRUE(connection.isOpen());
    // Nothing is queued: the reader sits in its wait for an input report.
    ASSERT_TRUE(waitUntil([&] { return backend_.observations().readerThread() != 0; }));
    ASSERT_TRUE(waitUntilSleepsInPoll(backend_.observations().readerThread()));
    const std::size_t readsBefore = backend_.observations().snapshot().reads.size();
    ASSERT_TRUE(closesPromptly(connection, nodeOf(variant)));
    // Woken, not failed: the wait ended with nothing read.
    const Observed seen = backend_.observations().snapshot();
    ASSERT_EQ(seen.reads.size(), readsBefore + 1);
    EXPECT_EQ(seen.reads.back().result, 0);
    EXPECT_EQ(listener.log.lines(), std::vector<std::string>{"opened " + std::to_string(variant)});
  }
}

// The tool always writes whole reports; the back end still owes the padding to anyone who writes
// less. A variant-1 request is whole after 17 bytes (only bytes 1-16 are enciphered), so the
// receiver answers it once the back end has padded it to the output length.
TEST_F(HidrawConnectionTest, ShortReportIsPaddedToTheOutputLengthAndAnswered) {
  const BridgedInterface& interface = interfaceOf(1);
  EmulatedNode& node = nodeOf(1);
  const auto device = backend_.openPath(node.devnode()).device;
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->outputReportLength(), interface.outputLength);

  const std::vector<std::uint8_t> request =
      framing::buildOutputReport(status::requestPayload(cmdcode::kDeviceVersionQuery), 1, 17, settings::kReportKey);
  ASSERT_EQ(request.size(), 17u);
  ASSERT_EQ(device->write(request.data(), request.size()), interface.outputLength);

  ASSERT_TRUE(waitUntil([&] { return node.written().size() == 1; }));
  std::vector<std::uint8_t> padded = request;
  padded.resize(static_cast<std::size_t>(interface.outputLength), 0);
  EXPECT_EQ(node.written().at(0), padded);

  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(interface.inputLength), 0);
  const int got = device->read(buffer.data(), buffer.size(), 10000);
  ASSERT_EQ(got, interface.inputLength);
  ASSERT_EQ(buffer[0], framing::kVariant1ReportId);
  const std::size_t offset = framing::openInputBuffer(buffer.data(), buffer.size(), 1, settings::kReportKey);
  // The device's version answer: type 1, group 4, command 4, done, then the version block.
  const std::uint8_t* message = buffer.data() + offset;
  EXPECT_EQ(message[0] & 0x1F, msgtype::kDevice);
  EXPECT_EQ(message[1] & 0x0F, 4);
  EXPECT_EQ(message[2], 4);
  EXPECT_NE(message[3] & 0x10, 0);
  emu::VersionBlock answered{};
  std::copy(message + 4, message + 4 + answered.size(), answered.begin());
  EXPECT_EQ(answered, deviceVersion_);
  EXPECT_EQ(emulator_.counters(id_).count(emu::RequestKind::deviceVersionQuery), 1u);
}

// A mouse report (report 1, at the mouse's length) whose bytes 1-16 decipher, as variant 1 would
// decipher them, to `message`: taken for one of the receiver's, it would be dispatched.
Report mouseReportDisguisedAs(const Message& message) {
  Report report =
      framing::buildInputReport(message, 1, static_cast<int>(kSharedMouseReportLength), settings::kReportKey);
  report[0] = 0x01;
  return report;
}

// A mouse report as the mouse sends it: buttons, X and Y, wheel, then the vendor-defined bytes.
Report mouseMovement(std::uint8_t buttons, std::int8_t dx, std::int8_t dy) {
  Report report(kSharedMouseReportLength, 0);
  report[0] = 0x01;
  report[1] = buttons;
  report[3] = static_cast<std::uint8_t>(dx);
  report[4] = static_cast<std::uint8_t>(dx < 0 ? 0xFF : 0x00);
  report[5] = static_cast<std::uint8_t>(dy);
  report[6] = static_cast<std::uint8_t>(dy < 0 ? 0xFF : 0x00);
  return report;
}

// One interface carries the mouse (report 1, longer than 0xFB's) beside the 0xFFFD collection. The
// node opens with 0xFB's lengths, and mouse reports that arrive before and during the initial
// status exchange are read and dropped, also those whose bytes would pass for a version answer
// or a link notice.
TEST_F(HidrawConnectionTest, MouseReportsOnTheSameNodeNeitherBreakNorConfuseTheExchange) {
  BridgedReceiver receiver = supportedReceiver({mouseAndVariant1Interface()});
  receiver.behaviour.deviceVersion = deviceVersion_;
  // Answers come late, so that the mouse reports sent once the request is out are read first.
  receiver.behaviour.faults.latencyMs = 300;
  const int id = bridge_.add(receiver);
  EmulatedNode& node = bridge_.node(id, 0);
  const BridgedInterface& interface = receiver.interfaces.at(0);
  {
    const auto device = backend_.openPath(node.devnode(), framing::kVariant1ReportId).device;
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(device->inputReportLength(), interface.inputLength);
    EXPECT_EQ(device->outputReportLength(), interface.outputLength);
  }

  Message fakeVersion{};
  fakeVersion[0] = msgtype::kDevice;
  fakeVersion[1] = statusmsg::kDeviceVersion.group;
  fakeVersion[2] = statusmsg::kDeviceVersion.command;
  fakeVersion[3] = statusmsg::kDoneFlag | statusmsg::kFlagBit;
  const emu::VersionBlock otherVersion = emu::makeVersionBlock(9, 8, 7, 6);
  std::copy(otherVersion.begin(), otherVersion.end(), fakeVersion.begin() + 4);
  Message fakeNotice{};
  fakeNotice[0] = msgtype::kLinkNotice;
  fakeNotice[1] = statusmsg::kLinkNoticeCode;
  fakeNotice[2] = 0x00;  // link down
  // Sent before the exchange, once its first request (the preamble) is out, and once the version
  // query is the command waiting for its answer.
  const std::vector<Report> beforeExchange = {mouseMovement(0x00, 5, -3), mouseMovement(0x01, 0, 0)};
  const std::vector<Report> afterPreamble = {mouseMovement(0x00, -7, 12), mouseReportDisguisedAs(fakeNotice)};
  const std::vector<Report> afterVersionQuery = {mouseReportDisguisedAs(fakeVersion), mouseMovement(0x02, 1, 1)};

  RecordingMessageListener listener;
  DeviceEntry entry;
  entry.protocolVariant = 1;
  const std::size_t readsBefore = backend_.observations().snapshot().reads.size();
  DeviceConnection connection(node.devnode(), entry, &listener, platform());
  ASSERT_TRUE(connection.isOpen());
  for (const Report& report : beforeExchange) ASSERT_TRUE(node.send(report));
  connection.queryInitialStatus();
  ASSERT_TRUE(waitUntil([&] { return !node.written().empty(); })) << "no request reached the node";
  for (const Report& report : afterPreamble) ASSERT_TRUE(node.send(report));
  ASSERT_TRUE(waitUntil([&] { return emulator_.counters(id).count(emu::RequestKind::deviceVersionQuery) > 0; }))
      << "no version query reached the receiver";
  for (const Report& report : afterVersionQuery) ASSERT_TRUE(node.send(report));

  // The reader saw every mouse report, so each was dropped rather than never read.
  const std::size_t mouseReports = beforeExchange.size() + afterPreamble.size() + afterVersionQuery.size();
  const auto mouseReportsRead = [readsBefore](const Observed& seen) {
    return static_cast<std::size_t>(
        std::count_if(seen.reads.begin() + static_cast<std::ptrdiff_t>(readsBefore), seen.reads.end(),
                      [](const ReadRecord& read) { return read.result > 0 && read.data.at(0) == 0x01; }));
  };
  ASSERT_TRUE(backend_.observations().waitFor([&](const Observed& seen) {
    return mouseReportsRead(seen) == mouseReports;
  })) << "the reader did not get every mouse report";

  const std::string device = "deviceVersion 1 " + hexOf(deviceVersion_) + " 1.2.3";
  ASSERT_TRUE(listener.log.waitFor([](const std::vector<std::string>& lines) {
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("deviceVersion"); });
  })) << "no device version";
  EXPECT_EQ(listener.log.lines(), (std::vector<std::string>{"opened 1", device}));
  ASSERT_TRUE(closesPromptly(connection, node));

  for (const Report& written : node.written()) {
    EXPECT_EQ(written.size(), static_cast<std::size_t>(interface.outputLength));
    EXPECT_EQ(written.at(0), framing::kVariant1ReportId);
  }
  EXPECT_EQ(emulator_.counters(id).badReportId, 0u);
  // Every read, the receiver's and the mouse's alike, filled the reader's buffer of 0xFB's length.
  const Observed seen = backend_.observations().snapshot();
  for (std::size_t i = readsBefore; i < seen.reads.size(); ++i) {
    if (seen.reads[i].result > 0) {
      EXPECT_EQ(seen.reads[i].data.size(), static_cast<std::size_t>(interface.inputLength)) << "read " << i;
    }
  }
}

}  // namespace
}  // namespace orbitrack::testing
