// A DeviceConnection on hidapi's hidraw back end against the emulated receiver behind umockdev
// nodes: the initial status exchange on each kind of interface, what reaches the node, what the
// reader is given, the wake-up on close, and padding of a short report.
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
#include "transport/platform.h"
#include "transport/hidraw/thread_probe.h"
#include "support/recording_listener.h"
#include "support/wait.h"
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

  Platform platform() {
    Platform p;
    p.transport = &backend_;
    p.clock = &steadyClock();
    p.reportKey = settings::kReportKey;
    p.supportedDevices = buildSupportedDevices();
    return p;
  }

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

  const std::vector<std::uint8_t> request = framing::buildOutputReport(
      status::requestPayload(cmdcode::kDeviceVersionQuery), 1, 17, settings::kReportKey);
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

}  // namespace
}  // namespace orbitrack::testing
