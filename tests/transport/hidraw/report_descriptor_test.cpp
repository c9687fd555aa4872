/*
 * Checks how report lengths are worked out from HID report descriptors. summarizeReportDescriptor
 * turns the bytes into a summary, and reportLengths, reportLengthsOf and reportLengthsById take
 * from it the longest report per direction, the lengths of one ID and those of every ID; the first
 * two also accept the bytes directly and must then agree. Two tables of sample and hand-written
 * descriptors fix the expected values, including cut and malformed input. Prefixes of whole
 * descriptors and random garbage follow, where only general rules about the result are checked.
 */
#include "transport/hidraw/report_descriptor.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <optional>
#include <ostream>
#include <random>
#include <string>

#include "transport/hidraw/sample_descriptors.h"

namespace orbitrack::hid {
// Readable failures for the per-ID cases.
void PrintTo(const ReportLengths& lengths, std::ostream* os) {
  *os << "{in " << lengths.input << ", out " << lengths.output << "}";
}
}  // namespace orbitrack::hid

namespace orbitrack::testing {
namespace {

using hid::ReportLengths;
using hid::reportLengths;
using hid::reportLengthsOf;
using hid::summarizeReportDescriptor;

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes cutTo(Bytes bytes, std::size_t size) {
  bytes.resize(size);
  return bytes;
}

// The vendor descriptor with a long item whose data would read as "Report Count 255" if the
// parser took it for short items.
Bytes vendorWithLongItem() {
  Bytes bytes = vendorDescriptor();
  const Bytes longItem = {0xFE, 0x02, 0x10, 0x95, 0xFF};
  // Offset 16 has to lie between two items, or the bytes land in an item's data. FE announces a
  // long item with 2 data bytes and tag 10; a parser that steps over all five bytes still gets 65
  // and 65.
  bytes.insert(bytes.begin() + 16, longItem.begin(), longItem.end());
  return bytes;
}

struct DescriptorCase {
  // Also becomes part of the googletest name, so it must be unique in its table and hold only
  // letters, digits and underscores.
  std::string name;
  Bytes bytes;
  ReportLengths lengths;
  bool numbered;
  bool wellFormed;
  std::uint32_t usagePage;
};

// googletest finds this by the argument's namespace; without it a failure would print the raw
// bytes of the struct.
void PrintTo(const DescriptorCase& c, std::ostream* os) { *os << c.name; }

class ReportLengthsTest : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ReportLengthsTest, GivesLargestReportPerDirectionWithIdByte) {
  const DescriptorCase& c = GetParam();
  const hid::ReportDescriptorSummary summary = summarizeReportDescriptor(c.bytes);
  EXPECT_EQ(reportLengths(summary), c.lengths);
  EXPECT_EQ(reportLengths(c.bytes), c.lengths);
  EXPECT_EQ(summary.numbered, c.numbered);
  // After a fault the parser stops but keeps what it has: in PopWithoutPush the 4 input bytes
  // before the B4 count (4 + 1 = 5), the Output item after it does not. RunawayPush gives up among
  // its 40 pushes, so the Input item behind them is not reached.
  EXPECT_EQ(summary.wellFormed, c.wellFormed);
  EXPECT_EQ(summary.collectionUsagePage, c.usagePage);
}

// A length is the bits of all items of a report in one direction, in bytes, plus one for the ID.
// FourByteItems: 16 bits x 256 = 4096 bits = 512 bytes, so 513. MainItemWithoutData: Output items
// of 2 and 3 bytes add up to 5, so 6. HugeSizesSaturate: one product of 0xFFFFFFFF x 0xFFFFFFFF
// still fits 64 unsigned bits, the sum of the two Input items does not, and the length has to stop
// at INT_MAX.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, ReportLengthsTest,
    ::testing::Values(
        DescriptorCase{"Vendor64Unnumbered", vendorDescriptor(), {65, 65}, false, true, 0xFF00},
        DescriptorCase{"VendorPageFFFD", vendorDescriptor(0xFFFD), {65, 65}, false, true, 0xFFFD},
        DescriptorCase{"NumberedSummedPerId", numberedVendorDescriptor(), {71, 32}, true, true, 0xFF00},
        DescriptorCase{"BootMouse", mouseDescriptor(), {5, 0}, false, true, 0x0001},
        DescriptorCase{"BootKeyboard", keyboardDescriptor(), {9, 2}, false, true, 0x0001},
        DescriptorCase{"KeyboardMouseCombo", comboDescriptor(), {9, 2}, true, true, 0x0001},
        DescriptorCase{"PushPop", pushPopDescriptor(), {18, 17}, true, true, 0xFF00},
        DescriptorCase{"LongItemSkipped", vendorWithLongItem(), {65, 65}, false, true, 0xFF00},
        DescriptorCase{"FourByteItems",
                       {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x27, 0xFF, 0xFF, 0x00, 0x00,  // Logical Max
                        0x77, 0x10, 0x00, 0x00, 0x00,                                            // 16 bits
                        0x96, 0x00, 0x01,                                                        // x 256
                        0x81, 0x02, 0xC0},
                       {513, 0},
                       false,
                       true,
                       0xFF00},
        DescriptorCase{
            "MainItemWithoutData", {0x75, 0x08, 0x95, 0x02, 0x80, 0x90, 0x95, 0x03, 0x90}, {3, 6}, false, true, 0},
        DescriptorCase{"Empty", {}, {0, 0}, false, true, 0},
        DescriptorCase{"FeatureOnly", {0x75, 0x08, 0x95, 0x08, 0xB1, 0x02}, {0, 0}, false, true, 0},
        DescriptorCase{"CutInsideOutputCount", cutTo(vendorDescriptor(), 21), {65, 0}, false, false, 0xFF00},
        DescriptorCase{
            "CutInsideFourByteItem", {0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0x27, 0xFF}, {5, 0}, false, false, 0},
        DescriptorCase{
            "PopWithoutPush", {0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0xB4, 0x91, 0x02}, {5, 0}, false, false, 0},
        DescriptorCase{
            "RunawayPush", concat(Bytes(40, 0xA4), {0x75, 0x08, 0x95, 0x04, 0x81, 0x02}), {0, 0}, false, false, 0},
        DescriptorCase{
            "LongItemPastEnd", {0x75, 0x08, 0x95, 0x04, 0x81, 0x02, 0xFE, 0x10, 0x00, 0x01}, {5, 0}, false, false, 0},
        DescriptorCase{"LongItemHeaderCut", {0xFE, 0x01}, {0, 0}, false, false, 0},
        DescriptorCase{"HugeSizesSaturate",
                       {0x77, 0xFF, 0xFF, 0xFF, 0xFF, 0x97, 0xFF, 0xFF, 0xFF, 0xFF, 0x81, 0x02, 0x81, 0x02, 0x91, 0x02},
                       {INT_MAX, INT_MAX},
                       false,
                       true,
                       0}),
    [](const ::testing::TestParamInfo<DescriptorCase>& info) { return info.param.name; });

// An ID with reports in one direction only has a value with 0 for the other, such as {16, 0}; an
// ID with neither has no value at all.
struct OneIdCase {
  std::string name;
  Bytes bytes;
  std::uint32_t reportId;
  std::optional<ReportLengths> lengths;  // nullopt: no input or output report with that ID
};

void PrintTo(const OneIdCase& c, std::ostream* os) { *os << c.name; }

class ReportLengthsOfOneIdTest : public ::testing::TestWithParam<OneIdCase> {};

TEST_P(ReportLengthsOfOneIdTest, CountsOnlyThatIdsInputAndOutputReports) {
  const OneIdCase& c = GetParam();
  EXPECT_EQ(reportLengthsOf(summarizeReportDescriptor(c.bytes), c.reportId), c.lengths);
  EXPECT_EQ(reportLengthsOf(c.bytes, c.reportId), c.lengths);
}

// PushPopPerId shows why the ID matters: the whole descriptor gives {18, 17}, ID 2 alone {3, 17},
// since the 18 belongs to another ID. An unnumbered descriptor counts as having the single ID 0,
// so asking it for 0xFB gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Descriptors, ReportLengthsOfOneIdTest,
    ::testing::Values(
        // The mouse's report 1 is 8 bytes (shorter than 0xFB's 33) or 69 (longer); either way
        // 0xFB keeps its own lengths, and its 100-byte feature report does not count.
        OneIdCase{"Variant1BesideShortMouse", mouseAndVariant1Descriptor(0), 0xFB, ReportLengths{33, 33}},
        OneIdCase{"Variant1BesideLongMouse", mouseAndVariant1Descriptor(61), 0xFB, ReportLengths{33, 33}},
        OneIdCase{"ShortMouseBesideVariant1", mouseAndVariant1Descriptor(0), 1, ReportLengths{8, 0}},
        OneIdCase{"LongMouseBesideVariant1", mouseAndVariant1Descriptor(61), 1, ReportLengths{69, 0}},
        OneIdCase{"SummedOverItemsOfTheId", numberedVendorDescriptor(), 1, ReportLengths{71, 8}},
        OneIdCase{"InputOnlyId", numberedVendorDescriptor(), 3, ReportLengths{16, 0}},
        OneIdCase{"FeatureOnlyId", numberedVendorDescriptor(), 4, std::nullopt},
        OneIdCase{"Variant1FeatureOnly", {0x85, 0xFB, 0x75, 0x08, 0x95, 0x40, 0xB1, 0x02}, 0xFB, std::nullopt},
        OneIdCase{"PushPopPerId", pushPopDescriptor(), 2, ReportLengths{3, 17}},
        OneIdCase{"ComboWithoutVariant1", comboDescriptor(), 0xFB, std::nullopt},
        OneIdCase{"ComboMouse", comboDescriptor(), 2, ReportLengths{8, 0}},
        OneIdCase{"UnnumberedWithoutVariant1", vendorDescriptor(0xFFFD), 0xFB, std::nullopt},
        OneIdCase{"UnnumberedAsIdZero", vendorDescriptor(), 0, ReportLengths{65, 65}},
        OneIdCase{"Empty", {}, 0xFB, std::nullopt}),
    [](const ::testing::TestParamInfo<OneIdCase>& info) { return info.param.name; });

// Every ID's lengths from one walk: the same as asking for each ID alone, and no ID that only a
// Feature item has.
TEST(ReportLengthsById, GivesEachIdWhatReportLengthsOfGivesIt) {
  using ById = std::map<std::uint32_t, ReportLengths>;
  const struct {
    const char* name;
    Bytes bytes;
    ById expected;
  } cases[] = {
      {"numbered vendor", numberedVendorDescriptor(), {{1, {71, 8}}, {2, {64, 32}}, {3, {16, 0}}}},
      {"mouse beside variant 1", mouseAndVariant1Descriptor(61), {{1, {69, 0}}, {0xFB, {33, 33}}}},
      {"unnumbered as ID 0", vendorDescriptor(), {{0, {65, 65}}}},
      {"feature only", {0x85, 0xFB, 0x75, 0x08, 0x95, 0x40, 0xB1, 0x02}, {}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const hid::ReportDescriptorSummary summary = summarizeReportDescriptor(c.bytes);
    const ById byId = hid::reportLengthsById(summary);
    // Whole maps are compared, so an ID too many fails as well; ID 4 of the numbered vendor
    // descriptor must be missing, having only a Feature report.
    EXPECT_EQ(byId, c.expected);
    for (const auto& [id, lengths] : byId) EXPECT_EQ(reportLengthsOf(summary, id), lengths) << "ID " << id;
  }
}

// Where the mouse's report is the longer one, the whole interface's lengths follow the mouse;
// only the per-ID count gives variant 1 its own.
TEST(ReportLengthsOfOneId, DiffersFromTheLargestWhereAnotherCollectionIsLonger) {
  // The mouse has no output report, so its length moves only the input: 69 against variant 1's 33
  // in the first case, 8 against 33 in the second.
  EXPECT_EQ(reportLengths(mouseAndVariant1Descriptor(61)), (ReportLengths{69, 33}));
  EXPECT_EQ(reportLengths(mouseAndVariant1Descriptor(0)), (ReportLengths{33, 33}));
}

// Items only ever add to a report, so a descriptor cut anywhere never gives more than the whole.
TEST(ReportDescriptorTruncation, EveryPrefixParsesAndGivesNoMoreThanTheWhole) {
  for (const Bytes& whole : {vendorDescriptor(), numberedVendorDescriptor(), mouseDescriptor(), keyboardDescriptor(),
                             comboDescriptor(), pushPopDescriptor()}) {
    const ReportLengths full = reportLengths(whole);
    for (std::size_t size = 0; size < whole.size(); ++size) {
      const ReportLengths part = reportLengths(std::span<const std::uint8_t>(whole.data(), size));
      EXPECT_LE(part.input, full.input) << "prefix of " << size << " bytes";
      EXPECT_LE(part.output, full.output) << "prefix of " << size << " bytes";
    }
  }
}

// Garbage of every kind parses without reading outside the buffer (the sanitizer builds check
// that) and gives lengths that agree with what the summary holds.
TEST(ReportDescriptorTruncation, RandomBytesNeverBreakTheParser) {
  // The fixed seed repeats the same inputs on each run with the same standard library, so a
  // failure can be reproduced.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> size(0, 300);
  for (int round = 0; round < 3000; ++round) {
    Bytes bytes(static_cast<std::size_t>(size(random)));
    for (auto& b : bytes) b = static_cast<std::uint8_t>(byte(random));
    const hid::ReportDescriptorSummary summary = summarizeReportDescriptor(bytes);
    const ReportLengths lengths = reportLengths(summary);
    // The ID byte alone makes a length at least 1, so a direction gives 0 exactly when the summary
    // holds no report for it.
    EXPECT_EQ(lengths.input > 0, !summary.inputBits.empty());
    EXPECT_EQ(lengths.output > 0, !summary.outputBits.empty());
    // Random four-byte items can carry sizes near 2^32; a length that wrapped in int could turn up
    // negative here.
    EXPECT_GE(lengths.input, 0);
    EXPECT_GE(lengths.output, 0);
  }
}

}  // namespace
}  // namespace orbitrack::testing
