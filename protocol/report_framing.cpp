#include "protocol/report_framing.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "protocol/tea.h"

namespace orbitrack::framing {

namespace {
// Report bytes a variant with a fixed enciphered span needs: the report ID and the span.
int fixedSpanLength(const ProtocolVariant& v) { return 1 + static_cast<int>(v.cipheredBytes); }
}  // namespace

bool lengthsUsable(int variant, int inputLength, int outputLength) {
  const ProtocolVariant& v = variantRules(variant);
  // A fixed enciphered span is enciphered both ways, so both reports must hold it.
  if (v.cipheredBytes != 0) return inputLength >= fixedSpanLength(v) && outputLength >= fixedSpanLength(v);
  return outputLength >= 2 && inputLength >= 1;
}

std::size_t cipherBlocks(int variant, int reportLength) {
  if (reportLength < 1) return 0;
  const ProtocolVariant& v = variantRules(variant);
  if (v.cipheredBytes != 0) return reportLength >= fixedSpanLength(v) ? v.cipheredBytes / 8 : 0;
  return static_cast<std::size_t>(((reportLength - 1) % 256) / 8);
}

void frameReport(const Message& message, int variant, std::span<std::uint8_t> report, const TeaKey& key) {
  if (report.empty()) return;
  std::fill(report.begin(), report.end(), 0);
  report[0] = variantRules(variant).reportId;
  const std::size_t body = std::min<std::size_t>(message.size(), report.size() - 1);
  std::memcpy(report.data() + 1, message.data(), body);
  tea::encipher(report.data() + 1, cipherBlocks(variant, static_cast<int>(report.size())), key);
}

namespace {
// Both directions put the report ID at byte 0 and encipher from byte 1 on.
void buildReport(const Message& message, int variant, int length, const TeaKey& key,
                 std::vector<std::uint8_t>& report) {
  report.clear();
  if (length < 1) return;
  report.resize(static_cast<std::size_t>(length));
  frameReport(message, variant, report, key);
}
}  // namespace

std::vector<std::uint8_t> buildOutputReport(const Message& payload, int variant, int outputLength, const TeaKey& key) {
  std::vector<std::uint8_t> report;
  buildReport(payload, variant, outputLength, key, report);
  return report;
}

void buildOutputReport(const Message& payload, int variant, int outputLength, const TeaKey& key,
                       std::vector<std::uint8_t>& report) {
  buildReport(payload, variant, outputLength, key, report);
}

std::vector<std::uint8_t> buildInputReport(const Message& message, int variant, int inputLength, const TeaKey& key) {
  std::vector<std::uint8_t> report;
  buildReport(message, variant, inputLength, key, report);
  return report;
}

Message openOutputReport(const std::uint8_t* report, std::size_t length, int variant, const TeaKey& key) {
  Message message{};
  if (report == nullptr || length < 2) return message;
  // Only the blocks that reach the message are deciphered, in a copy on the stack: a receiver
  // opens every report it is sent.
  constexpr std::size_t kSpanBlocks = (kMessageSize + 7) / 8;
  std::array<std::uint8_t, kSpanBlocks * 8> span{};
  const std::size_t carried = std::min(span.size(), length - 1);
  std::memcpy(span.data(), report + 1, carried);
  const std::size_t blocks = std::min(cipherBlocks(variant, static_cast<int>(length)), (length - 1) / 8);
  tea::decipher(span.data(), std::min(blocks, kSpanBlocks), key);
  std::memcpy(message.data(), span.data(), std::min(message.size(), carried));
  return message;
}

bool inputReportBelongs(int variant, const std::uint8_t* report, std::size_t length) {
  const std::uint8_t id = variantRules(variant).reportId;
  if (id == 0) return true;
  return report != nullptr && length >= 1 && report[0] == id;
}

std::size_t openInputBuffer(std::uint8_t* buffer, std::size_t bufferLength, int variant, const TeaKey& key) {
  if (variantRules(variant).reportId != 0) {
    // Numbered reports keep their ID in the buffer; the enciphered span follows it.
    tea::decipher(buffer + 1, cipherBlocks(variant, static_cast<int>(bufferLength)), key);
    return 1;
  }
  // The transport removed the report ID 0, so the enciphered blocks start at buffer byte 0.
  tea::decipher(buffer, cipherBlocks(variant, static_cast<int>(bufferLength)), key);
  return 0;
}

}  // namespace orbitrack::framing
