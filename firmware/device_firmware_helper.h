#pragma once
// One firmware image as the upgrade sends it: header, 1024-byte blocks, per-block and total sums.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "protocol/messages.h"

namespace orbitrack {


struct FirmwareBlock {
  std::array<std::uint8_t, kBlockSize> data{};
  std::int32_t length = 0;
};

struct FirmwarePacket {
  std::array<std::uint8_t, kPacketSize> data{};
  std::int32_t length = 0;
};

// The loader writes one diagnostic line per image to standard output; a front end whose standard
// output is its result (the command line's JSON) sends it elsewhere, or nowhere with null.
void setFirmwareDiagnostics(std::FILE* stream);

class DeviceFirmwareHelper {
 public:
  // Loads the file; never fails: an unusable file gives an object without blocks.
  DeviceFirmwareHelper(const std::string& path, std::int32_t variant);

  // The 32-bit wrapping sum of the first `count` bytes.
  [[nodiscard]] static std::uint32_t calcCrc(const std::uint8_t* data, std::size_t count);

  [[nodiscard]] FirmwarePacket getPacket(std::int32_t index) const;
  [[nodiscard]] std::uint32_t getCrc() const;
  [[nodiscard]] std::int32_t packetCount() const;  // of the current block; 0 past the last block
  [[nodiscard]] std::int32_t blockCount() const { return static_cast<std::int32_t>(blocks_.size()); }
  [[nodiscard]] std::int32_t currentBlock() const { return currentBlock_; }
  void setCurrentBlock(std::int32_t block) { currentBlock_ = block; }

  [[nodiscard]] std::int32_t type() const { return type_; }
  [[nodiscard]] const std::array<std::uint8_t, fwheader::kSize>& header() const { return header_; }
  [[nodiscard]] std::int32_t bodyLength() const;  // header offset 28, signed little-endian
  [[nodiscard]] std::uint32_t totalCrc() const { return totalCrc_; }
  // True when the file was read and its body is as long as the header claims.
  [[nodiscard]] bool loaded() const { return loaded_; }
  [[nodiscard]] const std::vector<FirmwareBlock>& blocks() const { return blocks_; }

 private:
  std::int32_t type_ = 0;
  std::array<std::uint8_t, fwheader::kSize> header_{};
  std::vector<FirmwareBlock> blocks_;
  std::int32_t currentBlock_ = 0;
  std::map<std::int32_t, std::uint32_t> blockCrcs_;
  std::uint32_t totalCrc_ = 0;
  bool loaded_ = false;
};

}  // namespace orbitrack
