/*
 * Builds firmware images and files for the emulated receiver. A body is pseudo-random bytes fixed
 * by size and seed, and can carry a version mark in its last bytes, which can be read back from
 * the body alone. A file is a header, holding the version, target, model code and body length,
 * followed by the body. The functions share no state and build on one another, from body to marked
 * body to file bytes to disk.
 */
#include "emulator/firmware_file.h"
#include "core/byte_order.h"
#include "core/os.h"

#include <algorithm>

#include <fstream>

namespace orbitrack::emu {

std::vector<std::uint8_t> makeBody(std::size_t size, std::uint32_t seed) {
  // xorshift32; a zero state would stay zero, so the seed is mixed with a constant first.
  std::uint32_t x = seed * 2654435761u + 0x6B43A9B5u;
  // The multiplier is odd, so exactly one 32-bit seed mixes to 0; it starts from 1 instead.
  if (x == 0) x = 1;
  std::vector<std::uint8_t> body(size);
  for (std::uint8_t& byte : body) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // The top byte of each successive state is used, so with one seed a shorter body is a prefix
    // of a longer one.
    byte = static_cast<std::uint8_t>(x >> 24);
  }
  return body;
}

// The mark overwrites the tail, so the size stays as asked; a body too short for it comes back
// unmarked, and markedVersion() then gives nullopt.
std::vector<std::uint8_t> makeMarkedBody(std::size_t size, std::uint32_t seed, const std::array<int, 4>& version) {
  std::vector<std::uint8_t> body = makeBody(size, seed);
  if (body.size() < kVersionMarkSize) return body;
  const auto mark = body.end() - static_cast<std::ptrdiff_t>(kVersionMarkSize);
  std::copy(kVersionMark.begin(), kVersionMark.end(), mark);
  // Each number keeps its low byte only: 300 would read back as 44.
  std::transform(version.begin(), version.end(), mark + static_cast<std::ptrdiff_t>(kVersionMark.size()),
                 [](int n) { return static_cast<std::uint8_t>(n); });
  return body;
}

std::optional<std::array<int, 4>> markedVersion(const std::vector<std::uint8_t>& body) {
  if (body.size() < kVersionMarkSize) return std::nullopt;
  const auto mark = body.end() - static_cast<std::ptrdiff_t>(kVersionMarkSize);
  if (!std::equal(kVersionMark.begin(), kVersionMark.end(), mark)) return std::nullopt;
  std::array<int, 4> version{};
  // Copies up to the end of the body, so kVersionMarkSize must not exceed the mark's text by more
  // than the four numbers `version` holds.
  std::copy(mark + static_cast<std::ptrdiff_t>(kVersionMark.size()), body.end(), version.begin());
  return version;
}

std::vector<std::uint8_t> firmwareFileBytes(FirmwareTarget target, int a, int b, int c, int d,
                                            const std::vector<std::uint8_t>& body,
                                            std::array<std::uint8_t, 3> modelCode) {
  // Sized once and filled in place (growing a 32-byte vector by insert trips a false
  // -Warray-bounds in GCC 12 at -O2).
  std::vector<std::uint8_t> file(fwheader::kSize + body.size(), 0);
  file[fwheader::kVersionA] = static_cast<std::uint8_t>(a);
  file[fwheader::kVersionB] = static_cast<std::uint8_t>(b);
  file[fwheader::kVersionC] = static_cast<std::uint8_t>(c);
  file[fwheader::kTarget] = static_cast<std::uint8_t>(target);
  std::copy(modelCode.begin(), modelCode.end(), file.begin() + fwheader::kModelCode);
  file[fwheader::kVersionD] = static_cast<std::uint8_t>(d);
  le::store32(&file[fwheader::kBodyLength], static_cast<std::uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), file.begin() + fwheader::kSize);
  return file;
}

bool writeFirmwareFile(const std::string& path, FirmwareTarget target, int a, int b, int c, int d,
                       const std::vector<std::uint8_t>& body, std::array<std::uint8_t, 3> modelCode) {
  const std::vector<std::uint8_t> bytes = firmwareFileBytes(target, a, b, c, d, body, modelCode);
  std::ofstream out(os::pathFromUtf8(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a late write error still shows in the result; the destructor
  // would swallow it.
  out.close();
  return static_cast<bool>(out);
}

bool writeMarkedFirmwareFile(const std::string& path, FirmwareTarget target, const std::array<int, 4>& version,
                             std::size_t size, std::uint32_t seed) {
  return writeFirmwareFile(path, target, version[0], version[1], version[2], version[3],
                           makeMarkedBody(size, seed, version));
}

}  // namespace orbitrack::emu
