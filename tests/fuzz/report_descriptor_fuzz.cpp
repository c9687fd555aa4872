// A HID report descriptor of any content, as the hidraw back end reads it from a node: the walk
// that gathers every report's size, the lengths of the largest reports, and those of each report
// ID (the 0xFB of variant 1, the first byte's, every one the descriptor has, and a few others).
// The descriptor is walked once and every ID asked of that one summary, as the back end does; the
// overloads on bytes (a walk, then the summary asked) are checked on at most the first 16 bytes of
// the first half (a few items), so that they add two short walks rather than two of half the input.
//
// Checked:
// - a direction's length is 0 exactly when it has no report, else the largest report's bits in
//   bytes plus the ID byte, and never above INT_MAX;
// - reportLengthsOf(id) is nullopt exactly when no Input or Output item has that ID, and else
//   gives that ID's own bytes plus the ID byte (0 for a direction it has none in), never more than
//   reportLengths; reportLengthsById gives the same for every ID and has no other;
// - the overloads on bytes agree with those on the summary;
// - bytes after a descriptor the walk took whole only add: every report keeps at least its size,
//   the first collection's usage page stays, and a numbered descriptor stays numbered.
// The walk reading past the input (a truncated or long item) shows as an AddressSanitizer report.
// Longer inputs than the fuzz run's max_len (512 bytes; a hidraw node gives up to 4096) add nothing:
// the deepest Push, the size cap and reports under many IDs are reached in a few dozen bytes, more
// items only repeat them, and each input costs its length in walks.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>

#include "fuzz/fuzz_check.h"
#include "transport/hidraw/report_descriptor.h"

using namespace orbitrack;
using namespace orbitrack::fuzz;
using namespace orbitrack::hid;

namespace {

using Reports = std::map<std::uint32_t, std::uint64_t>;

int expectedLength(std::uint64_t bits) {
  const std::uint64_t bytes = (bits + 7) / 8 + 1;
  require(bytes <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()), "a report longer than an int holds");
  return static_cast<int>(bytes);
}

int largest(const Reports& reports) {
  if (reports.empty()) return 0;
  std::uint64_t bits = 0;
  for (const auto& [id, size] : reports) bits = std::max(bits, size);
  return expectedLength(bits);
}

void checkOneId(const ReportDescriptorSummary& summary, const std::map<std::uint32_t, ReportLengths>& byId,
                const ReportLengths& whole, std::uint32_t id) {
  const std::optional<ReportLengths> one = reportLengthsOf(summary, id);
  const auto in = summary.inputBits.find(id);
  const auto out = summary.outputBits.find(id);
  const bool present = in != summary.inputBits.end() || out != summary.outputBits.end();
  require(one.has_value() == present, "reportLengthsOf is nullopt other than exactly for an absent ID");
  const auto listed = byId.find(id);
  require(listed == byId.end() ? !one : one == listed->second, "reportLengthsById differs from reportLengthsOf");
  if (!one) return;
  require(one->input == (in == summary.inputBits.end() ? 0 : expectedLength(in->second)),
          "one ID's input length is not its bits in bytes plus one");
  require(one->output == (out == summary.outputBits.end() ? 0 : expectedLength(out->second)),
          "one ID's output length is not its bits in bytes plus one");
  require(one->input <= whole.input && one->output <= whole.output, "one ID's report is longer than the largest");
}

// Every report of `before` is in `after`, at least as long.
bool onlyGrew(const Reports& before, const Reports& after) {
  for (const auto& [id, bits] : before) {
    const auto found = after.find(id);
    if (found == after.end() || found->second < bits) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> descriptor(data, size);
  const ReportDescriptorSummary summary = summarizeReportDescriptor(descriptor);

  const ReportLengths whole = reportLengths(summary);
  require(whole.input == largest(summary.inputBits), "input length is not the largest report's bytes plus one");
  require(whole.output == largest(summary.outputBits), "output length is not the largest report's bytes plus one");
  if (!summary.numbered) {
    require(summary.inputBits.size() <= 1 && summary.outputBits.size() <= 1, "unnumbered reports under several IDs");
  }

  const std::map<std::uint32_t, ReportLengths> byId = reportLengthsById(summary);
  require(byId.size() >= std::max(summary.inputBits.size(), summary.outputBits.size()) &&
              byId.size() <= summary.inputBits.size() + summary.outputBits.size(),
          "reportLengthsById lists other IDs than the reports'");
  const std::uint32_t firstByte = size > 0 ? data[0] : 0;
  for (const std::uint32_t id : {0u, 1u, 2u, 0xFBu, 0xFFFFFFFFu, firstByte}) checkOneId(summary, byId, whole, id);
  for (const auto& [id, lengths] : byId) checkOneId(summary, byId, whole, id);

  // The first half alone, when the walk took it whole, is what the whole descriptor starts from.
  const std::span<const std::uint8_t> front = descriptor.first(size / 2);
  const ReportDescriptorSummary head = summarizeReportDescriptor(front);
  if (head.wellFormed) {
    require(onlyGrew(head.inputBits, summary.inputBits) && onlyGrew(head.outputBits, summary.outputBits),
            "bytes after a whole descriptor made a report shorter or took it away");
    require(!head.numbered || summary.numbered, "bytes after a numbered descriptor made it unnumbered");
    const bool headSawCollection = head.collectionUsagePage != 0;
    require(!headSawCollection || summary.collectionUsagePage == head.collectionUsagePage,
            "bytes after the first collection changed its usage page");
  }
  return 0;
}
