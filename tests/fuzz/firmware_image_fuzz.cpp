// A firmware file's bytes, as the upgrade takes them: the check the front ends run before
// anything is sent and the image the transfer sends, loaded for each protocol variant. The scan
// of a folder and the checks on a path are firmware_files' (the file-level half).
//
// The input is the whole file. Checked:
// - checkFirmwareHeader gives a usable image exactly when the bytes hold a header and the body it
//   declares; its text is non-empty exactly when the file is unusable;
// - an image loads exactly when the check finds it usable, with the same check; a loaded image
//   holds the declared body (never more than the file has) in blocks of 1..1024 bytes, only the
//   last one short, each equal to the file's bytes; every block's packets cover it exactly, in
//   order, none longer than the variant's packet size; the sums are those of the bytes; an image
//   that did not load has nothing to send.
// Inputs longer than the fuzz run's max_len (a header and three blocks) add nothing.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "core/device_types.h"
#include "firmware/device_firmware_helper.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/image_file.h"  // sameCheck

using namespace orbitrack;
using namespace orbitrack::fuzz;

namespace {

// The image of the input's bytes for `variant`, as the transfer loads it, from memory (the
// file loader is firmware_files' target).
DeviceFirmwareHelper loadImage(const std::uint8_t* data, std::size_t size, std::int32_t variant) {
  return DeviceFirmwareHelper(std::span<const std::uint8_t>(data, size), variant);
}

void checkUnloaded(DeviceFirmwareHelper& image) {
  require(image.blockCount() == 0 && image.blocks().empty(), "an image that did not load has blocks");
  require(image.totalCrc() == 0 && image.getCrc() == 0, "an image that did not load has a sum");
  require(image.packetCount() == 0 && image.getPacket(0).length == 0, "an image that did not load has packets");
  require(image.type() == 0, "an image that did not load took the variant");
}

void checkBlocks(DeviceFirmwareHelper& image, const std::uint8_t* body, std::int64_t declared, int variant) {
  const std::int32_t packetSize = packetSizeOfVariant(variant);
  const auto& blocks = image.blocks();
  std::int64_t offset = 0;
  for (std::size_t b = 0; b < blocks.size(); ++b) {
    const FirmwareBlock& block = blocks[b];
    require(block.length >= 1 && block.length <= kBlockSize, "block length outside 1..1024");
    require(block.length == kBlockSize || b + 1 == blocks.size(), "a block before the last is short");
    require(offset + block.length <= declared, "blocks hold more than the declared body");
    require(std::equal(block.data.begin(), block.data.begin() + block.length, body + offset),
            "a block's bytes are not the file's");

    image.setCurrentBlock(static_cast<std::int32_t>(b));
    require(image.getCrc() == DeviceFirmwareHelper::calcCrc(block.data.data(), static_cast<std::size_t>(block.length)),
            "block sum is not the sum of its bytes");
    const std::int32_t count = image.packetCount();
    require(count == (block.length + packetSize - 1) / packetSize, "packet count does not cover the block");
    std::int32_t covered = 0;
    for (std::int32_t p = 0; p < count; ++p) {
      const FirmwarePacket packet = image.getPacket(p);
      require(packet.length >= 1 && packet.length <= packetSize, "packet length outside 1..packet size");
      require(covered + packet.length <= block.length, "a packet reaches past its block");
      require(std::equal(packet.data.begin(), packet.data.begin() + packet.length, block.data.begin() + covered),
              "a packet's bytes are not its block's");
      covered += packet.length;
    }
    require(covered == block.length, "the packets do not add up to the block");
    require(image.getPacket(count).length == 0 && image.getPacket(-1).length == 0,
            "a packet outside the block has bytes");
    offset += block.length;
  }
  require(offset == declared, "the blocks do not add up to the declared body");
  require(image.totalCrc() == DeviceFirmwareHelper::calcCrc(body, static_cast<std::size_t>(declared)),
          "total sum is not the sum of the body");
  image.setCurrentBlock(image.blockCount());
  require(image.packetCount() == 0 && image.getCrc() == 0 && image.getPacket(0).length == 0,
          "the block past the last has content");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto fileSize = static_cast<std::int64_t>(size);
  const bool hasHeader = fileSize >= fwheader::kSize;

  const ImageCheck check = checkFirmwareHeader(data, fileSize);
  if (!hasHeader) {
    require(check.problem == ImageProblem::shorterThanHeader, "a file without a header passed as having one");
  } else {
    const auto declared = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(data[fwheader::kBodyLength]) | data[fwheader::kBodyLength + 1] << 8 |
        data[fwheader::kBodyLength + 2] << 16 | static_cast<std::uint32_t>(data[fwheader::kBodyLength + 3]) << 24);
    require(check.declaredLength == declared, "the declared length is not the header's");
    require(check.usable() == (declared > 0 && declared <= kMaxBodyLength && declared <= fileSize - fwheader::kSize),
            "usable other than exactly for a header and the body it declares");
  }
  require(check.fileSize == fileSize && check.bodyBytes == (hasHeader ? fileSize - fwheader::kSize : 0),
          "the check's sizes are not the file's");
  require(check.text().empty() == check.usable(), "problem text is not empty exactly when usable");

  std::array<std::uint8_t, fwheader::kSize> header{};
  if (hasHeader) std::copy_n(data, header.size(), header.begin());
  for (const int variant : {0, 1, 2}) {
    DeviceFirmwareHelper image = loadImage(data, size, variant);
    require(image.loaded() == check.usable(), "loaded() disagrees with checkFirmwareHeader");
    require(sameCheck(image.check(), check), "the loader's check differs from checkFirmwareHeader");
    require(image.header() == header, "the header is not the file's first 32 bytes");
    require(image.bodyLength() == (hasHeader ? check.declaredLength : 0), "bodyLength is not the header's");
    if (!image.loaded()) {
      checkUnloaded(image);
      continue;
    }
    require(image.type() == variant, "a loaded image lost its variant");
    require(check.declaredLength <= fileSize - fwheader::kSize, "a loaded image declares more than the file holds");
    checkBlocks(image, data + fwheader::kSize, check.declaredLength, variant);
  }
  return 0;
}
