#include "firmware/device_firmware_helper.h"
#include "core/byte_order.h"
#include "core/os.h"
#include "core/shown_text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>

namespace orbitrack {

namespace {
// Where the loader's diagnostic line goes; standard output unless a front end moves it.
std::atomic<std::FILE*> diagnosticsStream{stdout};
}  // namespace

void setFirmwareDiagnostics(std::FILE* stream) { diagnosticsStream = stream; }

namespace {

std::int32_t headerBodyLength(const std::uint8_t* header) {
  return static_cast<std::int32_t>(le::load32(header + fwheader::kBodyLength));
}

}  // namespace

std::string ImageCheck::text() const {
  switch (problem) {
    case ImageProblem::none: return {};
    case ImageProblem::unreadable: return "the file cannot be read";
    case ImageProblem::shorterThanHeader: return "the file is shorter than the 32-byte firmware header";
    case ImageProblem::emptyBody: return "its header declares an empty firmware body";
    case ImageProblem::negativeBodyLength:
      return "its header declares a negative body length (" + std::to_string(declaredLength) + ")";
    case ImageProblem::tooLarge:
      return "its header declares " + std::to_string(declaredLength) + " bytes, more than the " +
             std::to_string(kMaxBodyLength) + " an upgrade can carry";
    case ImageProblem::shorterThanDeclared:
      return "its header declares " + std::to_string(declaredLength) + " bytes but the file holds " +
             std::to_string(bodyBytes);
  }
  return "the file is not a usable firmware image";
}

std::string ImageCheck::reason() const {
  switch (problem) {
    case ImageProblem::none: return {};
    case ImageProblem::unreadable: return "cannot be read";
    case ImageProblem::shorterThanHeader:
      return fileSize == 0 ? "0 bytes" : "shorter than the " + std::to_string(fwheader::kSize) + "-byte header";
    case ImageProblem::emptyBody: return "header declares an empty body";
    case ImageProblem::negativeBodyLength:
      return "header declares a negative body length (" + std::to_string(declaredLength) + ")";
    case ImageProblem::tooLarge:
      return "header declares " + std::to_string(declaredLength) + " bytes, more than an upgrade can carry";
    case ImageProblem::shorterThanDeclared:
      return "header declares " + std::to_string(declaredLength) + " bytes, file holds " + std::to_string(bodyBytes);
  }
  return "not a firmware file";
}

ImageCheck checkFirmwareHeader(const std::uint8_t* header, std::int64_t fileSize) {
  ImageCheck check;
  check.fileSize = fileSize;
  if (fileSize < fwheader::kSize) {
    check.problem = ImageProblem::shorterThanHeader;
    return check;
  }
  check.declaredLength = headerBodyLength(header);
  check.bodyBytes = fileSize - fwheader::kSize;
  if (check.declaredLength == 0) {
    check.problem = ImageProblem::emptyBody;
  } else if (check.declaredLength < 0) {
    check.problem = ImageProblem::negativeBodyLength;
  } else if (check.declaredLength > kMaxBodyLength) {
    check.problem = ImageProblem::tooLarge;
  } else if (check.bodyBytes < check.declaredLength) {
    check.problem = ImageProblem::shorterThanDeclared;
  }
  return check;
}

ImageCheck checkFirmwareImage(const std::string& path, std::array<std::uint8_t, fwheader::kSize>* headerOut) {
  std::array<std::uint8_t, fwheader::kSize> local{};
  std::array<std::uint8_t, fwheader::kSize>& header = headerOut != nullptr ? *headerOut : local;
  header.fill(0);
  std::ifstream in(os::pathFromUtf8(path), std::ios::binary);
  if (!in) return {ImageProblem::unreadable, 0, 0};
  in.seekg(0, std::ios::end);
  const std::streamoff fileSize = in.tellg();
  if (fileSize < 0) return {ImageProblem::unreadable, 0, 0};
  in.seekg(0, std::ios::beg);
  if (fileSize >= fwheader::kSize) {
    in.read(reinterpret_cast<char*>(header.data()), fwheader::kSize);
    if (in.gcount() != fwheader::kSize) {
      header.fill(0);
      return {ImageProblem::unreadable, 0, 0};
    }
  }
  return checkFirmwareHeader(header.data(), static_cast<std::int64_t>(fileSize));
}

// Runs on the thread that starts the upgrade. Every failure leaves the object without blocks;
// the transfer then still starts and finds nothing to send.
DeviceFirmwareHelper::DeviceFirmwareHelper(const std::string& path, std::int32_t variant) {
  if (std::FILE* out = diagnosticsStream.load()) {
    std::fprintf(out, "DeviceFirmwareHelper: %s, type %d\n", shownText(path).c_str(), static_cast<int>(variant));
    std::fflush(out);
  }

  std::ifstream in(os::pathFromUtf8(path), std::ios::binary);
  if (!in) return;
  in.seekg(0, std::ios::end);
  const std::streamoff fileSize = in.tellg();
  if (fileSize < 0) return;
  if (fileSize >= fwheader::kSize) {
    in.seekg(0, std::ios::beg);
    in.read(reinterpret_cast<char*>(header_.data()), fwheader::kSize);
    if (in.gcount() != fwheader::kSize) {
      header_.fill(0);
      return;
    }
  }

  // An empty, negative, oversized or cut-short body is not sent at all: nothing may start from it.
  check_ = checkFirmwareHeader(header_.data(), static_cast<std::int64_t>(fileSize));
  if (!check_.usable()) return;

  std::vector<std::uint8_t> body(static_cast<std::size_t>(check_.declaredLength));
  in.read(reinterpret_cast<char*>(body.data()), static_cast<std::streamsize>(body.size()));
  // The file may have shrunk since its size was taken.
  if (in.gcount() != static_cast<std::streamsize>(body.size())) {
    check_ = {ImageProblem::shorterThanDeclared, check_.declaredLength, static_cast<std::int64_t>(in.gcount())};
    return;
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

std::int32_t DeviceFirmwareHelper::bodyLength() const { return headerBodyLength(header_.data()); }

}  // namespace orbitrack
