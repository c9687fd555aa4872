/*
 * Walks the text once: ASCII bytes are decided on the spot, while a byte from 0x80 up goes to
 * sequenceLength, which checks the sequence and yields its length and code point. The length sets
 * how far the walk advances. On 0 the code point is ignored.
 */
#include "core/shown_text.h"

#include <cstdint>

namespace orbitrack {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

void appendHex(std::string& out, std::string_view prefix, unsigned value, int digits) {
  out += prefix;
  // Highest digit first: four digits shift by 12, 8, 4, 0, so 0x85 gives 0085.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The length of the well-formed UTF-8 sequence at the start of `rest` (RFC 3629: no overlong
// forms, no surrogates, nothing past U+10FFFF), or 0 when its first byte starts none.
std::size_t sequenceLength(std::string_view rest, std::uint32_t& codePoint) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(rest[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  std::uint32_t low = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, codePoint = lead & 0x1F, low = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, codePoint = lead & 0x0F, low = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, codePoint = lead & 0x07, low = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text stops here, before byte(i) reads past it.
  if (rest.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (byte(i) & 0x3F);
  }
  // `low` catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (codePoint < low || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

std::string shownText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    if (c < 0x80) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || c == 0x7F) {
        appendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
      ++at;
      continue;
    }
    std::uint32_t codePoint = 0;
    const std::size_t length = sequenceLength(text.substr(at), codePoint);
    if (length == 0) {
      out += kReplacement;
      // One byte only, so what follows is read afresh: E2 41 gives U+FFFD, then A.
      ++at;
    } else if (codePoint <= 0x9F) {
      appendHex(out, "\\u", codePoint, 4);
      at += length;
    } else {
      out += text.substr(at, length);
      at += length;
    }
  }
  return out;
}

}  // namespace orbitrack
