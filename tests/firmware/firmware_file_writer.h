#pragma once
// Writes firmware files for the firmware tests: a 32-byte header (version bytes, target, model
// code, body length) followed by a body, in a temporary folder that is removed afterwards.
#include <stdlib.h>
#include <algorithm>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/os.h"
#include "core/product.h"
#include "support/temp_dir.h"

namespace orbitrack::test {

struct FirmwareFileContents {
  std::array<std::uint8_t, 4> version{1, 0, 5, 12};  // header offsets 1, 2, 3 and 8
  std::uint8_t target = 1;                           // offset 4
  std::array<std::uint8_t, 3> modelCode = kProduct.modelCode;
  std::vector<std::uint8_t> body;
  std::optional<std::int32_t> declaredLength;  // offset 28; the body's size when unset
  std::optional<std::size_t> truncateTo;       // cut the whole file to this many bytes
};

// A body whose bytes differ from block to block and from packet to packet.
inline std::vector<std::uint8_t> patternBody(std::size_t size, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> body(size);
  for (std::size_t i = 0; i < size; ++i) body[i] = static_cast<std::uint8_t>(i * 7 + i / 251 + seed);
  return body;
}

inline std::vector<std::uint8_t> firmwareFileBytes(const FirmwareFileContents& contents) {
  // Sized once: growing the 32-byte header by insert trips a false -Warray-bounds in GCC 12.
  std::vector<std::uint8_t> bytes(32 + contents.body.size(), 0);
  bytes[0] = 0xA5;  // not read by the tool; non-zero so that nothing relies on it
  bytes[1] = contents.version[0];
  bytes[2] = contents.version[1];
  bytes[3] = contents.version[2];
  bytes[4] = contents.target;
  bytes[5] = contents.modelCode[0];
  bytes[6] = contents.modelCode[1];
  bytes[7] = contents.modelCode[2];
  bytes[8] = contents.version[3];
  const auto length =
      static_cast<std::uint32_t>(contents.declaredLength.value_or(static_cast<std::int32_t>(contents.body.size())));
  for (int i = 0; i < 4; ++i) bytes[28 + i] = static_cast<std::uint8_t>(length >> (8 * i));
  std::copy(contents.body.begin(), contents.body.end(), bytes.begin() + 32);
  if (contents.truncateTo && *contents.truncateTo < bytes.size()) bytes.resize(*contents.truncateTo);
  return bytes;
}

inline void writeRawFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(os::pathFromUtf8(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

inline void writeFirmwareFile(const std::string& path, const FirmwareFileContents& contents) {
  writeRawFile(path, firmwareFileBytes(contents));
}

// A fresh folder for the firmware tests' files; path() ends in '/'.
using TempDir = testing::TempDir;

}  // namespace orbitrack::test
