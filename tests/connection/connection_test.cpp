#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include "connection_rig.h"
#include "core/os.h"
#include "core/product.h"
#include "firmware/firmware_file_writer.h"
#include "protocol/status_messages.h"
#include "protocol/upgrade_messages.h"
#include "support/log_capture.h"
#include "support/wait.h"

namespace orbitrack {
namespace {

using testing::ConnectionRig;
using testing::GatedClock;

// The status request most tests queue, and the preamble the queue treats apart.
constexpr std::int32_t kQuery = cmdcode::kDongleVersionQuery;
constexpr std::int32_t kPreamble = cmdcode::kDevicePreamble;

// "deviceFailed 6": the recording listener's line of a target's failure with the protocol's code.
std::string failedLine(FirmwareTarget target, std::int32_t errorCode) {
  return std::string(target == kTargetDevice ? "deviceFailed " : "dongleFailed ") + std::to_string(errorCode);
}

TEST(ConnectionOpen, EmptyPathFailsAndKeepsQueuedCommandsUnsent) {
  testing::RecordingMessageListener listener;
  ManualClock clock;
  testing::FakeBackend backend;
  const Platform platform = testing::testPlatform(backend, clock, testing::kRigKey);
  DeviceConnection connection("", DeviceEntry{0, 0, 2}, &listener, platform);
  EXPECT_EQ(listener.log.lines(), std::vector<std::string>{"openFailed 2 <empty>"});
  EXPECT_EQ(listener.lastOpenError.cause, OpenFailure::notPresent);
  EXPECT_FALSE(connection.isOpen());
  EXPECT_EQ(backend.opens(), 0);
  connection.queryInitialStatus();
  EXPECT_EQ(connection.queuedCodes(),
            (std::vector<std::int32_t>{cmdcode::kDevicePreamble, cmdcode::kDeviceVersionQuery}));
  connection.close();
  EXPECT_TRUE(connection.queuedCodes().empty());
}

// The back end is told which reports are the receiver's: its variant's report ID, from the
// variant discovery found, so that a node shared with a mouse is sized by the receiver's reports.
TEST(ConnectionOpen, TheBackEndIsToldTheVariantsReportId) {
  for (const ProtocolVariant& variant : kProtocolVariants) {
    ConnectionRig rig;
    rig.open(variant.number);
    EXPECT_TRUE(rig.connection->isOpen()) << "variant " << variant.number;
    EXPECT_EQ(rig.backend.lastOpenReportId(), variant.reportId) << "variant " << variant.number;
  }
}

TEST(ConnectionOpen, InterfacesThatCannotCarryMessagesAreNotOpened) {
  struct Case {
    int variant, in, out;
  };
  const Case cases[] = {{0, 65, 1}, {0, 0, 65}, {2, 65, 0}, {1, 16, 65}, {1, 65, 16}, {0, 65, 100000}};
  for (const auto& c : cases) {
    ConnectionRig rig;
    rig.open(c.variant, {}, c.in, c.out);
    EXPECT_EQ(rig.listener.log.lines(),
              std::vector<std::string>{"openFailed " + std::to_string(c.variant) + " fake:path"})
        << "variant " << c.variant << " in " << c.in << " out " << c.out;
    EXPECT_EQ(rig.listener.lastOpenError, (OpenError{OpenFailure::unusableReportLengths, 0}));
    EXPECT_FALSE(rig.connection->isOpen());
  }
}

TEST(ConnectionOpen, FailuresKeepTheBackEndsCauseAndSystemCode) {
  struct Case {
    const char* name;
    std::string path;
    OpenError backEndSays;  // cause none: the back end opens what it knows
    OpenError expected;
  };
  const Case cases[] = {
      {"unknown path", "no:such", {}, {OpenFailure::notPresent, ENOENT}},
      {"permission", "fake:path", {OpenFailure::accessDenied, EACCES}, {OpenFailure::accessDenied, EACCES}},
      {"busy", "fake:path", {OpenFailure::busy, EBUSY}, {OpenFailure::busy, EBUSY}},
      {"no cause named", "fake:path", {OpenFailure::other, 0}, {OpenFailure::other, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RecordingMessageListener listener;
    testing::FakeBackend backend;
    backend.addInterface(
        testing::receiverInterface("fake:path", kProduct.vendorId, kProduct.productId, kUsagePageVariant0, 65, 65));
    backend.failOpensWith(c.backEndSays);
    const Platform platform = testing::testPlatform(backend, steadyClock(), testing::kRigKey);
    DeviceConnection connection(c.path, DeviceEntry{}, &listener, platform);
    EXPECT_EQ(listener.log.lines(), std::vector<std::string>{"openFailed 0 " + c.path});
    EXPECT_EQ(listener.lastOpenError, c.expected);
    EXPECT_FALSE(connection.isOpen());
  }
}

TEST(ConnectionQueue, PreambleIsDroppedOnlyBehindAPreambleAtTheFront) {
  testing::FakeBackend backend;
  const Platform platform = testing::testPlatform(backend, steadyClock(), testing::kRigKey);
  DeviceConnection connection("", DeviceEntry{}, nullptr, platform);
  connection.queueDevicePreamble();
  connection.queueDevicePreamble();
  EXPECT_EQ(connection.queuedCodes(), (std::vector<std::int32_t>{cmdcode::kDevicePreamble}));
  // Only the first entry counts: a preamble anywhere behind a leading preamble is dropped...
  connection.enqueueCommand(kQuery, status::requestPayload(kQuery));
  connection.queueDevicePreamble();
  EXPECT_EQ(connection.queuedCodes(), (std::vector<std::int32_t>{kPreamble, kQuery}));
  // ...and one behind another leading command is kept.
  DeviceConnection other("", DeviceEntry{}, nullptr, platform);
  other.enqueueCommand(kQuery, status::requestPayload(kQuery));
  other.queueDevicePreamble();
  other.queueDevicePreamble();
  EXPECT_EQ(other.queuedCodes(), (std::vector<std::int32_t>{kQuery, kPreamble, kPreamble}));
  // The initial status of a dongle: the second preamble is dropped while the first leads.
  DeviceConnection dongle("", DeviceEntry{}, nullptr, platform);
  dongle.queryInitialStatus();
  EXPECT_EQ(dongle.queuedCodes(), (std::vector<std::int32_t>{kPreamble, kQuery, cmdcode::kLinkStateQuery}));
}

TEST(ConnectionWriter, FirstCycleAfterOneSecondThenResendEveryCycle) {
  ConnectionRig rig;
  // Read before the open: the writer's first pause may be over before open() returns.
  const std::int64_t opened = rig.clock.nowMs();
  rig.open(0);
  rig.connection->enqueueCommand(kQuery, status::requestPayload(kQuery));
  ASSERT_TRUE(rig.line->waitFor([&] { return rig.line->writes.size() >= 3; }));
  std::vector<std::int64_t> times;
  {
    std::lock_guard<std::mutex> guard(rig.line->mutex);
    times = rig.line->writeTimes;
  }
  EXPECT_GE(times[0] - opened, DeviceConnection::kFirstCycleDelayMs);
  EXPECT_EQ(times[1] - times[0], DeviceConnection::kSlowPaceMs);
  EXPECT_EQ(times[2] - times[1], DeviceConnection::kSlowPaceMs);
  const auto requests = rig.requests();
  EXPECT_EQ(requests[0], status::requestPayload(kQuery));
  EXPECT_EQ(requests[2], status::requestPayload(kQuery));
}

// The support log's lines of one request: its name, its rewrites (the 2nd to 4th, then each power
// of two), and its expiry.
std::vector<std::string> expectedRequestLines(const std::string& name, std::int64_t writes, int failed,
                                              std::int32_t timeoutMs) {
  std::vector<std::string> lines{name};
  for (std::int64_t n = 2; n <= writes; ++n) {
    if (n > 4 && (n & (n - 1)) != 0) continue;
    lines.push_back(name + " written again, " + std::to_string(n) + supportlog::ordinalSuffix(n) + " time");
  }
  lines.push_back(name + ": no answer after " + std::to_string(timeoutMs) + " ms, " + std::to_string(writes) +
                  " writes (" + std::to_string(failed) + " failed)");
  return lines;
}

// The words of the captured lines that begin with `name`.
std::vector<std::string> linesAbout(const std::vector<std::string>& lines, const std::string& name) {
  std::vector<std::string> about;
  for (const auto& line : lines) {
    const std::string words = testing::wordsOf(line);
    if (words.rfind(name, 0) == 0) about.push_back(words);
  }
  return about;
}

TEST(ConnectionWriter, UnansweredCommandsExpireSilentlyOrWithTheChannelsFailure) {
  struct Case {
    int code;
    std::int32_t timeoutMs;  // as the caller set it
    std::size_t minWrites, maxWrites;
    std::string event;
    std::string name;              // in the support log
    std::int32_t actualTimeoutMs;  // as the log says it
  };
  const Case cases[] = {
      {kQuery, 5000, 50, 51, "", "dongle version query", 5000},  // status query: about 50 writes, no event
      // Upgrade codes get 10000 ms whatever was set.
      {upgradecode::kDongleVerdict, 5000, 100, 101, failedLine(kTargetDongle, upgradeerror::kNoAnswer),
       "receiver image verdict", 10000},
      {upgradecode::kDeviceBlockCheck, 5000, 100, 101, failedLine(kTargetDevice, upgradeerror::kNoAnswer),
       "trackball block check", 10000},
  };
  for (const auto& c : cases) {
    testing::CapturedLog log;
    ConnectionRig rig;
    rig.open(0);
    CommandRecord record;
    record.code = c.code;
    record.payload[0] = msgtype::kDongleUpgrade;
    record.timeoutMs = c.timeoutMs;
    rig.connection->enqueueRecord(record);
    ASSERT_TRUE(testing::waitUntil([&] { return rig.connection->queuedCodes().empty(); }, 20000)) << c.code;
    const std::size_t writes = rig.line->writeCount();
    EXPECT_GE(writes, c.minWrites) << c.code;
    EXPECT_LE(writes, c.maxWrites) << c.code;
    const auto lines = rig.listener.log.lines();
    ASSERT_EQ(lines.front(), "opened 0");
    if (c.event.empty()) {
      EXPECT_EQ(lines.size(), 1u) << c.code;
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{"opened 0", c.event})) << c.code;
    }
    EXPECT_EQ(linesAbout(log.lines(), c.name),
              expectedRequestLines(c.name, static_cast<std::int64_t>(writes), 0, c.actualTimeoutMs));
  }
}

TEST(ConnectionWriter, SendDelayHoldsTheFirstWrite) {
  ConnectionRig rig;
  rig.holdStart = true;  // the record is queued before the first cycle
  rig.open(0);
  CommandRecord record;
  record.code = upgradecode::kDongleBlockCommit;
  record.sendDelayMs = 20;
  rig.connection->enqueueRecord(record);
  const std::int64_t before = rig.clock.nowMs();
  rig.letGo();
  ASSERT_TRUE(rig.line->waitFor([&] { return !rig.line->writes.empty(); }));
  std::lock_guard<std::mutex> guard(rig.line->mutex);
  // The first cycle takes it up at >= 1000 ms and must not write it; the next one (100 ms on) does.
  EXPECT_GE(rig.line->writeTimes[0] - before, DeviceConnection::kFirstCycleDelayMs + 20);
}

TEST(ConnectionWriter, RecordThatAwaitsNoReplyIsWrittenOnceEvenAfterFailedWrites) {
  ConnectionRig rig;
  rig.open(0);
  {
    std::lock_guard<std::mutex> guard(rig.line->mutex);
    rig.line->failWrites = 3;
  }
  for (int i = 0; i < 2; ++i) {
    CommandRecord record;
    record.code = upgradecode::kDongleData;
    record.awaitsReply = false;
    record.payload[2] = static_cast<std::uint8_t>(i);
    rig.connection->enqueueRecord(record);
  }
  ASSERT_TRUE(testing::waitUntil([&] { return rig.connection->queuedCodes().empty(); }));
  // A marker queued afterwards is the next thing written: neither record went out again.
  rig.connection->enqueueCommand(kQuery, status::requestPayload(kQuery));
  ASSERT_TRUE(rig.line->waitFor([&] { return rig.line->writes.size() >= 3; }));
  const auto requests = rig.requests();
  EXPECT_EQ(requests[0][2], 0);
  EXPECT_EQ(requests[1][2], 1);
  EXPECT_EQ(requests[2], status::requestPayload(kQuery));
}

TEST(ConnectionWriter, AnAnswerLetsTheNextCommandGoAfterTheFastGapNotThePace) {
  GatedClock clock;
  ConnectionRig rig;
  rig.clockOverride = &clock;
  // Every request but the third is answered at once.
  std::atomic<int> seen{0};
  rig.open(0, [&](const Message& request) -> std::vector<Message> {
    if (++seen == 3) return {};
    Message answer = request;
    answer[3] = statusmsg::kDoneFlag;
    return {answer};
  });
  for (int i = 0; i < 4; ++i) rig.connection->enqueueCommand(kQuery, status::requestPayload(kQuery));
  // Time moves only once the writer waits for the deadline that the last write calls for: 5 ms
  // after an answered write (so the answer has reached the writer), the pace after the third.
  auto settled = [&] {
    std::vector<std::int64_t> written;
    {
      std::lock_guard<std::mutex> guard(rig.line->mutex);
      written = rig.line->writeTimes;
    }
    if (written.empty() || !clock.waiting()) return false;
    const bool answered = written.size() != 3;
    return clock.deadline() ==
           written.back() + (answered ? DeviceConnection::kFastPaceMs : DeviceConnection::kSlowPaceMs);
  };
  for (;;) {
    ASSERT_TRUE(testing::waitUntil([&] { return rig.connection->queuedCodes().empty() || settled(); }));
    if (rig.connection->queuedCodes().empty()) break;
    clock.release();
  }
  std::vector<std::int64_t> times;
  {
    std::lock_guard<std::mutex> guard(rig.line->mutex);
    times = rig.line->writeTimes;
  }
  // Answered writes are followed 5 ms later; the unanswered third is written again at the pace.
  ASSERT_EQ(times.size(), 5u);
  EXPECT_EQ(times[1] - times[0], DeviceConnection::kFastPaceMs);
  EXPECT_EQ(times[2] - times[1], DeviceConnection::kFastPaceMs);
  EXPECT_EQ(times[3] - times[2], DeviceConnection::kSlowPaceMs);
  EXPECT_EQ(times[4] - times[3], DeviceConnection::kFastPaceMs);
}

TEST(ConnectionWriter, AnIdleWriterSleepsUntilACommandIsQueued) {
  GatedClock clock;
  ConnectionRig rig;
  rig.clockOverride = &clock;
  rig.open(0, [](const Message& request) -> std::vector<Message> {
    Message answer = request;
    answer[3] = statusmsg::kDoneFlag;
    return {answer};
  });
  rig.connection->enqueueCommand(kQuery, status::requestPayload(kQuery));
  // Answered and nothing else queued: the writer waits without a deadline, so nothing wakes it.
  ASSERT_TRUE(testing::waitUntil([&] {
    return rig.connection->queuedCodes().empty() && clock.waiting() && clock.deadline() == Clock::kNoDeadline;
  }));
  // Queued long after the last write, a command goes out at once, without the time moving.
  clock.advance(1000);
  const std::int64_t queuedAt = clock.nowMs();
  rig.connection->enqueueCommand(kQuery, status::requestPayload(kQuery));
  ASSERT_TRUE(rig.line->waitFor([&] { return rig.line->writes.size() >= 2; }));
  std::lock_guard<std::mutex> guard(rig.line->mutex);
  EXPECT_EQ(rig.line->writeTimes, (std::vector<std::int64_t>{1 + DeviceConnection::kFirstCycleDelayMs, queuedAt}));
}

// A receiver that takes no reports (a wedged endpoint) fails every write: the command still
// expires at its time-out from the first attempt, an upgrade request with the failed write's code.
TEST(ConnectionWriter, CommandsWhoseWritesAllFailExpireAtTheirTimeOut) {
  struct Case {
    const char* name;
    std::int32_t code;
    Message payload;
    std::int32_t timeoutMs;
    const char* event;  // the listener's failure line, or none for a silent expiry
  };
  const Case cases[] = {
      {"trackball upgrade start", upgradecode::kDeviceStart, Message{msgtype::kDeviceUpgrade, upgrademsg::kStart},
       10000, "deviceFailed 6"},
      {"receiver upgrade start", upgradecode::kDongleStart, Message{msgtype::kDongleUpgrade, upgrademsg::kStart}, 10000,
       "dongleFailed 6"},
      {"dongle version query", kQuery, status::requestPayload(kQuery), 5000, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    ConnectionRig rig;
    rig.open(0);
    {
      std::lock_guard<std::mutex> guard(rig.line->mutex);
      rig.line->failWrites = 1000000;
      rig.line->writeErrorCode = ETIMEDOUT;
    }
    rig.connection->enqueueCommand(c.code, c.payload);
    ASSERT_TRUE(testing::waitUntil([&] { return rig.connection->queuedCodes().empty(); }, 20000));
    EXPECT_EQ(rig.line->writeCount(), 0u);
    EXPECT_EQ(rig.connection->lastTransportError(), ETIMEDOUT);
    const auto failures = rig.listener.transferFailures();
    if (c.event == nullptr) {
      EXPECT_TRUE(failures.empty());
    } else {
      EXPECT_EQ(rig.listener.log.count(c.event), 1u);
      TransferFailure expected{upgradeerror::kNoAnswer, -1, 0, ETIMEDOUT};
      expected.writeFailed = true;
      ASSERT_EQ(failures.size(), 1u);
      EXPECT_EQ(failures[0], expected);
    }
    // Written again every cycle until then, at the slow pace: one failure logged, then the expiry.
    std::int32_t failed = 0;
    {
      std::lock_guard<std::mutex> guard(rig.line->mutex);
      failed = 1000000 - rig.line->failWrites;
    }
    EXPECT_GE(failed, c.timeoutMs / DeviceConnection::kSlowPaceMs);
    EXPECT_LE(failed, c.timeoutMs / DeviceConnection::kSlowPaceMs + 1);
    const std::string name = c.name;
    std::vector<std::string> expected = expectedRequestLines(name, failed, failed, c.timeoutMs);
    expected.back() = name + ": not taken by the receiver after " + std::to_string(c.timeoutMs) + " ms, " +
                      std::to_string(failed) + " writes failed: " + os::describeSystemError(ETIMEDOUT);
    expected.insert(expected.begin() + 1, name + ": write failed: " + os::describeSystemError(ETIMEDOUT));
    EXPECT_EQ(linesAbout(log.lines(), name), expected);
  }
}

TEST(ConnectionWriter, WritesThatFailForAWhileKeepTheCommandUntilOneGoesThrough) {
  testing::CapturedLog log;
  ConnectionRig rig;
  rig.open(0);
  {
    std::lock_guard<std::mutex> guard(rig.line->mutex);
    rig.line->failWrites = 50;  // 5 s of virtual time at the slow pace, half the time-out
    rig.line->writeErrorCode = EIO;
  }
  rig.connection->enqueueCommand(upgradecode::kDeviceStart, Message{msgtype::kDeviceUpgrade, upgrademsg::kStart});
  ASSERT_TRUE(rig.line->waitFor([&] { return !rig.line->writes.empty(); }));
  EXPECT_TRUE(rig.listener.transferFailures().empty());
  // Then unanswered: it expires 10 s after its first attempt, as any unanswered request.
  ASSERT_TRUE(testing::waitUntil([&] { return rig.connection->queuedCodes().empty(); }, 20000));
  EXPECT_EQ(rig.connection->lastTransportError(), 0) << "the write that went out clears the code";
  ASSERT_EQ(rig.listener.transferFailures().size(), 1u);
  EXPECT_EQ(rig.listener.transferFailures()[0], (TransferFailure{upgradeerror::kNoAnswer, -1, 0, 0}))
      << "a start is about no block, and its writes went through in the end";
  const std::size_t written = rig.line->writeCount();
  EXPECT_GE(written, 49u);
  EXPECT_LE(written, 51u);
  std::vector<std::string> expected =
      expectedRequestLines("trackball upgrade start", static_cast<std::int64_t>(written) + 50, 50, 10000);
  expected.insert(expected.begin() + 1, "trackball upgrade start: write failed: " + os::describeSystemError(EIO));
  EXPECT_EQ(linesAbout(log.lines(), "trackball upgrade start"), expected);
}

// An unplugged receiver: the reader's failed read keeps the system's code until the removal.
TEST(ConnectionReader, AFailedReadKeepsTheSystemsCode) {
  testing::CapturedLog log;
  ConnectionRig rig;
  rig.open(0);
  EXPECT_EQ(rig.connection->lastTransportError(), 0);
  {
    std::lock_guard<std::mutex> guard(rig.line->mutex);
    rig.line->readErrorCode = ENODEV;
  }
  rig.line->unplug();
  ASSERT_TRUE(testing::waitUntil([&] { return rig.connection->lastTransportError() == ENODEV; }));
  // The reader is joined before the capture ends (which reading its lines does), so its line is in.
  rig.connection->close();
  EXPECT_EQ(linesAbout(log.lines(), "reading from fake:path failed"),
            std::vector<std::string>{"reading from fake:path failed: " + os::describeSystemError(ENODEV)})
      << "logged once while it keeps failing";
}

TEST(ConnectionClose, ReturnsPromptlyWhileTheReaderWaits) {
  ConnectionRig rig;
  rig.open(0, {}, 65, 65, /*realClock=*/true);
  ASSERT_TRUE(rig.connection->isOpen());
  auto closing = std::async(std::launch::async, [&] { rig.connection->close(); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(rig.connection->isOpen());
  rig.connection->close();  // a second close does nothing
}

TEST(ConnectionClose, UnpluggedReaderDoesNotBlockClose) {
  ConnectionRig rig;
  rig.open(0, {}, 65, 65, true);
  rig.backend.removeInterface("fake:path");
  auto closing = std::async(std::launch::async, [&] { rig.connection->close(); });
  ASSERT_EQ(closing.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

// A receiver that takes the device's start and its one block, then answers as the case says.
struct EndOfUpgradeCase {
  const char* name;
  bool refuseCommit;  // else the commit goes unanswered until its time-out
  TransferFailure expected;
};

TEST(ConnectionUpgradeEnd, AFailedTransferForgetsBothImagesAndReturnsToTheSlowPace) {
  // Both at the device's block 0 of its one block.
  for (const EndOfUpgradeCase& c : {EndOfUpgradeCase{"refused commit", true, {upgradeerror::kRefused, 0, 1, 0}},
                                    EndOfUpgradeCase{"unanswered commit", false, {upgradeerror::kNoAnswer, 0, 1, 0}}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::FirmwareFileContents device;
    device.target = kTargetDevice;
    device.body = test::patternBody(10);
    test::FirmwareFileContents dongle = device;
    dongle.target = kTargetDongle;
    test::writeFirmwareFile(dir.file("device.bin"), device);
    test::writeFirmwareFile(dir.file("dongle.bin"), dongle);
    const std::uint32_t sum = DeviceFirmwareHelper::calcCrc(device.body.data(), device.body.size());

    ConnectionRig rig;
    rig.open(0, [&](const Message& request) -> std::vector<Message> {
      if (request[0] != msgtype::kDeviceUpgrade) return {};
      Message answer{};
      answer[0] = msgtype::kDeviceUpgrade;
      switch (request[1]) {
        case upgrademsg::kStart: answer[1] = upgrademsg::kStartAck; return {answer};
        case upgrademsg::kBlockCheck:
          answer[1] = upgrademsg::kBlockStatus;
          answer[2] = 0x01;  // the one packet arrived
          for (int i = 0; i < 4; ++i)
            answer[static_cast<std::size_t>(6 + i)] = static_cast<std::uint8_t>(sum >> (8 * i));
          return {answer};
        case upgrademsg::kBlockCommit:
          if (!c.refuseCommit) return {};
          answer[1] = upgrademsg::kCommitAck;
          answer[2] = 0;  // refused
          return {answer};
        default: return {};
      }
    });
    const auto refused = rig.connection->beginUpgrade(
        {{kTargetDevice, dir.file("device.bin")}, {kTargetDongle, dir.file("dongle.bin")}});
    ASSERT_TRUE(refused.empty());
    EXPECT_TRUE(rig.connection->fastPace());
    // Virtual time runs on by itself in the writer's pauses.
    ASSERT_TRUE(testing::waitUntil(
        [&] { return rig.listener.log.count(failedLine(kTargetDevice, c.expected.errorCode)) == 1; }, 20000));
    EXPECT_EQ(rig.listener.transferFailures(), std::vector<TransferFailure>{c.expected});
    EXPECT_FALSE(rig.connection->fastPace());
    EXPECT_TRUE(rig.connection->queuedCodes().empty());

    // A late "done" of the device would have started the dongle's image; now nothing follows.
    Message late{};
    late[0] = msgtype::kDeviceUpgrade;
    late[1] = upgrademsg::kUpgradeDone;
    rig.connection->dispatchMessage(late.data(), late.size());
    EXPECT_TRUE(rig.connection->queuedCodes().empty());
    EXPECT_EQ(rig.listener.log.count("deviceDone"), 0);
    EXPECT_EQ(rig.listener.log.count(failedLine(kTargetDongle, upgradeerror::kNoAnswer)), 0)
        << "the dongle's transfer never started";
  }
}

}  // namespace
}  // namespace orbitrack
