/*
 * Turns a firmware image into blocks, packets and byte sums, and says in words why an image is
 * refused. A path or a byte buffer first passes the header checks; only a usable result reaches
 * load(), which cuts the body into blocks and sums them. The packet methods then work on whichever
 * block setCurrentBlock() selected, so the sender picks a block before asking for its packets or
 * sum. The outcome sits in check_, and a refused image leaves no blocks, which makes the packet
 * methods return empty results instead of failing.
 */
#include "firmware/device_firmware_helper.h"
#include "core/byte_order.h"
#include "core/os.h"
#include "core/shown_text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>

namespace orbitrack {

namespace {
// Where the loader's diagnostic line goes; standard output unless a front end moves it.
std::atomic<std::FILE*> diagnosticsStream{stdout};
}  // namespace

// The stream is borrowed, never closed here. A constructor that has already loaded the old pointer
// may still write to it, so the old stream has to stay open until that constructor is done.
void setFirmwareDiagnostics(std::FILE* stream) { diagnosticsStream = stream; }

namespace {

// Loads the field unsigned, then reinterprets it as signed: bytes FF FF FF FF give -1, which the
// checks report as a negative length rather than a huge one.
std::int32_t headerBodyLength(const std::uint8_t* header) {
  return static_cast<std::int32_t>(le::load32(header + fwheader::kBodyLength));
}

}  // namespace

std::string ImageCheck::text() const {
  switch (problem) {
    case ImageProblem::none: return {};
    case ImageProblem::unreadable:
      // The code is 0 when a read merely came up short, as no system error exists then to put into
      // words.
      return "the file cannot be read" + (systemCode != 0 ? ": " + os::systemErrorWords(systemCode) : std::string());
    case ImageProblem::notRegular: return "it is not a regular file";
    case ImageProblem::danglingLink: return "it is a link to nothing";
    case ImageProblem::changed: return "it changed since it was read";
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
  // Reached only when `problem` holds a value outside the enumerators, since each of them returns
  // above.
  return "the file is not a usable firmware image";
}

std::string ImageCheck::reason() const {
  switch (problem) {
    case ImageProblem::none: return {};
    case ImageProblem::unreadable:
      return "cannot be read" + (systemCode != 0 ? ": " + os::systemErrorWords(systemCode) : std::string());
    case ImageProblem::notRegular: return "not a regular file";
    case ImageProblem::danglingLink: return "a link to nothing";
    case ImageProblem::changed: return "changed since it was read";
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

// The first failing test decides the problem. Bytes after the declared body are accepted: a
// 232-byte file declaring 100 passes with bodyBytes 200, while a 132-byte file declaring 4096 has
// bodyBytes 100 and is shorterThanDeclared.
ImageCheck checkFirmwareHeader(const std::uint8_t* header, std::int64_t fileSize) {
  ImageCheck check;
  check.fileSize = fileSize;
  // Has to come first: `header` is not read for a short file, and bodyBytes below cannot become
  // negative.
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
    // Tested before the file's size, so an oversized declaration is reported as such even when the
    // file is also too short for it.
    check.problem = ImageProblem::tooLarge;
  } else if (check.bodyBytes < check.declaredLength) {
    check.problem = ImageProblem::shorterThanDeclared;
  }
  return check;
}

namespace {

ImageCheck unreadable(int systemCode) {
  ImageCheck check{ImageProblem::unreadable, 0, 0};
  check.systemCode = systemCode;
  return check;
}

// Why a file did not open.
ImageCheck openFailure(const os::ReadOnlyFile& file) {
  switch (file.failure()) {
    case os::ReadOnlyFile::Failure::notRegular: return {ImageProblem::notRegular, 0, 0};
    case os::ReadOnlyFile::Failure::danglingLink: return {ImageProblem::danglingLink, 0, 0};
    case os::ReadOnlyFile::Failure::none:
    case os::ReadOnlyFile::Failure::cannotOpen: break;
  }
  return unreadable(file.systemCode());
}

// Reads the header of an open file of `size` bytes into `header` (left zero when the file is
// shorter); false (with `failure`) when it cannot.
bool readHeader(os::ReadOnlyFile& file, std::int64_t size, std::array<std::uint8_t, fwheader::kSize>& header,
                ImageCheck& failure) {
  header.fill(0);
  // A short file is no read error: the zeroed header goes on to checkFirmwareHeader, which reports
  // shorterThanHeader from the size.
  if (size < fwheader::kSize) return true;
  const std::int64_t n = file.read(header.data(), header.size());
  if (n == fwheader::kSize) return true;
  // Fewer bytes than the size said: the file shrank meanwhile.
  failure = unreadable(n < 0 ? file.systemCode() : 0);
  // Wipes a partial read, so that no caller sees half a header.
  header.fill(0);
  return false;
}

}  // namespace

ImageCheck checkFirmwareImage(const std::string& path, std::optional<FirmwareFile::Read>* read) {
  // Clears what an earlier call left, so after a failed open or header read the caller holds no
  // stale identity.
  if (read != nullptr) read->reset();
  os::ReadOnlyFile file = os::ReadOnlyFile::open(path);
  if (!file.isOpen()) return openFailure(file);
  const std::int64_t size = file.identity().size;
  FirmwareFile::Read facts{file.identity(), {}};
  ImageCheck failure;
  if (!readHeader(file, size, facts.header, failure)) return failure;
  // Filled in before the check, so an unusable image that could be read still gets its identity
  // recorded.
  if (read != nullptr) *read = facts;
  return checkFirmwareHeader(facts.header.data(), size);
}

// Runs on the thread that starts the upgrade. Every failure leaves the object without blocks;
// the transfer then still starts and finds nothing to send.
DeviceFirmwareHelper::DeviceFirmwareHelper(const FirmwareFile& source, std::int32_t variant) {
  // Loaded once into a local, so the null test and the writes use the same stream even if another
  // thread changes it in between.
  if (std::FILE* out = diagnosticsStream.load()) {
    std::fprintf(out, "DeviceFirmwareHelper: %s, type %d\n", shownText(source.path).c_str(), static_cast<int>(variant));
    std::fflush(out);
  }
  const ImageCheck changed{ImageProblem::changed, 0, 0};
  os::ReadOnlyFile file = os::ReadOnlyFile::open(source.path);
  if (!file.isOpen()) {
    // Nothing regular is where the scan read one: a FIFO, a folder, a link to nothing in its place.
    const bool replaced = source.read && file.failure() != os::ReadOnlyFile::Failure::cannotOpen;
    // With cannotOpen the system's own error is kept, even for a file that was scanned earlier.
    check_ = replaced ? changed : openFailure(file);
    return;
  }
  if (source.read && file.identity() != source.read->identity) {
    check_ = changed;
    return;
  }
  const std::int64_t size = file.identity().size;
  if (!readHeader(file, size, header_, check_)) return;
  // Catches other header bytes behind an unchanged identity. The header is then zeroed, so
  // bodyLength() gives 0 for the rejected file.
  if (source.read && header_ != source.read->header) {
    header_.fill(0);
    check_ = changed;
    return;
  }
  // An empty, negative, oversized or cut-short body is not sent at all: nothing may start from it.
  check_ = checkFirmwareHeader(header_.data(), size);
  if (!check_.usable()) return;
  // The check above has limited the length to 1 through kMaxBodyLength, which bounds this
  // allocation and makes the cast lossless.
  std::vector<std::uint8_t> body(static_cast<std::size_t>(check_.declaredLength));
  const std::int64_t n = file.read(body.data(), body.size());
  if (n < 0) {
    check_ = unreadable(file.systemCode());
    return;
  }
  // Written to while it was read: the bytes may be neither the old nor the new file's.
  os::FileIdentity now;
  if (!file.identityNow(now) || now != file.identity()) {
    check_ = changed;
    return;
  }
  // Passes the `n` bytes read, not the vector's full size; otherwise a short read would go out
  // padded with the vector's zeros instead of being refused by load().
  load(std::span<const std::uint8_t>(body.data(), static_cast<std::size_t>(n)), variant);
}

DeviceFirmwareHelper::DeviceFirmwareHelper(std::span<const std::uint8_t> fileBytes, std::int32_t variant) {
  // With fewer bytes header_ stays zero, and the check refuses the image by size alone.
  if (fileBytes.size() >= fwheader::kSize) std::copy_n(fileBytes.begin(), fwheader::kSize, header_.begin());
  check_ = checkFirmwareHeader(header_.data(), static_cast<std::int64_t>(fileBytes.size()));
  if (!check_.usable()) return;
  load(fileBytes.subspan(fwheader::kSize), variant);
}

void DeviceFirmwareHelper::load(std::span<const std::uint8_t> body, std::int32_t variant) {
  const auto declared = static_cast<std::size_t>(check_.declaredLength);
  // The file may have shrunk since its size was taken.
  if (body.size() < declared) {
    check_ = {ImageProblem::shorterThanDeclared, check_.declaredLength, static_cast<std::int64_t>(body.size())};
    return;
  }
  // Drops whatever follows the declared body, so it enters neither the blocks nor the sums.
  body = body.first(declared);
  type_ = variant;
  loaded_ = true;

  // Only the last block can be short: a body of 2500 bytes gives blocks of 1024, 1024 and 452, the
  // rest of the last one staying zero.
  for (std::size_t offset = 0; offset < body.size(); offset += kBlockSize) {
    FirmwareBlock block;
    const std::size_t n = std::min<std::size_t>(kBlockSize, body.size() - offset);
    std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(offset), n, block.data.begin());
    block.length = static_cast<std::int32_t>(n);
    const std::uint32_t sum = calcCrc(block.data.data(), n);
    blockCrcs_.push_back(sum);
    // Both sums wrap at 32 bits, so the total equals calcCrc over the whole body.
    totalCrc_ += sum;
    blocks_.push_back(block);
  }
}

// A plain addition of bytes despite the name: 01 02 FF gives 258.
std::uint32_t DeviceFirmwareHelper::calcCrc(const std::uint8_t* data, std::size_t count) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < count; ++i) sum += data[i];
  return sum;
}

// Copies into a zeroed array, so a short last packet is padded with zeros and `length` tells the
// real bytes. Needs the variant's packet size to be at most kPacketSize.
FirmwarePacket DeviceFirmwareHelper::getPacket(std::int32_t index) const {
  FirmwarePacket packet;
  const std::span<const std::uint8_t> bytes = packetBytes(index);
  std::copy(bytes.begin(), bytes.end(), packet.data.begin());
  packet.length = static_cast<std::int32_t>(bytes.size());
  return packet;
}

// The span points into blocks_, so it must not outlive this object.
std::span<const std::uint8_t> DeviceFirmwareHelper::packetBytes(std::int32_t index) const {
  if (currentBlock_ < 0 || currentBlock_ >= blockCount() || index < 0) return {};
  const FirmwareBlock& block = blocks_[static_cast<std::size_t>(currentBlock_)];
  const std::int64_t size = packetSizeOfVariant(type_);
  // Computed in 64 bits, so a large index cannot overflow. With a size of 60 and a full block,
  // index 17 starts at 1020 and yields 4 bytes; index 18 starts at 1080 and yields none.
  const std::int64_t start = size * index;
  if (start >= block.length) return {};
  const std::int64_t n = std::min<std::int64_t>(size, block.length - start);
  return {block.data.data() + start, static_cast<std::size_t>(n)};
}

// 0 is also the sum of a block of zeros, so it does not by itself mean that no block is selected.
std::uint32_t DeviceFirmwareHelper::getCrc() const {
  if (currentBlock_ < 0 || currentBlock_ >= blockCount()) return 0;
  return blockCrcs_[static_cast<std::size_t>(currentBlock_)];
}

std::int32_t DeviceFirmwareHelper::packetCount() const {
  if (currentBlock_ < 0 || currentBlock_ >= blockCount()) return 0;
  const std::int32_t size = packetSizeOfVariant(type_);
  // Rounds up to count a partial last packet: 1024 bytes at 60 each give 1083 / 60 = 18.
  return (blocks_[static_cast<std::size_t>(currentBlock_)].length + size - 1) / size;
}

// Reads the raw header, so a refused image can still show a length here, even a negative one;
// loaded() tells whether blocks exist.
std::int32_t DeviceFirmwareHelper::bodyLength() const { return headerBodyLength(header_.data()); }

}  // namespace orbitrack
