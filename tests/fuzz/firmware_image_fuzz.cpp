// A firmware file of any content, as the tool meets it beside the program: the folder scan that
// names the files and their versions, the check the front ends run before anything is sent, and
// the image the transfer sends, loaded for each protocol variant.
//
// The input is the whole file. Checked:
// - readFirmwareVersion and the scan read the header's version exactly when the file holds one;
//   the scan takes the file for the target of header byte 4 only with our model code, and names
//   the same problem as checkFirmwareImage;
// - checkFirmwareImage agrees with checkFirmwareHeader on the same bytes; its text is non-empty
//   exactly when the file is unusable;
// - an image loads exactly when the check finds it usable; a loaded image holds the declared body
//   (never more than the file has) in blocks of 1..1024 bytes, only the last one short, each equal
//   to the file's bytes; every block's packets cover it exactly, in order, none longer than the
//   variant's packet size; the sums are those of the bytes; an image that did not load has
//   nothing to send.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/device_types.h"
#include "core/product.h"
#include "firmware/device_firmware_helper.h"
#include "firmware/firmware_files.h"
#include "fuzz/fuzz_check.h"

using namespace orbitrack;
using namespace orbitrack::fuzz;

namespace {

// A folder of its own holding image.bin, a link to a memory file that every input rewrites: the
// file system sees one link per process, and the folder is removed at exit.
class ImageFile {
 public:
  ImageFile() {
    fd_ = ::memfd_create("orbitrack-fuzz-image", MFD_CLOEXEC);
    std::string pattern = (std::filesystem::temp_directory_path() / "orbitrack-fuzz-image-XXXXXX").string();
    if (fd_ < 0 || ::mkdtemp(pattern.data()) == nullptr) violated("no memory file or folder for the image");
    folder_ = pattern + "/";
    path_ = folder_ + "image.bin";
    const std::string target = "/proc/self/fd/" + std::to_string(fd_);
    if (::symlink(target.c_str(), path_.c_str()) != 0) violated("cannot link the image into its folder");
  }
  ~ImageFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    ::close(fd_);
  }
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;

  void write(const std::uint8_t* data, std::size_t size) {
    if (::ftruncate(fd_, 0) != 0) violated("cannot empty the image file");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      if (n <= 0) violated("cannot write the image file");
      done += static_cast<std::size_t>(n);
    }
  }
  [[nodiscard]] const std::string& folder() const { return folder_; }
  [[nodiscard]] const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string folder_;
  std::string path_;
};

bool sameCheck(const ImageCheck& a, const ImageCheck& b) {
  return a.problem == b.problem && a.declaredLength == b.declaredLength && a.bodyBytes == b.bodyBytes;
}

void checkScan(const ImageFile& file, const std::uint8_t* data, std::size_t size, const ImageCheck& check) {
  const bool hasHeader = size >= static_cast<std::size_t>(fwheader::kSize);
  const std::string version = readFirmwareVersion(file.path());
  require(version == (hasHeader ? firmwareVersionText(data) : std::string()), "version text is not the header's");

  const bool ours =
      hasHeader && std::equal(kProduct.modelCode.begin(), kProduct.modelCode.end(), data + fwheader::kModelCode);
  const FirmwareScanResult scan = scanFirmwareFiles(file.folder());
  const auto expectTarget = [&](FirmwareTarget target, const std::string& path, const std::string& fileVersion,
                                const std::string& problem) {
    const bool chosen = ours && data[fwheader::kTarget] == target;
    require(path == (chosen ? file.path() : std::string()), "the scan chose the file for the wrong target");
    require(fileVersion == (chosen ? version : std::string()), "the scan's version is not the header's");
    require(problem == (chosen ? check.reason() : std::string()), "the scan's problem differs from the check's");
  };
  expectTarget(kTargetDevice, scan.deviceFwImagePath, scan.newDeviceFwVersion, scan.deviceFwProblem);
  expectTarget(kTargetDongle, scan.dongleFwImagePath, scan.newDongleFwVersion, scan.dongleFwProblem);
  // The one file is listed: used exactly when it is this model's usable file of a known target,
  // otherwise with a reason; one that is no firmware at all stops an upgrade.
  require(scan.files.size() == 1 && scan.files[0].path == file.path(), "the scan does not list the file");
  const FirmwareFileEntry& entry = scan.files[0];
  const bool knownTarget =
      hasHeader && (data[fwheader::kTarget] == kTargetDevice || data[fwheader::kTarget] == kTargetDongle);
  require(entry.used == (ours && knownTarget && check.usable()), "the scan used the wrong file");
  require(entry.used == entry.reason.empty(), "a file not used has no reason, or a used one has one");
  require(check.usable() || entry.stopsUpgrade, "a file that is no usable image does not stop an upgrade");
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

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The loader's line per image would flood the fuzzer's output.
  setFirmwareDiagnostics(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static ImageFile file;
  file.write(data, size);
  const auto fileSize = static_cast<std::int64_t>(size);
  const bool hasHeader = fileSize >= fwheader::kSize;

  const ImageCheck check = checkFirmwareImage(file.path());
  if (hasHeader) {
    require(sameCheck(check, checkFirmwareHeader(data, fileSize)), "the file's check differs from its header's");
  } else {
    require(check.problem == ImageProblem::shorterThanHeader, "a file without a header passed as having one");
  }
  require(check.text().empty() == check.usable(), "problem text is not empty exactly when usable");
  checkScan(file, data, size, check);

  std::array<std::uint8_t, fwheader::kSize> header{};
  if (hasHeader) std::copy_n(data, header.size(), header.begin());
  for (const int variant : {0, 1, 2}) {
    DeviceFirmwareHelper image(file.path(), variant);
    require(image.loaded() == check.usable(), "loaded() disagrees with checkFirmwareImage");
    require(sameCheck(image.check(), check), "the loader's check differs from checkFirmwareImage");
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
