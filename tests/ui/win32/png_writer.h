/*
 * The file is built in memory from the inside out: filtered rows are wrapped in a zlib stream,
 * that stream becomes the data of one chunk, and the finished bytes go to disk in a single write.
 * Each chunk carries a CRC from the table-driven helper, while the zlib stream ends with its own
 * Adler-32 checksum.
 */
#pragma once
// A PNG file from 8-bit RGB pixels, with stored (uncompressed) deflate blocks: enough to look at
// what a test drew, with no image library.
#include <array>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace orbitrack::win32test {

// Passing an earlier result as crc continues the checksum over further bytes, because the
// inversion on return is undone by the one on entry.
inline std::uint32_t crc32Of(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

// rgb: width * height * 3 bytes, rows top down.
inline bool writePng(const std::string& path, int width, int height, const std::vector<std::uint8_t>& rgb) {
  auto be32 = [](std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  // The zlib stream: each row with filter byte 0, in stored blocks of at most 65535 bytes.
  std::vector<std::uint8_t> raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(0);
    // Widening y before the multiplication keeps the offset out of int arithmetic.
    raw.insert(raw.end(), rgb.begin() + static_cast<std::ptrdiff_t>(y) * width * 3,
               rgb.begin() + static_cast<std::ptrdiff_t>(y + 1) * width * 3);
  }
  std::vector<std::uint8_t> z{0x78, 0x01};
  std::uint32_t a = 1;
  std::uint32_t b = 0;
  for (std::uint8_t byte : raw) {
    // Reducing at each byte keeps both sums below 65521, so they pack into 16 bits each.
    a = (a + byte) % 65521;
    b = (b + a) % 65521;
  }
  // With 70000 raw bytes this emits blocks of 65535 and 4465; the at == 0 test gives empty input
  // its one final block.
  for (std::size_t at = 0; at < raw.size() || at == 0; at += 65535) {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n >= raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<std::uint8_t>(n & 0xFF));
    z.push_back(static_cast<std::uint8_t>(n >> 8));
    // A stored block repeats its length as a one's complement: 4465 is written 71 11, then 8E EE.
    z.push_back(static_cast<std::uint8_t>(~n & 0xFF));
    z.push_back(static_cast<std::uint8_t>((~n >> 8) & 0xFF));
    z.insert(z.end(), raw.begin() + static_cast<std::ptrdiff_t>(at), raw.begin() + static_cast<std::ptrdiff_t>(at + n));
    if (last) break;
  }
  be32(z, (b << 16) | a);

  std::vector<std::uint8_t> file{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&](const char* type, const std::vector<std::uint8_t>& data) {
    be32(file, static_cast<std::uint32_t>(data.size()));
    // The CRC covers the type and data but not the length, so these two are joined first.
    std::vector<std::uint8_t> body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    file.insert(file.end(), body.begin(), body.end());
    be32(file, crc32Of(body.data(), body.size()));
  };
  std::vector<std::uint8_t> header;
  be32(header, static_cast<std::uint32_t>(width));
  be32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter, no interlace
  chunk("IHDR", header);
  chunk("IDAT", z);
  chunk("IEND", {});
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  return static_cast<bool>(out);
}

}  // namespace orbitrack::win32test
