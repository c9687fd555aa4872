/*
 * Builds the link's messages as byte vectors for tests to send or compare. Numbers and strings are
 * appended to a field buffer, then the kind goes in front and a 4-byte length before that. Nothing
 * is shared between calls, and the length can also be set freely to make broken frames.
 */
#pragma once
// Frames of the emulated receiver link built byte by byte, independently of the codec under test.
// Plain bytes: both systems.
#include <cstdint>
#include <string>
#include <vector>

namespace emutest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr int kDeadlineMs = 5000;

// Low byte first: 0x1209 becomes 09 12.
inline void putU16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v & 0xFF));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}

// The length prefix has 16 bits, so a string over 65535 bytes would get a wrapped length.
inline void putStr(Bytes& b, const std::string& s) {
  putU16(b, static_cast<std::uint16_t>(s.size()));
  for (char c : s) b.push_back(static_cast<std::uint8_t>(c));
}

inline Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame with any length prefix.
inline Bytes withPrefix(std::uint32_t n, const Bytes& body) {
  Bytes b{static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 24)};
  return concat(b, body);
}

// A well-formed frame: N = 1 + fields.
inline Bytes frame(std::uint8_t kind, const Bytes& fields = {}) {
  // The length counts the kind but not itself: opened() is 01 00 00 00 13.
  return withPrefix(static_cast<std::uint32_t>(1 + fields.size()), concat(Bytes{kind}, fields));
}

inline Bytes pathFields(const std::string& path) {
  Bytes b;
  putStr(b, path);
  return b;
}

struct Iface {
  std::string path;
  std::uint16_t vid = 0;
  std::uint16_t pid = 0;
  std::uint16_t usagePage = 0;
  bool hasProduct = false;
  std::string product;
  std::uint16_t inLen = 0;
  std::uint16_t outLen = 0;
};

// The order is the wire format; both strings carry their own length.
inline Bytes arrivalFields(const Iface& i) {
  Bytes b;
  putStr(b, i.path);
  putU16(b, i.vid);
  putU16(b, i.pid);
  putU16(b, i.usagePage);
  b.push_back(i.hasProduct ? 1 : 0);
  putStr(b, i.product);
  putU16(b, i.inLen);
  putU16(b, i.outLen);
  return b;
}

inline Bytes arrival(const Iface& i) { return frame(0x10, arrivalFields(i)); }
inline Bytes removal(const std::string& path) { return frame(0x11, pathFields(path)); }
inline Bytes synced() { return frame(0x12); }
inline Bytes opened() { return frame(0x13); }
inline Bytes refused() { return frame(0x14); }
inline Bytes input(const Bytes& report) { return frame(0x21, report); }

}  // namespace emutest
