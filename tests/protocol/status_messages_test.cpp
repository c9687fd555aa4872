/*
 * Checks the status messages byte by byte: the receiver's answer header, the link notice, request
 * payloads and the version texts. Messages are written as sparse maps of byte position to value;
 * one helper turns such a map into a message, the other compares a built message with it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "protocol/status_messages.h"

namespace orbitrack {
namespace {

using Bytes = std::map<std::size_t, std::uint8_t>;  // message byte -> value; every other byte is 0

// Bytes the map leaves out must be 0, so a stray write anywhere in the message fails too.
void expectLayout(const std::string& name, const Message& built, const Bytes& expected) {
  for (std::size_t i = 0; i < kMessageSize; ++i) {
    const auto want = expected.count(i) != 0 ? expected.at(i) : std::uint8_t{0};
    EXPECT_EQ(built[i], want) << name << ", byte " << i;
  }
}

Message messageOf(const Bytes& bytes) {
  Message m{};
  for (const auto& [at, value] : bytes) m[at] = value;
  return m;
}

// The receiver's answer keeps type, group and command, passes only the flag bit on and adds done;
// whatever else the request carried stays out of it.
TEST(StatusMessages, AnswerHeaderAsTheReceiverSendsIt) {
  struct Case {
    std::string name;
    Bytes request;
    Bytes answer;
  };
  // Flags 0x01 become 0x11, the kept bit 0 plus 0x10; 0xFE has bit 0 clear and leaves just 0x10.
  // The finish request's bytes 4 and 5 must not come back.
  const Case cases[] = {
      {"link query", {{0, 6}, {1, 3}, {2, 10}, {3, 0x01}}, {{0, 6}, {1, 3}, {2, 10}, {3, 0x11}}},
      {"finish", {{0, 1}, {1, 1}, {2, 12}, {4, 0xF4}, {5, 0x01}}, {{0, 1}, {1, 1}, {2, 12}, {3, 0x10}}},
      {"other flags dropped", {{0, 0xE6}, {1, 2}, {2, 3}, {3, 0xFE}}, {{0, 0xE6}, {1, 2}, {2, 3}, {3, 0x10}}},
  };
  for (const Case& c : cases) expectLayout(c.name, status::answerTo(messageOf(c.request)), c.answer);
}

TEST(StatusMessages, LinkNoticeBothWays) {
  expectLayout("up", status::linkNotice(true), {{0, 11}, {1, 11}, {2, 1}});
  expectLayout("down", status::linkNotice(false), {{0, 11}, {1, 11}});
  for (const bool up : {true, false}) EXPECT_EQ(status::linkNoticeState(status::linkNotice(up)), up ? 1 : 0);
  // A wrong second byte means no link notice at all, which is -1 and not "down".
  EXPECT_EQ(status::linkNoticeState(messageOf({{0, 11}, {1, 12}, {2, 1}})), -1);
  // 0xFE is non-zero but has bit 0 clear, so it reads as down.
  EXPECT_EQ(status::linkNoticeState(messageOf({{0, 11}, {1, 11}, {2, 0xFE}})), 0);
}

TEST(StatusMessages, FinishRequestCarriesItsParameterLittleEndian) {
  // The parameter 0x01F4 goes out as F4 in byte 4, then 01 in byte 5.
  expectLayout("device finish", status::requestPayload(cmdcode::kDeviceFinish),
               {{0, 1}, {1, 1}, {2, 12}, {4, 0xF4}, {5, 0x01}});
  expectLayout("dongle version query", status::requestPayload(cmdcode::kDongleVersionQuery),
               {{0, 6}, {1, 2}, {2, 3}, {3, 0x01}});
}

TEST(StatusMessages, VersionTextsReadTheirFourNumbers) {
  std::uint8_t block[statusmsg::kVersionBlockSize];
  // Filler from 100 upwards makes a number read from a wrong position visible in the text.
  for (std::size_t i = 0; i < sizeof block; ++i) block[i] = static_cast<std::uint8_t>(100 + i);
  block[6] = 1;
  block[7] = 22;
  block[8] = 3;
  block[14] = 0;
  EXPECT_EQ(status::dongleVersionText(block), "1.22.3.0");
  // The device text drops a fourth number of 0, while the dongle text above keeps it.
  EXPECT_EQ(status::deviceVersionText(block), "1.22.3");
  block[14] = 9;
  EXPECT_EQ(status::deviceVersionText(block), "1.22.3.9");
}

}  // namespace
}  // namespace orbitrack
