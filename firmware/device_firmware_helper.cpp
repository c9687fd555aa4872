#include "firmware/device_firmware_helper.h"

#include <atomic>

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace orbitrack {

namespace {
// Where the loader's diagnostic line goes; standard output unless a front end moves it.
std::atomic<std::FILE*> diagnosticsStream{stdout};
}  // namespace

void setFirmwareDiagnostics(std::FILE* stream) { diagnosticsStream = stream; }

// Runs on the thread that starts the upgrade. Every failure leaves the object without blocks;
// the transfer then still starts and finds nothing to send.
DeviceFirmwareHelper::DeviceFirmwareHelper(const std::string& path, std::int32_t variant) {
  if (std::FILE* out = diagnosticsStream.load()) {
    std::fprintf(out, "DeviceFirmwareHelper: %s, type %d\n", path.c_str(), static_cast<int>(variant));
    std::fflush(out);
  }

  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const std::streamoff fileSize = in.tellg();
  if (fileSize < fwheader::kSize) return;

  in.seekg(0, std::ios::beg);
  in.read(reinterpret_cast<char*>(header_.data()), fwheader::kSize);
  if (in.gcount() != fwheader::kSize) {
    header_.fill(0);
    return;
  }

  // A header may claim more than the file holds; such a file is not used at all.
  const std::int32_t length = bodyLength();
  if (fileSize - fwheader::kSize < static_cast<std::streamoff>(length)) return;

  // Zero or negative lengths give no blocks (and no allocation).
  std::vector<std::uint8_t> body(static_cast<std::size_t>(std::max<std::int32_t>(length, 0)));
  if (!body.empty()) {
    in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()));
    // The file may have shrunk since its size was taken.
    if (in.gcount() != static_cast<std::streamsize>(body.size())) return;
  }
  type_ = variant;
  loaded_ = true;

  for (std::size_t offset = 0; offset < body.size(); offset += kBlockSize) {
    FirmwareBlock block;
    const std::size_t n = std::min<std::size_t>(kBlockSize, body.size() - offset);
    std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(offset), n, block.data.begin());
    block.length = static_cast<std::int32_t>(n);
    const std::uint32_t sum = calcCrc(block.data.data(), n);
    blockCrcs_[static_cast<std::int32_t>(blocks_.size())] = sum;
    totalCrc_ += sum;
    blocks_.push_back(block);
  }
}

std::uint32_t DeviceFirmwareHelper::calcCrc(const std::uint8_t* data, std::size_t count) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += data[i];
  return sum;
}

FirmwarePacket DeviceFirmwareHelper::getPacket(std::int32_t index) const {
  FirmwarePacket packet;
  if (currentBlock_ < 0 || currentBlock_ >= blockCount() || index < 0) return packet;
  const FirmwareBlock& block = blocks_[static_cast<std::size_t>(currentBlock_)];
  const std::int64_t size = packetSizeOfVariant(type_);
  const std::int64_t start = size * index;
  if (start >= block.length) return packet;
  const std::int64_t n = std::min<std::int64_t>(size, block.length - start);
  std::copy_n(block.data.begin() + start, n, packet.data.begin());
  packet.length = static_cast<std::int32_t>(n);
  return packet;
}

std::uint32_t DeviceFirmwareHelper::getCrc() const {
  const auto it = blockCrcs_.find(currentBlock_);
  return it == blockCrcs_.end() ? 0 : it->second;
}

std::int32_t DeviceFirmwareHelper::packetCount() const {
  if (currentBlock_ < 0 || currentBlock_ >= blockCount()) return 0;
  const std::int32_t size = packetSizeOfVariant(type_);
  return (blocks_[static_cast<std::size_t>(currentBlock_)].length + size - 1) / size;
}

std::int32_t DeviceFirmwareHelper::bodyLength() const {
  std::uint32_t raw = 0;
  for (int i = 3; i >= 0; --i) raw = raw << 8 | header_[static_cast<std::size_t>(fwheader::kBodyLength + i)];
  return static_cast<std::int32_t>(raw);
}

}  // namespace orbitrack
