/*
 * Tests how a firmware file becomes blocks and packets: the body is cut into blocks of 1024 bytes,
 * and each block into packets of 15 bytes for variant 1 or 32 bytes for variants 0 and 2, with
 * plain byte sums as checksums. The tests write a file with chosen contents into a temporary
 * folder, load it and compare the result with the bytes written. packetCount(), getCrc() and
 * getPacket() answer for the current block, so setCurrentBlock() comes before them except where
 * block 0, the starting one, is meant. A refused file has to leave an image without blocks, with
 * the same verdict that checkFirmwareImage() gives for its path.
 */
#include "firmware/device_firmware_helper.h"

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <span>
#include <string>
#include <vector>

#include "firmware/firmware_file_writer.h"

namespace orbitrack {
namespace {

using test::FirmwareFileContents;

// The reference the checksums are compared with, computed without calcCrc. It wraps modulo 2^32
// like any unsigned 32-bit sum. The caller keeps from + count within the vector, as the index is
// not checked.
std::uint32_t byteSum(const std::vector<std::uint8_t>& bytes, std::size_t from, std::size_t count) {
  std::uint32_t sum = 0;
  for (std::size_t i = from; i < from + count; ++i) sum += bytes[i];
  return sum;
}

// Not derived from ::testing::Test, so that a suite can combine it with either Test or
// TestWithParam; the latter already contains Test, and a second copy would make the base
// ambiguous.
class ImageFixture {
 protected:
  std::unique_ptr<DeviceFirmwareHelper> load(const FirmwareFileContents& contents, std::int32_t variant,
                                             const std::string& name = "image.bin") {
    // Written before the capture starts, so a write that throws does not leave a capture open.
    // Repeated calls in one test overwrite the same file unless they pass another name.
    test::writeFirmwareFile(dir_.file(name), contents);
    ::testing::internal::CaptureStdout();  // keep the loader's diagnostic line out of the log
    auto image = std::make_unique<DeviceFirmwareHelper>(dir_.file(name), variant);
    // Ends the capture before the caller checks anything; otherwise failure messages would land in
    // the captured text, and the next load could not start a capture of its own.
    lastDiagnostic_ = ::testing::internal::GetCapturedStdout();
    return image;
  }
  std::unique_ptr<DeviceFirmwareHelper> loadBody(const std::vector<std::uint8_t>& body, std::int32_t variant) {
    FirmwareFileContents contents;
    contents.body = body;
    return load(contents, variant);
  }

  test::TempDir dir_;
  std::string lastDiagnostic_;
};

// --- calcCrc ----------------------------------------------------------------------------------

TEST(CalcCrc, SumsUnsignedBytes) {
  // 97 + 98 + 99 = 294, and without the last byte 195.
  const std::uint8_t abc[] = {'a', 'b', 'c'};
  EXPECT_EQ(DeviceFirmwareHelper::calcCrc(abc, 3), 294U);
  EXPECT_EQ(DeviceFirmwareHelper::calcCrc(abc, 2), 195U) << "only the first count bytes";
  EXPECT_EQ(DeviceFirmwareHelper::calcCrc(abc, 0), 0U);
  // 300 * 255 = 76500. Bytes taken as signed would count -1 each and give -300 instead.
  const std::vector<std::uint8_t> ff(300, 0xFF);
  EXPECT_EQ(DeviceFirmwareHelper::calcCrc(ff.data(), ff.size()), 76500U);
}

// This is the smallest run of 0xFF that wraps: 16843009 * 255 is exactly 2^32 - 1, and one more
// byte carries the sum past zero to 254.
TEST(CalcCrc, WrapsAtTwoToThe32) {
  // 16843010 bytes of 0xFF sum to 2^32 + 254.
  const std::vector<std::uint8_t> ff(16843010, 0xFF);
  EXPECT_EQ(DeviceFirmwareHelper::calcCrc(ff.data(), ff.size()), 254U);
}

// --- cutting into blocks and packets ----------------------------------------------------------

struct CutCase {
  // Becomes part of the test's name, so it has to be unique in the list and made of letters and
  // digits only.
  std::string name;
  std::size_t bodySize;
  std::int32_t variant;
  // One entry for each expected block, so the size of the list is also the expected block count.
  std::vector<std::int32_t> blockLengths;
  // Runs parallel to blockLengths: both are indexed by the block number.
  std::vector<std::int32_t> packetCounts;
  std::int32_t lastPacketLength;  // of the last block
};

class CutTest : public ImageFixture, public ::testing::TestWithParam<CutCase> {};

// Walks the image in the order block, then packet, glues the payloads together and expects the
// original body back. A gap, an overlap or a swapped packet would therefore show even if the
// counts and lengths were right.
TEST_P(CutTest, BlocksAndPacketsRebuildTheBody) {
  const CutCase& c = GetParam();
  // The pattern must not repeat from block to block. With i * 7 alone, byte 1024 would equal byte
  // 0, since 7168 is a multiple of 256; the added i / 251 makes them 5 and 1, so blocks in the
  // wrong order are noticed.
  const auto body = test::patternBody(c.bodySize);
  auto image = loadBody(body, c.variant);

  ASSERT_TRUE(image->loaded());
  EXPECT_EQ(image->type(), c.variant);
  EXPECT_EQ(image->bodyLength(), static_cast<std::int32_t>(c.bodySize));
  // Fatal on a mismatch, because the loop below uses the block number as an index into the
  // expected lists.
  ASSERT_EQ(image->blockCount(), static_cast<std::int32_t>(c.blockLengths.size()));

  const std::int32_t packetSize = c.variant == 1 ? 15 : 32;
  std::vector<std::uint8_t> rebuilt;
  std::uint32_t sumOfBlocks = 0;
  for (std::int32_t b = 0; b < image->blockCount(); ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    const FirmwareBlock& block = image->blocks()[static_cast<std::size_t>(b)];
    EXPECT_EQ(block.length, c.blockLengths[static_cast<std::size_t>(b)]);
    // The bytes behind a short block's length have to be zero, for example from offset 452 on in
    // the last block of a 2500-byte body.
    for (std::size_t i = static_cast<std::size_t>(block.length); i < block.data.size(); ++i) {
      ASSERT_EQ(block.data[i], 0) << "block padding at " << i;
    }
    // Selects the block that the packet count, checksum and packets below refer to; without it
    // each round would look at block 0 again.
    image->setCurrentBlock(b);
    ASSERT_EQ(image->packetCount(), c.packetCounts[static_cast<std::size_t>(b)]);
    // Block b starts at body offset b * 1024, so block 2 of 2500 bytes is summed over offsets 2048
    // to 2499.
    EXPECT_EQ(image->getCrc(),
              byteSum(body, static_cast<std::size_t>(b) * 1024, static_cast<std::size_t>(block.length)));
    sumOfBlocks += image->getCrc();
    for (std::int32_t i = 0; i < image->packetCount(); ++i) {
      const FirmwarePacket p = image->getPacket(i);
      const bool last = i == image->packetCount() - 1;
      // Only the last packet may be short. For a block of 452 bytes it holds 452 - 14 * 32 = 4
      // bytes in packets of 32, and 452 - 30 * 15 = 2 in packets of 15.
      ASSERT_EQ(p.length, last ? block.length - i * packetSize : packetSize) << "packet " << i;
      for (std::size_t k = static_cast<std::size_t>(p.length); k < p.data.size(); ++k) {
        ASSERT_EQ(p.data[k], 0) << "packet padding";
      }
      // Takes only the first p.length bytes, so the zero padding does not get into the rebuilt
      // body.
      rebuilt.insert(rebuilt.end(), p.data.begin(), p.data.begin() + p.length);
    }
  }
  EXPECT_EQ(rebuilt, body);
  // Both sides are unsigned 32-bit sums, so adding up the blocks' sums gives the total even where
  // it wraps.
  EXPECT_EQ(image->totalCrc(), sumOfBlocks);
  EXPECT_EQ(image->totalCrc(), byteSum(body, 0, body.size()));
  // A case without blocks would otherwise select block -1 and ask for packet -1.
  if (!c.blockLengths.empty()) {
    image->setCurrentBlock(image->blockCount() - 1);
    EXPECT_EQ(image->getPacket(image->packetCount() - 1).length, c.lastPacketLength);
  }
}

// The sizes sit on and around the cutting edges. 2048 bytes must not open an empty third block,
// 1025 leave a second block of one byte with one packet, and 1024 bytes in packets of 15 need 69
// packets, as 68 * 15 = 1020 leaves 4 over.
INSTANTIATE_TEST_SUITE_P(Bodies, CutTest,
                         ::testing::Values(CutCase{"Body2500Variant0", 2500, 0, {1024, 1024, 452}, {32, 32, 15}, 4},
                                           CutCase{"Body2500Variant2", 2500, 2, {1024, 1024, 452}, {32, 32, 15}, 4},
                                           CutCase{"Body2500Variant1", 2500, 1, {1024, 1024, 452}, {69, 69, 31}, 2},
                                           CutCase{"ExactlyOneBlock", 1024, 0, {1024}, {32}, 32},
                                           CutCase{"FullBlockVariant1", 1024, 1, {1024}, {69}, 4},
                                           CutCase{"OneByteOverABlock", 1025, 1, {1024, 1}, {69, 1}, 1},
                                           CutCase{"TwoFullBlocks", 2048, 0, {1024, 1024}, {32, 32}, 32},
                                           CutCase{"SingleByte", 1, 0, {1}, {1}, 1}),
                         [](const auto& info) { return info.param.name; });

class PacketTest : public ImageFixture, public ::testing::Test {};

// Packet 68 starts at 68 * 15 = 1020, which leaves 4 of the 1024 bytes, while packet 67 before it
// is still full. No block is selected here: a loaded image starts at block 0.
TEST_F(PacketTest, Variant1Packet68HoldsTheLastFourBytesOfAFullBlock) {
  const auto body = test::patternBody(1024, 9);
  auto image = loadBody(body, 1);
  ASSERT_EQ(image->packetCount(), 69);
  const FirmwarePacket p = image->getPacket(68);
  ASSERT_EQ(p.length, 4);
  EXPECT_TRUE(std::equal(p.data.begin(), p.data.begin() + 4, body.begin() + 1020));
  EXPECT_EQ(image->getPacket(67).length, 15);
}

// --- loading --------------------------------------------------------------------------------

class LoadTest : public ImageFixture, public ::testing::Test {};

TEST_F(LoadTest, WritesOneDiagnosticLine) {
  auto image = loadBody(test::patternBody(10), 2);
  // Compares the whole output, newline included, so a second line or a changed wording fails too.
  EXPECT_EQ(lastDiagnostic_, "DeviceFirmwareHelper: " + dir_.file("image.bin") + ", type 2\n");
}

TEST_F(LoadTest, KeepsTheHeaderAsRead) {
  FirmwareFileContents contents;
  contents.version = {3, 1, 4, 15};
  contents.target = 2;
  contents.body = test::patternBody(100);
  auto image = load(contents, 0);
  const auto expected = test::firmwareFileBytes(contents);
  // The header is compared byte for byte with the start of the written file, so it also covers
  // bytes that have no accessor of their own.
  EXPECT_TRUE(std::equal(image->header().begin(), image->header().end(), expected.begin()));
  EXPECT_EQ(image->bodyLength(), 100);
  EXPECT_EQ(image->currentBlock(), 0);
}

// One missing byte is enough to refuse the file. The type falls back to 0 although variant 1 was
// asked for, but the header that was read is kept, declared length included.
TEST_F(LoadTest, BodyShorterThanClaimedGivesNoBlocks) {
  FirmwareFileContents contents;
  contents.body = test::patternBody(99);
  contents.declaredLength = 100;
  auto image = load(contents, 1);
  EXPECT_FALSE(image->loaded());
  EXPECT_EQ(image->type(), 0);
  EXPECT_EQ(image->blockCount(), 0);
  EXPECT_EQ(image->totalCrc(), 0U);
  EXPECT_EQ(image->bodyLength(), 100) << "the header stays for the start request";
  EXPECT_EQ(image->header()[1], 1);
  EXPECT_EQ(image->packetCount(), 0);
  EXPECT_EQ(image->getCrc(), 0U);
  EXPECT_EQ(image->getPacket(0).length, 0);
}

TEST_F(LoadTest, UnreadableFilesGiveAZeroObject) {
  struct Case {
    std::string name;
    // Also the size the file is cut to. A header of 32 bytes is needed, so 31 is the largest size
    // that still fails for that reason.
    std::size_t fileSize;  // 0: the file is not written at all
  };
  for (const Case& c : {Case{"missing", 0}, Case{"tiny", 5}, Case{"header less one", 31}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.file(c.name + ".bin");
    if (c.fileSize > 0) {
      FirmwareFileContents contents;
      contents.truncateTo = c.fileSize;
      test::writeFirmwareFile(path, contents);
    }
    ::testing::internal::CaptureStdout();
    // Constructed directly because load() writes the file first, and the missing one has to stay
    // missing.
    DeviceFirmwareHelper image(path, 1);
    (void)::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(image.loaded());
    EXPECT_EQ(image.type(), 0);
    EXPECT_EQ(image.blockCount(), 0);
    EXPECT_EQ(image.bodyLength(), 0);
    // The cut files do hold non-zero header bytes, such as the 0xA5 at offset 0, so this shows
    // that a partly read header is dropped, not kept as far as it went.
    EXPECT_TRUE(std::all_of(image.header().begin(), image.header().end(), [](std::uint8_t b) { return b == 0; }));
  }
}

// A file of a patterned body of `bodySize` bytes, its header declaring `declared` (the body's size
// when unset), the whole cut to `truncateTo` bytes where given.
FirmwareFileContents shapedFile(std::size_t bodySize, std::optional<std::int32_t> declared,
                                std::optional<std::size_t> truncateTo) {
  // An unset declared length differs from 0: unset takes the body's size, while 0 is written into
  // the header as it is.
  FirmwareFileContents contents;
  contents.body = test::patternBody(bodySize);
  contents.declaredLength = declared;
  contents.truncateTo = truncateTo;
  return contents;
}

// Every file the transfer could not carry whole is refused by the loader and by the check the
// front ends run before anything is sent, for the same reason.
TEST_F(LoadTest, FilesTheTransferCannotCarryAreRefusedWithTheirReason) {
  struct Case {
    const char* name;
    std::size_t bodySize;
    std::optional<std::int32_t> declared;
    std::optional<std::size_t> truncateTo;
    // Two files can share a problem and still differ in their reason: 31 bytes and 0 bytes are
    // both shorterThanHeader, but the empty file is reported as "0 bytes".
    ImageProblem problem;
    const char* words;   // part of the text the user reads
    std::string reason;  // the short form a list of files gives
  };
  // Some files break more than one rule, and the table fixes which one is reported. The too-large
  // cases hold only 64 bytes, so they are shorter than declared as well; the limit has to be
  // tested before the length is compared with the file. Likewise a declared 0 is refused although
  // 50 bytes follow.
  const Case cases[] = {
      {"empty body", 50, 0, {}, ImageProblem::emptyBody, "empty firmware body", "header declares an empty body"},
      {"length -1",
       50,
       -1,
       {},
       ImageProblem::negativeBodyLength,
       "negative body length (-1)",
       "header declares a negative body length (-1)"},
      {"length INT_MIN",
       50,
       INT_MIN,
       {},
       ImageProblem::negativeBodyLength,
       "negative",
       "header declares a negative body length (-2147483648)"},
      {"more than 16-bit block numbers reach",
       64,
       static_cast<std::int32_t>(kMaxBodyLength + 1),
       {},
       ImageProblem::tooLarge,
       "more than the 67108864",
       "header declares 67108865 bytes, more than an upgrade can carry"},
      {"length INT_MAX",
       64,
       INT_MAX,
       {},
       ImageProblem::tooLarge,
       "2147483647 bytes",
       "header declares 2147483647 bytes, more than an upgrade can carry"},
      {"one byte short",
       99,
       100,
       {},
       ImageProblem::shorterThanDeclared,
       "declares 100 bytes but the file holds 99",
       "header declares 100 bytes, file holds 99"},
      {"header cut",
       10,
       {},
       31,
       ImageProblem::shorterThanHeader,
       "32-byte firmware header",
       "shorter than the 32-byte header"},
      {"no byte at all", 0, {}, 0, ImageProblem::shorterThanHeader, "32-byte firmware header", "0 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Negative lengths reach the header as their unsigned 32-bit pattern, low byte first, so -1 is
    // stored as four 0xFF bytes and has to be read back as signed.
    const FirmwareFileContents contents = shapedFile(c.bodySize, c.declared, c.truncateTo);
    auto image = load(contents, 2);
    EXPECT_FALSE(image->loaded());
    EXPECT_EQ(image->blockCount(), 0);
    EXPECT_EQ(image->totalCrc(), 0U);
    EXPECT_EQ(image->packetCount(), 0);
    EXPECT_EQ(image->check().problem, c.problem);
    EXPECT_NE(image->check().text().find(c.words), std::string::npos) << image->check().text();

    // Checks the file load() has just written, so both verdicts are about the same bytes.
    const ImageCheck checked = checkFirmwareImage(dir_.file("image.bin"));
    EXPECT_EQ(checked.problem, c.problem);
    EXPECT_EQ(checked.text(), image->check().text());
    EXPECT_EQ(checked.reason(), c.reason);
  }
  EXPECT_EQ(checkFirmwareImage(dir_.file("missing.bin")).problem, ImageProblem::unreadable);
  // With the system's words for why.
  EXPECT_EQ(checkFirmwareImage(dir_.file("missing.bin")).reason(),
            "cannot be read: " + os::systemErrorWords(checkFirmwareImage(dir_.file("missing.bin")).systemCode));
  EXPECT_NE(checkFirmwareImage(dir_.file("missing.bin")).systemCode, 0);
  EXPECT_EQ(ImageCheck{}.reason(), "") << "a usable image has no reason";
}

// Calls the header check with a made-up file size, which spares writing a 64 MiB file. The limit
// itself passes, and a size one byte smaller than header plus body does not. The version, target
// and model code stay zero, so this check does not depend on them.
TEST_F(LoadTest, TheLargestBodyTheTransferCarriesPassesTheCheck) {
  std::array<std::uint8_t, fwheader::kSize> header{};
  const auto length = static_cast<std::uint32_t>(kMaxBodyLength);
  for (int i = 0; i < 4; ++i) {
    // Stores the length low byte first: 67108864 is 0x04000000, which gives the bytes 0, 0, 0, 4.
    header[static_cast<std::size_t>(fwheader::kBodyLength + i)] = static_cast<std::uint8_t>(length >> (8 * i));
  }
  EXPECT_TRUE(checkFirmwareHeader(header.data(), fwheader::kSize + kMaxBodyLength).usable());
  EXPECT_EQ(checkFirmwareHeader(header.data(), fwheader::kSize + kMaxBodyLength - 1).problem,
            ImageProblem::shorterThanDeclared);
}

// The declared length decides, not the file's size: 1030 bytes give a full block and one of 6, and
// the 70 bytes behind them count neither in the blocks nor in the sum.
TEST_F(LoadTest, BytesAfterTheBodyAreIgnored) {
  FirmwareFileContents contents;
  contents.body = test::patternBody(1100);
  contents.declaredLength = 1030;
  auto image = load(contents, 0);
  ASSERT_TRUE(image->loaded());
  ASSERT_EQ(image->blockCount(), 2);
  EXPECT_EQ(image->blocks()[1].length, 6);
  EXPECT_EQ(image->totalCrc(), byteSum(contents.body, 0, 1030));
}

// With a single block the total and the block's own sum have to agree.
TEST_F(LoadTest, SumsOfAllOnesBody) {
  auto image = loadBody(std::vector<std::uint8_t>(300, 0xFF), 0);
  EXPECT_EQ(image->totalCrc(), 76500U);
  EXPECT_EQ(image->getCrc(), 76500U);
}

TEST_F(LoadTest, TotalSumWrapsAtTwoToThe32) {
  const std::vector<std::uint8_t> ff(16843010, 0xFF);
  auto image = loadBody(ff, 0);
  // 16448 full blocks cover 16842752 bytes, and the remaining 258 make one more.
  ASSERT_EQ(image->blockCount(), 16449);
  EXPECT_EQ(image->totalCrc(), 254U);
  // A single full block sums to 261120 at the most, so only the total can wrap.
  image->setCurrentBlock(0);
  EXPECT_EQ(image->getCrc(), 1024U * 255U);
}

// --- outside the current block ------------------------------------------------------------------

TEST_F(LoadTest, OutOfRangeIndicesGiveEmptyPackets) {
  // Gives 32 packets in blocks 0 and 1 and 15 in block 2, so packet 32 and packet 15 are the first
  // ones past the end.
  auto image = loadBody(test::patternBody(2500), 0);
  ASSERT_EQ(image->blockCount(), 3);

  struct Case {
    std::int32_t block, packet;
  };
  // INT_MAX and INT_MIN stand for indices whose byte offset, the index times 32, does not fit into
  // 32 bits; they have to be turned away by the index, not by the offset.
  for (const Case c : {Case{0, 32}, Case{0, -1}, Case{0, INT_MAX}, Case{0, INT_MIN}, Case{2, 15}, Case{2, 100}}) {
    SCOPED_TRACE("block " + std::to_string(c.block) + " packet " + std::to_string(c.packet));
    image->setCurrentBlock(c.block);
    const FirmwarePacket p = image->getPacket(c.packet);
    EXPECT_EQ(p.length, 0);
    EXPECT_TRUE(std::all_of(p.data.begin(), p.data.end(), [](std::uint8_t b) { return b == 0; }));
  }

  // Valid block numbers are 0 to 2 here. An invalid one may be set without failing; the image then
  // answers as if the block were empty.
  for (const std::int32_t block : {3, 4, -1, INT_MAX}) {
    SCOPED_TRACE("current block " + std::to_string(block));
    image->setCurrentBlock(block);
    EXPECT_EQ(image->packetCount(), 0);
    EXPECT_EQ(image->getCrc(), 0U);
    EXPECT_EQ(image->getPacket(0).length, 0);
  }
}

// The bytes loader builds the image the file loader builds from the same bytes, and prints nothing.
TEST_F(LoadTest, BytesGiveTheImageTheFileGives) {
  struct Case {
    const char* name;
    std::size_t bodySize;
    std::optional<std::int32_t> declared;
    std::optional<std::size_t> truncateTo;
  };
  // Covers loaded and refused images alike: two files load, one of them with 100 bytes behind its
  // body, and two are cut, one in its body and one inside its header.
  for (const Case& c : {Case{"two blocks and a bit", 2500, {}, {}}, Case{"bytes after the body", 1100, 1000, {}},
                        Case{"body cut short", 2500, 4000, {}}, Case{"header cut", 100, {}, 20}}) {
    SCOPED_TRACE(c.name);
    const FirmwareFileContents contents = shapedFile(c.bodySize, c.declared, c.truncateTo);
    const auto fromFile = load(contents, 1);
    const std::vector<std::uint8_t> bytes = test::firmwareFileBytes(contents);
    ::testing::internal::CaptureStdout();
    // load() has ended its own capture by now, so the one around this constructor sees only what
    // the bytes loader prints.
    const DeviceFirmwareHelper fromBytes(std::span<const std::uint8_t>(bytes), 1);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(fromBytes.loaded(), fromFile->loaded());
    EXPECT_EQ(fromBytes.check().problem, fromFile->check().problem);
    EXPECT_EQ(fromBytes.check().text(), fromFile->check().text());
    EXPECT_EQ(fromBytes.header(), fromFile->header());
    EXPECT_EQ(fromBytes.type(), fromFile->type());
    EXPECT_EQ(fromBytes.totalCrc(), fromFile->totalCrc());
    // Fatal on a mismatch, because the loop below indexes both block lists with the same number.
    ASSERT_EQ(fromBytes.blockCount(), fromFile->blockCount());
    for (std::size_t b = 0; b < fromBytes.blocks().size(); ++b) {
      EXPECT_EQ(fromBytes.blocks()[b].data, fromFile->blocks()[b].data) << "block " << b;
      EXPECT_EQ(fromBytes.blocks()[b].length, fromFile->blocks()[b].length) << "block " << b;
    }
  }
}

#ifndef _WIN32  // FIFOs, and links without privileges
// What is loaded is what the scan read: a file that is another file, or other bytes, by the time
// it is loaded gives no image, whatever it now holds. A FIFO in its place is not waited on (the
// test's time limit ends a load that blocks).
TEST_F(LoadTest, AFileThatChangedSinceItWasReadIsNotLoaded) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;  // nullptr: none
  };
  // 2500 bytes give the three blocks that the unchanged case expects at the end.
  const FirmwareFileContents original = [] {
    FirmwareFileContents contents;
    contents.version = {1, 2, 4, 7};
    contents.body = test::patternBody(2500);
    return contents;
  }();
  // Writes the new file beside the old one and renames it over the path. Both exist for a moment,
  // so the replacement is certainly a different file and not the old one reused.
  const auto rewrite = [](const std::string& path, std::array<std::uint8_t, 4> version, std::size_t bodySize) {
    FirmwareFileContents other;
    other.version = version;
    other.body = test::patternBody(bodySize, 9);
    test::writeFirmwareFile(path + ".new", other);
    std::filesystem::rename(path + ".new", path);
  };
  // Several of these would be refused for another reason if loaded without a scan record, such as
  // a body that is too short or a path that is a folder. With the record the same answer is
  // expected for each changed entry: the file changed.
  const Case cases[] = {
      {"unchanged", nullptr},
      {"another valid version in its place",
       [&](const std::string& path) {
         rewrite(path, {1, 2, 4, 9}, 2500);
       }},
      {"cut short", [](const std::string& path) { std::filesystem::resize_file(path, 1500); }},
      {"cut inside its header", [](const std::string& path) { std::filesystem::resize_file(path, 20); }},
      {"rewritten in place, same size",
       [](const std::string& path) {
         // Opened for reading and writing, because opening for output alone would empty the file
         // and change its size.
         std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
         file.seekp(1);
         file.put(9);  // the version byte: same file, same size, another header
       }},
      {"a FIFO in its place",
       [](const std::string& path) {
         std::filesystem::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
       }},
      {"a folder in its place",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_directory(path);
       }},
      {"a link to nothing in its place",
       [](const std::string& path) {
         std::filesystem::remove(path);
         std::filesystem::create_symlink(path + "-gone", path);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own path, so a FIFO, folder or link left by one case is not in the way of
    // the next.
    const std::string path = dir_.file(std::string(c.name) + ".bin");
    test::writeFirmwareFile(path, original);
    std::optional<FirmwareFile::Read> read;
    // Fills the record of what was scanned, which is later handed to the loader together with the
    // path.
    ASSERT_TRUE(checkFirmwareImage(path, &read).usable());
    ASSERT_TRUE(read.has_value());
    // Another modification time than the scan's, however coarse the file system's clock.
    if (c.change) {
      std::filesystem::last_write_time(path, std::filesystem::last_write_time(path) - std::chrono::seconds(5));
      std::optional<FirmwareFile::Read> before;
      ASSERT_TRUE(checkFirmwareImage(path, &before).usable());
      // The record from the first scan dates from before the time was moved back, which would
      // itself be a difference. Only this second one describes the file as it stands right before
      // the change under test.
      read = before;
      c.change(path);
    }

    ::testing::internal::CaptureStdout();
    // Passing the record along with the path is what makes the loader compare; the other tests
    // here load by path or bytes alone.
    const DeviceFirmwareHelper image(FirmwareFile{path, read}, 0);
    (void)::testing::internal::GetCapturedStdout();
    // The control case: an untouched file has to load with its record, or the refusals below would
    // prove nothing.
    if (!c.change) {
      EXPECT_TRUE(image.loaded());
      EXPECT_EQ(image.blockCount(), 3);
      continue;
    }
    EXPECT_FALSE(image.loaded());
    EXPECT_EQ(image.blockCount(), 0);
    // The new version in place of the old one is a valid file in itself, so the refusal can come
    // only from the comparison with the record.
    EXPECT_EQ(image.check().problem, ImageProblem::changed);
    EXPECT_EQ(image.check().reason(), "changed since it was read");
  }
}
#endif

}  // namespace
}  // namespace orbitrack
