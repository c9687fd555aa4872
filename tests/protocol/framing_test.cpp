/*
 * Checks the block cipher by itself, then the report framing built on it, in both directions. A
 * patterned message goes through a builder under one fixed key; the result is deciphered directly
 * or passed to the matching opener, and must equal the pattern again. Output reports run from a
 * parameter table of variant and length, input reports from nested loops over the same two. The
 * last tests cover the rules around framing: which reports a variant accepts and which report
 * lengths it can use.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocol/report_framing.h"
#include "protocol/tea.h"

namespace orbitrack {
namespace {

TEST(Tea, MatchesPublishedReferenceVectors) {
  struct Case {
    TeaKey key;
    std::uint32_t in[2];
    std::uint32_t out[2];
  };
  const Case cases[] = {
      {{0, 0, 0, 0}, {0, 0}, {0x41EA3A0A, 0x94BAA940}},
      {{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF}, {0x01234567, 0x89ABCDEF}, {0x126C6B92, 0xC0653A3E}},
  };
  for (const auto& c : cases) {
    // Both calls work in place, so deciphering starts from the enciphered words and has to bring
    // back the input.
    std::uint32_t v[2] = {c.in[0], c.in[1]};
    tea::encipherBlock(v, c.key);
    EXPECT_EQ(v[0], c.out[0]);
    EXPECT_EQ(v[1], c.out[1]);
    tea::decipherBlock(v, c.key);
    EXPECT_EQ(v[0], c.in[0]);
    EXPECT_EQ(v[1], c.in[1]);
  }
}

TEST(Tea, BlocksAreLittleEndianWordPairs) {
  const TeaKey key{0x00112233, 0x44556677, 0x8899AABB, 0xCCDDEEFF};
  // The second reference vector again, as bytes: 67 45 23 01 loads as 0x01234567, and the result
  // 0x126C6B92 is stored as 92 6B 6C 12. Big-endian loading would fail here though the word test
  // above passes.
  std::uint8_t bytes[8] = {0x67, 0x45, 0x23, 0x01, 0xEF, 0xCD, 0xAB, 0x89};
  tea::encipher(bytes, 1, key);
  const std::uint8_t expected[8] = {0x92, 0x6B, 0x6C, 0x12, 0x3E, 0x3A, 0x65, 0xC0};
  EXPECT_EQ(0, std::memcmp(bytes, expected, 8));
}

// Byte i holds i + 1, so neighbours differ and byte 0 is not zero: a shift by one, or a byte left
// unfilled, shows up.
Message patternMessage() {
  Message m{};
  for (std::size_t i = 0; i < m.size(); ++i) m[i] = static_cast<std::uint8_t>(i + 1);
  return m;
}

const TeaKey kKey{0x01234567, 0x89ABCDEF, 0xFEDCBA98, 0x76543210};

// The length counts the report ID, so the body is one byte shorter: length 64 has 63 body bytes,
// which is seven whole blocks and 7 bytes over.
struct FramingCase {
  int variant;
  int length;
  std::uint8_t reportId;
  std::size_t enciphered;  // body bytes enciphered from report byte 1
};

class OutputFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(OutputFraming, ReportIdCipherSpanAndClearTail) {
  const auto c = GetParam();
  const Message payload = patternMessage();
  const auto report = framing::buildOutputReport(payload, c.variant, c.length, kKey);
  ASSERT_EQ(report.size(), static_cast<std::size_t>(c.length));
  EXPECT_EQ(report[0], c.reportId);
  EXPECT_EQ(framing::cipherBlocks(c.variant, c.length) * 8, c.enciphered);

  // The enciphered span deciphers to the payload; everything after it travels in the clear.
  std::vector<std::uint8_t> plain(report.begin() + 1, report.end());
  // Deciphers only the expected span. A wrong span would garble bytes on one side of the boundary
  // and fail the comparison below.
  tea::decipher(plain.data(), c.enciphered / 8, kKey);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    const std::uint8_t want = i < payload.size() ? payload[i] : 0;
    ASSERT_EQ(plain[i], want) << "body byte " << i;
    if (i >= c.enciphered) {
      EXPECT_EQ(report[i + 1], want) << "clear byte " << i;
    }
  }
  // And the enciphered span really differs from the clear text.
  if (c.enciphered > 0) {
    // The span can be longer than the payload (192 bytes in the 200-byte case), so the comparison
    // stops at the shorter of the two.
    EXPECT_NE(0, std::memcmp(report.data() + 1, payload.data(), std::min(c.enciphered, payload.size())));
  }

  // The receiver's side opens the same report.
  const Message opened = framing::openOutputReport(report.data(), report.size(), c.variant, kKey);
  for (std::size_t i = 0; i < std::min<std::size_t>(126, c.length - 1); ++i) EXPECT_EQ(opened[i], payload[i]);
}

INSTANTIATE_TEST_SUITE_P(Variants, OutputFraming,
                         ::testing::Values(FramingCase{0, 65, 0x00, 64},  // eight whole blocks
                                           FramingCase{0, 64, 0x00, 56},  // last 7 bytes clear
                                           FramingCase{2, 65, 0x00, 64},  // variant 2 as variant 0
                                           FramingCase{1, 65, 0xFB, 16},  // two blocks only
                                           FramingCase{1, 17, 0xFB, 16},
                                           FramingCase{0, 200, 0x00, 192},  // past the payload: zeros
                                           FramingCase{0, 2, 0x00, 0}));

TEST(InputFraming, ToolSideOpensWhatTheReceiverBuilt) {
  const Message message = patternMessage();
  for (int variant : {0, 1, 2}) {
    for (int length : {65, 64, 33, 17}) {
      auto report = framing::buildInputReport(message, variant, length, kKey);
      // What the transport delivers: report ID 0 stripped, other IDs kept; buffer of Lin bytes.
      std::vector<std::uint8_t> buffer(length, 0);
      // With the ID stripped, length - 1 bytes are copied and the last buffer byte stays 0; with
      // the ID kept, the report fills the buffer exactly.
      const std::size_t skip = report[0] == 0 ? 1 : 0;
      std::copy(report.begin() + skip, report.end(), buffer.begin());
      // Deciphers in place and returns where the message starts: 1 for variant 1, whose ID byte is
      // still in front, otherwise 0.
      const std::size_t offset = framing::openInputBuffer(buffer.data(), buffer.size(), variant, kKey);
      EXPECT_EQ(offset, variant == 1 ? 1u : 0u);
      for (int i = 0; i < length - 1; ++i) {
        ASSERT_EQ(buffer[offset + i], message[i]) << "variant " << variant << " length " << length << " byte " << i;
      }
    }
  }
}

TEST(InputFraming, WrongKeyGivesOtherBytes) {
  const Message message = patternMessage();
  auto report = framing::buildInputReport(message, 0, 65, kKey);
  std::vector<std::uint8_t> buffer(report.begin() + 1, report.end());
  // Brings the buffer back to 65 bytes, the report length, after the ID was left out of the copy.
  buffer.push_back(0);
  (void)framing::openInputBuffer(buffer.data(), buffer.size(), 0, TeaKey{1, 2, 3, 4});
  EXPECT_NE(0, std::memcmp(buffer.data(), message.data(), 64));
}

// A node may carry other collections' reports too (a mouse's, report 1); variant 1 reads only its
// own 0xFB reports, the other variants take whatever the node delivers.
TEST(InputFraming, WhichReportsBelongToTheVariant) {
  struct Case {
    int variant;
    std::vector<std::uint8_t> report;  // as read, ID byte first where the report is numbered
    bool belongs;
  };
  // The first byte alone decides for variant 1: 0xFB further back, as in {0x00, 0xFB}, does not
  // make the report its own.
  const Case cases[] = {
      {0, {0x00, 0x12}, true},
      {0, {0x01, 0x00, 0x05, 0xFB}, true},
      {0, {0xFB}, true},
      {0, {}, true},
      {2, {0x01, 0x00, 0x05}, true},
      {2, {0x00}, true},
      {2, {}, true},
      {1, {0xFB}, true},
      {1, std::vector<std::uint8_t>(65, 0xFB), true},
      {1, {0x01, 0x00, 0x05, 0xFB}, false},
      {1, {0x00, 0xFB}, false},
      {1, {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(framing::inputReportBelongs(c.variant, c.report.data(), c.report.size()), c.belongs)
        << "variant " << c.variant << ", " << c.report.size() << " bytes"
        << (c.report.empty() ? std::string() : ", first " + std::to_string(c.report[0]));
  }
  // An empty read says nothing about the buffer, whatever it still holds.
  const std::uint8_t stale = framing::kVariant1ReportId;
  // The stale byte is the very ID variant 1 looks for, so this fails if the size is not checked
  // before the byte is read. The null pointer below needs the same order.
  EXPECT_FALSE(framing::inputReportBelongs(1, &stale, 0));
  EXPECT_FALSE(framing::inputReportBelongs(1, nullptr, 0));
  EXPECT_TRUE(framing::inputReportBelongs(0, nullptr, 0));
}

TEST(Framing, UnusableReportLengths) {
  struct Case {
    int variant, in, out;
    bool usable;
  };
  // Variant 1 needs 17 bytes both ways: the ID and its two enciphered blocks of 8. Variant 0 gets
  // by with 1 byte in and 2 out, the latter being the ID and one body byte.
  const Case cases[] = {{0, 65, 65, true}, {0, 1, 2, true},   {0, 0, 65, false},  {0, 65, 1, false},
                        {2, 65, 1, false}, {1, 17, 17, true}, {1, 16, 65, false}, {1, 65, 16, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(framing::lengthsUsable(c.variant, c.in, c.out), c.usable)
        << "variant " << c.variant << " in " << c.in << " out " << c.out;
  }
}

}  // namespace
}  // namespace orbitrack
