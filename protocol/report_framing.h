#pragma once
// Report framing and encipherment of the three protocol variants, in both directions, so that the
// tool and the emulated receiver share one definition of what goes on the wire.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/device_types.h"
#include "protocol/messages.h"

namespace orbitrack::framing {

inline constexpr std::uint8_t kVariant1ReportId = variantRules(1).reportId;

// Whether an interface with these report lengths can carry messages of the variant
// (output length at least 2, input length at least 1, and both at least 17 for variant 1).
[[nodiscard]] bool lengthsUsable(int variant, int inputLength, int outputLength);

// Number of whole 8-byte blocks enciphered in a report of `reportLength` (report-ID byte included).
[[nodiscard]] std::size_t cipherBlocks(int variant, int reportLength);

// The enciphered report of `report.size()` bytes for a message, either way, into the caller's
// buffer (a sender that frames many reports reuses one): report ID first, then the message cut or
// zero-padded to the report, enciphered as the variant's reports of that length are.
void frameReport(const Message& message, int variant, std::span<std::uint8_t> report, const TeaKey& key);

// Tool -> receiver: the enciphered output report of `outputLength` bytes for a message.
[[nodiscard]] std::vector<std::uint8_t> buildOutputReport(const Message& payload, int variant, int outputLength,
                                                          const TeaKey& key);
// The same into `report`, whose memory is reused (the writer's one buffer for every request).
void buildOutputReport(const Message& payload, int variant, int outputLength, const TeaKey& key,
                       std::vector<std::uint8_t>& report);
// Receiver side of the same report: the message it carries (bytes past the report cut or zero).
[[nodiscard]] Message openOutputReport(const std::uint8_t* report, std::size_t length, int variant, const TeaKey& key);

// Receiver -> tool: the enciphered input report of `inputLength` bytes, report ID first
// (0xFB for variant 1, else 0).
[[nodiscard]] std::vector<std::uint8_t> buildInputReport(const Message& message, int variant, int inputLength,
                                                         const TeaKey& key);
// Tool side: whether an input report, as the transport delivered it (`length` bytes read), is one
// of the variant's. Variant 1's messages come only in reports 0xFB; a node may also carry other
// collections' reports (a mouse's), which must not be deciphered. Other variants take any report.
[[nodiscard]] bool inputReportBelongs(int variant, const std::uint8_t* report, std::size_t length);
// Tool side: deciphers the reader's buffer (as the transport delivered it, `bufferLength` = Lin
// bytes, zero-filled past what was read) in place, and returns the offset at which the message
// starts (1 for variant 1, else 0).
std::size_t openInputBuffer(std::uint8_t* buffer, std::size_t bufferLength, int variant, const TeaKey& key);

}  // namespace orbitrack::framing
