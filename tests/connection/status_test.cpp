#include <gtest/gtest.h>

#include "connection_rig.h"
#include "protocol/status_messages.h"
#include "support/wait.h"

namespace orbitrack {
namespace {

using testing::ConnectionRig;

std::array<std::uint8_t, 15> block(int b6, int b7, int b8, int b14) {
  std::array<std::uint8_t, 15> b{};
  b[6] = static_cast<std::uint8_t>(b6);
  b[7] = static_cast<std::uint8_t>(b7);
  b[8] = static_cast<std::uint8_t>(b8);
  b[14] = static_cast<std::uint8_t>(b14);
  return b;
}

// Answers status requests the way a receiver does; fields tweak single answers.
struct ScriptedReceiver {
  int linkByte = 1;
  std::array<std::uint8_t, 15> dongle = block(1, 0, 0, 4);
  std::array<std::uint8_t, 15> device = block(1, 2, 3, 0);
  bool versionDone = true;
  std::uint8_t typeHighBits = 0;   // set upper type bits in answers
  std::uint8_t groupHighBits = 0;  // set upper group bits in answers

  std::vector<Message> operator()(const Message& req) const {
    Message a{};
    a[0] = static_cast<std::uint8_t>(req[0] | typeHighBits);
    a[1] = static_cast<std::uint8_t>(req[1] | groupHighBits);
    a[2] = req[2];
    a[3] = static_cast<std::uint8_t>(0x10 | (req[3] & 1));
    const int code = testing::statusCodeOf(req);
    if (code == 2) a[4] = static_cast<std::uint8_t>(linkByte);
    if (code == 3 || code == 5) {
      const auto& b = code == 3 ? dongle : device;
      std::copy(b.begin(), b.end(), a.begin() + 4);
      if (!versionDone) a[3] &= 0x0F;
    }
    return {a};
  }
};

TEST(StatusProtocol, DongleWithLinkedTrackballAsksInOrder) {
  ConnectionRig rig;
  rig.holdStart = true;  // the whole initial query is queued before the first cycle
  rig.open(0, ScriptedReceiver{});
  rig.connection->queryInitialStatus();
  rig.letGo();
  ASSERT_TRUE(rig.listener.log.waitFor("deviceVersion 1 000000000000010203000000000000 1.2.3"));
  EXPECT_EQ(testing::distinctRequestCodes(rig.requests()), (std::vector<int>{64, 3, 2, 64, 5}));
  EXPECT_EQ(rig.listener.log.lines(),
            (std::vector<std::string>{"opened 0", "dongleVersion 1 000000000000010000000000000004 1.0.0.4",
                                      "linkState 1 1", "deviceVersion 1 000000000000010203000000000000 1.2.3"}));
}

TEST(StatusProtocol, LinkStateAnswerDecidesTheDeviceQuery) {
  struct Case {
    int variant;
    int linkByte;
    std::string event;
    bool deviceQueried;
  };
  const Case cases[] = {{0, 0, "linkState 1 0", false},
                        {0, 2, "linkState 1 2", true},
                        {1, 0, "linkState 1 1", true},  // variants 1 and 2: always up
                        {2, 0, "linkState 1 1", true}};
  for (const auto& c : cases) {
    ConnectionRig rig;
    ScriptedReceiver receiver;
    receiver.linkByte = c.linkByte;
    rig.open(c.variant, receiver);
    rig.connection->enqueueCommand(2, status::requestPayload(2));
    ASSERT_TRUE(rig.listener.log.waitFor(c.event)) << c.variant << "/" << c.linkByte;
    if (c.deviceQueried) {
      ASSERT_TRUE(
          rig.listener.log.waitFor([](const auto& lines) { return lines.back().rfind("deviceVersion", 0) == 0; }));
    } else {
      // The answer was handled with the event: nothing further is queued.
      ASSERT_TRUE(testing::waitUntil([&] { return rig.connection->queuedCodes().empty(); }));
    }
    const auto codes = testing::distinctRequestCodes(rig.requests());
    EXPECT_EQ(codes, c.deviceQueried ? (std::vector<int>{2, 64, 5}) : std::vector<int>{2}) << c.variant;
    EXPECT_EQ(rig.connection->linkState(), c.variant == 0 ? c.linkByte : 1);
  }
}

TEST(StatusProtocol, VersionAnswerWithoutDoneFlagIsResentNotReported) {
  ConnectionRig rig;
  ScriptedReceiver receiver;
  receiver.versionDone = false;
  rig.open(0, receiver);
  rig.connection->enqueueCommand(3, status::requestPayload(3));
  ASSERT_TRUE(testing::waitUntil([&] { return rig.line->writeCount() >= 5; }));
  EXPECT_EQ(rig.connection->queuedCodes(), (std::vector<std::int32_t>{3}));
  EXPECT_EQ(rig.listener.log.lines(), (std::vector<std::string>{"opened 0"}));
}

TEST(StatusProtocol, TypeAndGroupUpperBitsAreIgnored) {
  ConnectionRig rig;
  ScriptedReceiver receiver;
  receiver.typeHighBits = 0x20;   // 0x26 and 0x21
  receiver.groupHighBits = 0x10;  // 0x12 and 0x14
  rig.open(0, receiver);
  rig.connection->enqueueCommand(3, status::requestPayload(3));
  rig.connection->queryDeviceVersion();
  ASSERT_TRUE(rig.listener.log.waitFor("deviceVersion 1 000000000000010203000000000000 1.2.3"));
  EXPECT_EQ(rig.listener.log.count("dongleVersion 1 000000000000010000000000000004 1.0.0.4"), 1u);
}

TEST(StatusProtocol, FinishCommandsAreAnsweredAndSlowThePace) {
  ConnectionRig rig;
  rig.holdStart = true;  // both are queued before the first cycle
  rig.open(0, ScriptedReceiver{});
  rig.connection->sendDeviceFinish();
  rig.connection->sendDongleFinish();
  rig.letGo();
  ASSERT_TRUE(rig.listener.log.waitFor("dongleFinished"));
  EXPECT_EQ(rig.listener.log.lines(), (std::vector<std::string>{"opened 0", "deviceFinished", "dongleFinished"}));
  // The second preamble was dropped: the first one still led the queue when it was queued.
  EXPECT_EQ(testing::distinctRequestCodes(rig.requests()), (std::vector<int>{64, 66, 65}));
  const auto requests = rig.requests();
  EXPECT_EQ(requests.back()[4], 0xF4);
  EXPECT_EQ(requests.back()[5], 0x01);
  EXPECT_FALSE(rig.connection->fastPace());
}

// Link notices and dispatch, on a connection that is not open (the handlers only queue).
struct NoticeRig {
  testing::RecordingMessageListener listener;
  testing::FakeBackend backend;
  const Platform platform = testing::testPlatform(backend, steadyClock(), testing::kRigKey);
  DeviceConnection connection{"", DeviceEntry{}, &listener, platform};

  void notice(std::uint8_t check, std::uint8_t state) {
    const std::uint8_t m[3] = {11, check, state};
    connection.dispatchMessage(m, sizeof m);
  }
};

TEST(LinkNotice, UpAfterDownQueriesTheDeviceOnce) {
  NoticeRig rig;
  rig.notice(11, 1);
  rig.notice(11, 0xFF);  // other bits ignored; already up
  EXPECT_EQ(rig.connection.queuedCodes(), (std::vector<std::int32_t>{64, 5}));
  rig.notice(11, 0);
  rig.notice(11, 1);
  // Queried again; the preamble is dropped because the unsent first one still leads the queue.
  EXPECT_EQ(rig.connection.queuedCodes(), (std::vector<std::int32_t>{64, 5, 5}));
  rig.notice(12, 0);  // not a link notice
  EXPECT_EQ(rig.listener.log.lines(), (std::vector<std::string>{"openFailed 0 <empty>", "linkState 2 1",
                                                                "linkState 2 1", "linkState 2 0", "linkState 2 1"}));
  EXPECT_EQ(rig.connection.linkState(), 1);
}

TEST(Dispatch, TypeFromLowBitsMessageCutOrPadded) {
  NoticeRig rig;
  // A notice of 2 bytes: byte 2 is padded with 0, so the link is down.
  const std::uint8_t shortNotice[2] = {0x6B, 11};  // type 11 with upper bits set
  rig.connection.dispatchMessage(shortNotice, sizeof shortNotice);
  // A 300-byte buffer is cut to 126 bytes and still handled.
  std::vector<std::uint8_t> longNotice(300, 0xEE);
  longNotice[0] = 11;
  longNotice[1] = 11;
  longNotice[2] = 1;
  rig.connection.dispatchMessage(longNotice.data(), longNotice.size());
  // Unknown types are ignored.
  const std::uint8_t unknown[3] = {7, 11, 1};
  rig.connection.dispatchMessage(unknown, sizeof unknown);
  EXPECT_EQ(rig.listener.log.lines(),
            (std::vector<std::string>{"openFailed 0 <empty>", "linkState 2 0", "linkState 2 1"}));
}

TEST(VersionTexts, FromTheVersionBlock) {
  struct Case {
    std::array<std::uint8_t, 15> b;
    std::string dongle, device;
  };
  const Case cases[] = {{block(1, 2, 3, 0), "1.2.3.0", "1.2.3"},
                        {block(1, 2, 3, 7), "1.2.3.7", "1.2.3.7"},
                        {block(10, 0, 255, 0), "10.0.255.0", "10.0.255"}};
  for (const auto& c : cases) {
    EXPECT_EQ(status::dongleVersionText(c.b.data()), c.dongle);
    EXPECT_EQ(status::deviceVersionText(c.b.data()), c.device);
  }
  std::array<std::uint8_t, 15> ab;
  ab.fill(0xAB);
  EXPECT_EQ(status::versionHex(ab.data()), std::string(30, ' ').replace(0, 30, "ABABABABABABABABABABABABABABAB"));
  EXPECT_EQ(status::versionHex(block(1, 0x0C, 0, 0).data()),
            "00000000000001"
            "0C"
            "00000000000000");
}

}  // namespace
}  // namespace orbitrack
