#pragma once
// HID report descriptor arithmetic: the input and output report lengths of an interface, counted
// the way the HID class driver of the other platform states them in its capabilities (the
// report-ID byte always included), since hidapi's hidraw back end has no call for them.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>

namespace orbitrack::hid {

// Report lengths in bytes, report-ID byte included; 0 for a direction without any report.
struct ReportLengths {
  int input = 0;
  int output = 0;

  friend bool operator==(const ReportLengths&, const ReportLengths&) = default;
};

// What the parser gathered from a descriptor: the size in bits of every report, per direction
// and report ID (0 for the items before any Report ID item).
struct ReportDescriptorSummary {
  std::map<std::uint32_t, std::uint64_t> inputBits;
  std::map<std::uint32_t, std::uint64_t> outputBits;
  std::uint32_t collectionUsagePage = 0;  // usage page in effect at the first Collection item
  bool numbered = false;                  // a Report ID item was seen
  bool wellFormed = true;                 // false: the walk stopped at a broken item
};

// Walks the short and long items of a descriptor. Input (0x80) and Output (0x90) main items add
// Report Size x Report Count bits to their report; Feature items and everything else only update
// the global state (Usage Page, Report Size, Report Count, Report ID, Push, Pop). Never reads
// past the end: a truncated item, a Pop without Push or a runaway Push stops the walk and what
// was gathered so far is kept.
[[nodiscard]] ReportDescriptorSummary summarizeReportDescriptor(std::span<const std::uint8_t> descriptor);

// The largest report of each direction over all report IDs, bits rounded up to bytes, plus one
// byte for the report ID (also for unnumbered reports: a 64-byte unnumbered report gives 65).
[[nodiscard]] ReportLengths reportLengths(const ReportDescriptorSummary& summary);
[[nodiscard]] ReportLengths reportLengths(std::span<const std::uint8_t> descriptor);

// The same count over the reports of one report ID only, for a node that also carries other
// collections' reports. The overload on bytes walks the descriptor each time; a caller asking
// for several IDs walks once (summarizeReportDescriptor) and asks the summary. nullopt when no Input or Output item has
// that ID (Feature items do not count); 0 for a direction in which it has none.
[[nodiscard]] std::optional<ReportLengths> reportLengthsOf(const ReportDescriptorSummary& summary,
                                                           std::uint32_t reportId);
[[nodiscard]] std::optional<ReportLengths> reportLengthsOf(std::span<const std::uint8_t> descriptor,
                                                           std::uint32_t reportId);

// The count of reportLengthsOf for every report ID that has an Input or Output item, from one
// walk's summary: what a caller that looks at each ID asks for, without walking again per ID.
[[nodiscard]] std::map<std::uint32_t, ReportLengths> reportLengthsById(const ReportDescriptorSummary& summary);

}  // namespace orbitrack::hid
