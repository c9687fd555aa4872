// A firmware file of any content, as the tool finds it beside the program: the folder scan that
// names the files and their versions, and the check the front ends run on a path before anything
// is sent. The file-level half of firmware_image (which takes the same bytes from memory); the
// scan and the check read only the header and the size, so a short max_len (128 bytes) covers it.
//
// The input is the whole file. Checked:
// - checkFirmwareImage on the file agrees with checkFirmwareHeader on the same bytes;
// - readFirmwareVersion and the scan read the header's version exactly when the file holds one;
//   the scan takes the file for the target of header byte 4 only with our model code, and names
//   the same problem as checkFirmwareImage; it lists the file, used exactly when it is this
//   model's usable file of a known target, and otherwise with a reason.
#include <algorithm>
#include <cstdint>
#include <string>

#include "core/device_types.h"
#include "core/product.h"
#include "firmware/device_firmware_helper.h"
#include "firmware/firmware_files.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/image_file.h"

using namespace orbitrack;
using namespace orbitrack::fuzz;

namespace {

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ImageFile& file = imageFileOf(data, size);
  const ImageCheck check = checkFirmwareImage(file.path());
  require(sameCheck(check, checkFirmwareHeader(data, static_cast<std::int64_t>(size))),
          "the file's check differs from its header's");
  checkScan(file, data, size, check);
  return 0;
}
