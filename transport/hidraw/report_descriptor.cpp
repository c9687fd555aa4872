/*
 * Turns the bytes of a HID report descriptor into report lengths in bytes. A single walk carries
 * the global items forward and adds the bits of each Input and Output item to a total per report
 * ID; the length functions read only those totals, so one summary can answer for several IDs.
 * Totals are capped on the way in, which lets the later conversion to int go without a check.
 */
#include "transport/hidraw/report_descriptor.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "core/byte_order.h"

namespace orbitrack::hid {
namespace {

// Item prefixes with the size bits masked off (HID 1.11, 6.2.2).
constexpr std::uint8_t kInput = 0x80;
constexpr std::uint8_t kOutput = 0x90;
constexpr std::uint8_t kUsagePage = 0x04;
constexpr std::uint8_t kReportSize = 0x74;
constexpr std::uint8_t kReportId = 0x84;
constexpr std::uint8_t kReportCount = 0x94;
constexpr std::uint8_t kPush = 0xA4;
constexpr std::uint8_t kPop = 0xB4;
constexpr std::uint8_t kCollection = 0xA0;
constexpr std::uint8_t kLongItem = 0xFE;

// Deeper nesting than this is taken for garbage rather than a descriptor.
constexpr std::size_t kMaxPushDepth = 32;

// Sizes are kept below this many bits, so that the byte count always fits an int.
constexpr std::uint64_t kBitCap = 8ULL * static_cast<std::uint64_t>(std::numeric_limits<int>::max() - 1);

// The walk's running state: values stay in effect from one main item to the next until replaced,
// and Push and Pop save and restore all four together.
struct GlobalState {
  std::uint32_t usagePage = 0;
  std::uint32_t reportSize = 0;
  std::uint32_t reportCount = 0;
  std::uint32_t reportId = 0;
};

// Both factors come straight from the descriptor, so they are widened first: 0x10000 times 0x10000
// would wrap to 0 in 32 bits.
std::uint64_t cappedProduct(std::uint32_t a, std::uint32_t b) {
  const std::uint64_t product = static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b);
  return std::min(product, kBitCap);
}

// Neither addend exceeds kBitCap, so the sum cannot wrap before it is capped. An item of zero bits
// still creates the entry, so its report counts as present.
void addBits(std::map<std::uint32_t, std::uint64_t>& reports, std::uint32_t id, std::uint64_t bits) {
  std::uint64_t& total = reports[id];
  total = std::min(total + bits, kBitCap);
}

// Rounds up, then adds the ID byte: 12 bits give 2 + 1 = 3. At kBitCap the result is exactly the
// largest int.
int bytesWithId(std::uint64_t bits) { return static_cast<int>((bits + 7) / 8) + 1; }

// No entry gives 0, while a report of zero bits gives 1, the ID byte alone.
int lengthOf(const std::map<std::uint32_t, std::uint64_t>& reports) {
  if (reports.empty()) return 0;
  std::uint64_t largest = 0;
  for (const auto& [id, bits] : reports) largest = std::max(largest, bits);
  return bytesWithId(largest);
}

int lengthOf(const std::map<std::uint32_t, std::uint64_t>& reports, std::uint32_t reportId) {
  const auto found = reports.find(reportId);
  return found == reports.end() ? 0 : bytesWithId(found->second);
}

}  // namespace

ReportDescriptorSummary summarizeReportDescriptor(std::span<const std::uint8_t> descriptor) {
  ReportDescriptorSummary summary;
  GlobalState global;
  std::vector<GlobalState> stack;
  bool seenCollection = false;

  std::size_t pos = 0;
  while (pos < descriptor.size()) {
    const std::uint8_t prefix = descriptor[pos];

    // Tested before the size bits are split off: 0xFE would otherwise pass for a short item with
    // two data bytes.
    if (prefix == kLongItem) {
      // Long item: prefix, data size, tag, data. None carries anything we count.
      if (pos + 2 >= descriptor.size()) {
        summary.wellFormed = false;
        break;
      }
      const std::size_t next = pos + 3 + descriptor[pos + 1];
      if (next > descriptor.size()) {
        summary.wellFormed = false;
        break;
      }
      pos = next;
      continue;
    }

    // Size code 3 stands for four bytes. For example 75 08, 95 40, 81 02 set size 8 and count 64,
    // then add 512 bits to ID 0, which reportLengths turns into 65.
    const std::size_t dataSize = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
    if (pos + 1 + dataSize > descriptor.size()) {
      summary.wellFormed = false;
      break;
    }
    const std::uint32_t value = le::load(descriptor.data() + pos + 1, dataSize);
    pos += 1 + dataSize;

    switch (prefix & 0xFC) {
      case kInput:
        addBits(summary.inputBits, global.reportId, cappedProduct(global.reportSize, global.reportCount));
        break;
      case kOutput:
        addBits(summary.outputBits, global.reportId, cappedProduct(global.reportSize, global.reportCount));
        break;
      case kCollection:
        // Later and nested collections do not replace the first one's page.
        if (!seenCollection) summary.collectionUsagePage = global.usagePage;
        seenCollection = true;
        break;
      case kUsagePage: global.usagePage = value; break;
      case kReportSize: global.reportSize = value; break;
      case kReportCount: global.reportCount = value; break;
      case kReportId:
        global.reportId = value;
        // Not part of the pushed state: a Pop back to ID 0 leaves it set.
        summary.numbered = true;
        break;
      case kPush:
        if (stack.size() >= kMaxPushDepth) {
          summary.wellFormed = false;
          return summary;
        }
        stack.push_back(global);
        break;
      case kPop:
        if (stack.empty()) {
          summary.wellFormed = false;
          return summary;
        }
        global = stack.back();
        stack.pop_back();
        break;
      default:
        // Feature, End Collection, local items and the other globals do not change a size.
        break;
    }
  }
  return summary;
}

ReportLengths reportLengths(const ReportDescriptorSummary& summary) {
  return ReportLengths{lengthOf(summary.inputBits), lengthOf(summary.outputBits)};
}

ReportLengths reportLengths(std::span<const std::uint8_t> descriptor) {
  return reportLengths(summarizeReportDescriptor(descriptor));
}

std::optional<ReportLengths> reportLengthsOf(const ReportDescriptorSummary& summary, std::uint32_t reportId) {
  if (!summary.inputBits.contains(reportId) && !summary.outputBits.contains(reportId)) return std::nullopt;
  return ReportLengths{lengthOf(summary.inputBits, reportId), lengthOf(summary.outputBits, reportId)};
}

std::optional<ReportLengths> reportLengthsOf(std::span<const std::uint8_t> descriptor, std::uint32_t reportId) {
  return reportLengthsOf(summarizeReportDescriptor(descriptor), reportId);
}

std::map<std::uint32_t, ReportLengths> reportLengthsById(const ReportDescriptorSummary& summary) {
  std::map<std::uint32_t, ReportLengths> lengths;
  // Indexing creates a missing entry with both lengths 0, so an ID seen in one direction keeps 0
  // for the other.
  for (const auto& [id, bits] : summary.inputBits) lengths[id].input = bytesWithId(bits);
  for (const auto& [id, bits] : summary.outputBits) lengths[id].output = bytesWithId(bits);
  return lengths;
}

}  // namespace orbitrack::hid
